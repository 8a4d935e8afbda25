#include "src/raw_operations/conf_ops/permits_and_secret.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/functions/environment.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/raw_operations/conf_ops/gate.hpp"

namespace kestrova::raw_operations::conf_ops {
namespace {

constexpr std::string_view kTarget = "kestrova_bin::raw_operations::conf_ops";

std::string failure(const CustomError& error) { return protocol::ServerResponse<>::failure(std::nullopt, error.stringify()); }
std::string success(std::string text) { return protocol::ServerResponse<std::string>::success(text); }

// total × factor in single precision, rounded half away from zero; negative gives 0, 2^64 or more the
// largest u64.
std::uint64_t share(std::uint64_t total, float factor) {
  const float rounded = std::round(static_cast<float>(total) * factor);
  if (!(rounded > 0.0f)) return 0;
  if (rounded >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

}  // namespace

void apply_default_permits(configuration::Configuration& config, std::uint64_t total) {
  const std::uint64_t pool = share(total, 0.10f);
  config.default_index_operations_permits = pool;
  config.default_timer_operations_permits = pool;
  config.default_bulk_operations_permits = pool;
  constexpr float kListenerFactors[] = {0.35f, 0.10f, 0.25f};  // main, subscription, peer
  for (std::size_t i = 0; i < std::size(kListenerFactors) && i < config.servers_permits.size(); ++i) {
    config.servers_permits[i] = share(total, kListenerFactors[i]);
  }
  config.manual = true;
}

Result<void> save_default_permits(std::uint64_t total, const std::string& path) {
  // Held from the read to the save so that no other setter of this file loses its change in between.
  auto lock = functions::lock_file(path);
  auto stored = traits::read_from_file<configuration::Configuration>(path);
  if (!stored) {
    LOG_ERROR(kTarget, "{}", stored.error().message);
    return std::unexpected(CustomError(ErrorKind::ErrorReadingFiles));
  }
  apply_default_permits(*stored, total);
  if (auto saved = traits::save_to_file(*stored, path, static_values_global::PAGE_SIZE); !saved) {
    LOG_ERROR(kTarget, "{}", saved.error().message);
    return std::unexpected(CustomError(ErrorKind::ErrorSavingFiles));
  }
  return {};
}

asio::awaitable<std::string> set_default_permits_raw_processing(protocol::RawRequest request,
                                                                credentials::SharedCredentials& credentials) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::SuperownerStrict); !gate) {
    co_return failure(gate.error());
  }
  std::optional<std::uint64_t> total;
  if (request.raw.size() >= 2) {
    total = functions::parse_unsigned_decimal(request.raw[1], std::numeric_limits<std::uint64_t>::max());
  }
  if (!total || *total < kMinimumPermitTotal) co_return failure(CustomError(ErrorKind::InvalidRequest));
  auto saved = co_await runtime::run_blocking(
      [&] { return save_default_permits(*total, static_values_global::DEFAULT_FILEPATH_CONFIGURATION()); });
  if (!saved) co_return failure(saved.error());
  co_return success("Default permits updated (restart required to take effect)");
}

asio::awaitable<std::string> set_prod_secret_raw_processing(protocol::RawRequest request,
                                                            credentials::SharedCredentials& credentials) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  if (request.raw.size() < 2) co_return failure(CustomError(ErrorKind::InvalidRequest));
  auto changed = co_await credentials::change_production_secret(credentials, std::move(request.raw[1]));
  if (!changed) {
    LOG_ERROR(kTarget, "{}", changed.error().error.message);
    co_return failure(CustomError(changed.error().step == credentials::SecretChangeError::Step::Read
                                      ? ErrorKind::ErrorReadingFiles
                                      : ErrorKind::ErrorSavingFiles));
  }
  auto removed = co_await runtime::run_blocking([&] { return credentials.file().remove_key_file(); });
  if (!removed) {
    LOG_ERROR(kTarget, "{}", removed.error().message);
    // The reply carries the error's display form: Generic error. Some("Failed to remove old secret file").
    co_return protocol::ServerResponse<>::failure(
        std::nullopt, CustomError::generic("Failed to remove old secret file").to_string());
  }
  co_return success("Production secret updated");
}

}  // namespace kestrova::raw_operations::conf_ops
