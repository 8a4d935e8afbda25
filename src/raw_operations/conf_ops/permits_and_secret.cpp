/*
 * Rewrites the permit split in the configuration file, or replaces the production secret under
 * which the credentials file is encrypted. Each handler passes the superowner gate, does its file
 * work and turns the outcome into one reply line. The two permit handlers give a change function
 * to Configuration::update_file and touch no shared record, which is why their replies ask for a
 * restart. The secret handler works in a fixed order: change the secret first, remove the key file
 * second.
 */
#include "src/raw_operations/conf_ops/permits_and_secret.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/flags/structure.hpp"
#include "src/raw_operations/conf_ops/arguments.hpp"
#include "src/raw_operations/conf_ops/gate.hpp"
#include "src/raw_operations/conf_ops/log_target.hpp"
#include "src/raw_operations/conf_ops/replies.hpp"

namespace kestrova::raw_operations::conf_ops {
namespace {

using configuration::Configuration;

// total × factor in single precision, rounded half away from zero; negative gives 0, 2^64 or more the
// largest u64.
std::uint64_t share(std::uint64_t total, float factor) {
  // A float holds 24 significant bits, so a large total is already rounded here: 16777217 becomes
  // 16777216 before the multiplication. At the low end, 5 × 0.10 gives 0.5 and rounds to 1, while
  // 4 × 0.10 gives 0.4 and rounds to 0.
  const float rounded = std::round(static_cast<float>(total) * factor);
  // The negated test also catches NaN, which would fail a plain "<= 0" test and reach the cast.
  if (!(rounded > 0.0f)) return 0;
  // The bound is 2^64, which a float holds exactly; casting that value or a larger one to a 64-bit
  // integer would be undefined behaviour.
  if (rounded >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

}  // namespace

// The six factors add up to 1, so a total of 100 gives three pools of 10 and listeners of 35, 10
// and 25. Each share is rounded on its own, so small totals need not add up: 5 gives pools of 1, 1
// and 1 and listeners of 2, 1 and 1, which is 7.
void apply_default_permits(Configuration& config, std::uint64_t total) {
  const std::uint64_t pool = share(total, 0.10f);
  config.default_index_operations_permits = pool;
  config.default_timer_operations_permits = pool;
  config.default_bulk_operations_permits = pool;
  constexpr float kListenerFactors[] = {0.35f, 0.10f, 0.25f};  // main, subscription, peer
  // Stops at the shorter of the two lists, so a configuration with fewer listener entries is not
  // written past its end.
  for (std::size_t i = 0; i < std::size(kListenerFactors) && i < config.servers_permits.size(); ++i) {
    config.servers_permits[i] = share(total, kListenerFactors[i]);
  }
  config.manual = true;
}

void apply_permits_of(Configuration& config, const Configuration& defaults) {
  // Replaces the whole list, so its length follows the defaults too, whereas apply_default_permits
  // keeps the stored length.
  config.servers_permits = defaults.servers_permits;
  config.default_index_operations_permits = defaults.default_index_operations_permits;
  config.default_timer_operations_permits = defaults.default_timer_operations_permits;
  config.default_bulk_operations_permits = defaults.default_bulk_operations_permits;
}

asio::awaitable<std::string> revert_to_default_permits_raw_processing(protocol::RawRequest request,
                                                                      credentials::SharedCredentials& credentials,
                                                                      const flags::Flags& flags) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  const Configuration defaults = Configuration::new_default(flags.servers_flag());
  // The lambdas capture by reference. That holds because this coroutine's frame, with `defaults`
  // in it, stays alive while it waits for the blocking work.
  auto saved = co_await runtime::run_blocking(
      [&] { return Configuration::update_file([&](Configuration& stored) { apply_permits_of(stored, defaults); }); });
  co_return reply(saved, "Permits reverted to defaults (restart required to take effect)");
}

asio::awaitable<std::string> set_default_permits_raw_processing(protocol::RawRequest request,
                                                                credentials::SharedCredentials& credentials) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::SuperownerStrict); !gate) {
    co_return failure(gate.error());
  }
  const auto total = read_number_argument(request.raw);
  // Refused before the file is opened. With a total of 4 the pools would each round to 0.
  if (!total || *total < kMinimumPermitTotal) co_return invalid_request();
  auto saved = co_await runtime::run_blocking(
      [&] { return Configuration::update_file([&](Configuration& stored) { apply_default_permits(stored, *total); }); });
  co_return reply(saved, "Default permits updated (restart required to take effect)");
}

asio::awaitable<std::string> set_prod_secret_raw_processing(protocol::RawRequest request,
                                                            credentials::SharedCredentials& credentials) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  if (request.raw.size() < 2) co_return invalid_request();
  // Takes the secret out of the request, so request.raw[1] must not be used after this call. The
  // size test above guarantees that the word exists.
  auto changed = co_await credentials::change_production_secret(credentials, std::move(request.raw[1]));
  if (!changed) {
    LOG_ERROR(kLogTarget, "{}", changed.error().error.message);
    // The step that failed picks the reply: Read gives ErrorReadingFiles, and any other step gives
    // ErrorSavingFiles. The detailed message goes to the log only.
    co_return failure(CustomError(changed.error().step == credentials::SecretChangeError::Step::Read
                                      ? ErrorKind::ErrorReadingFiles
                                      : ErrorKind::ErrorSavingFiles));
  }
  // Reached only after the secret change succeeded; a failure before this point leaves the key
  // file in place.
  auto removed = co_await runtime::run_blocking([&] { return credentials.file().remove_key_file(); });
  // A failure here does not undo the change above: the new secret stays in force although the
  // reply is a failure.
  if (!removed) {
    LOG_ERROR(kLogTarget, "{}", removed.error().message);
    // The reply carries the error's display form: Generic error. Some("Failed to remove old secret file").
    co_return root_ops::failure_displayed(CustomError::generic("Failed to remove old secret file"));
  }
  co_return success("Production secret updated");
}

}  // namespace kestrova::raw_operations::conf_ops
