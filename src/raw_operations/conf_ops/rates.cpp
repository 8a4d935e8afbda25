/*
 * Changes one interval of the configuration, both in the file and in the shared record, once the
 * superowner gate has passed. Each handler parses its number, wraps it in a change function and
 * passes that to change_configuration, which runs the same function on the stored configuration
 * and then on the record. The result becomes the reply.
 */
#include "src/raw_operations/conf_ops/rates.hpp"

#include "kestrova_external_utils/configuration/structure.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/raw_operations/conf_ops/arguments.hpp"
#include "src/raw_operations/conf_ops/gate.hpp"
#include "src/raw_operations/conf_ops/log_target.hpp"
#include "src/raw_operations/conf_ops/replies.hpp"

namespace kestrova::raw_operations::conf_ops {
namespace {

using configuration::Configuration;

}  // namespace

asio::awaitable<Result<void>> change_configuration(configuration::SharedConfiguration& shared,
                                                   std::function<void(Configuration&)> change) {
  // Held across the blocking work below, so other users of the record wait until the save is over.
  auto record = co_await shared.write();
  auto saved = co_await runtime::run_blocking([&] { return Configuration::update_file(change); });
  // Runs the function a second time instead of copying the stored configuration, so the record's
  // other fields stay as they are. A change function must therefore give the same result on both
  // objects and survive being called twice.
  if (saved) change(*record);
  co_return saved;
}

asio::awaitable<std::string> set_snapshot_rate(protocol::RawRequest request, credentials::SharedCredentials& credentials,
                                               configuration::SharedConfiguration& configuration) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::SuperownerStrict); !gate) {
    co_return failure(gate.error());
  }
  // Parsed before the write lock is asked for, so a malformed request never holds up users of the
  // record.
  const auto rate = read_number_argument(request.raw);
  if (!rate) co_return invalid_request();
  std::function<void(Configuration&)> change = [rate = *rate](Configuration& config) { config.snapshot_rate = rate; };
  auto changed = co_await change_configuration(configuration, std::move(change));
  // Only a read failure is logged at this point; the reply carries either error. The test of
  // `changed` has to stay first, since error() is valid only on a failure.
  if (!changed && changed.error() == CustomError(ErrorKind::ErrorReadingFiles)) {
    LOG_ERROR(kLogTarget, "{}", changed.error().stringify());
  }
  co_return reply(changed, "Snapshot rate updated");
}

asio::awaitable<std::string> change_expiration_raw_processing(protocol::RawRequest request,
                                                              credentials::SharedCredentials& credentials,
                                                              configuration::SharedConfiguration& configuration) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  const auto interval = read_number_argument(request.raw);
  if (!interval) {
    // The error is itself optional, so it is dereferenced only when it holds a reason; without one
    // the request is refused with no log line.
    if (interval.error()) LOG_ERROR(kLogTarget, "{}", functions::describe(*interval.error()));
    co_return invalid_request();
  }
  std::function<void(Configuration&)> change = [interval = *interval](Configuration& config) {
    config.expiration = interval;
  };
  auto changed = co_await change_configuration(configuration, std::move(change));
  co_return reply(changed, "Expiration-check rate updated");
}

}  // namespace kestrova::raw_operations::conf_ops
