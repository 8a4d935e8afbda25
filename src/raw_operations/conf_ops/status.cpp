/*
 * Both handlers here ask the superowner gate first and answer its refusal as a failure envelope,
 * so no flag, rate or queue is read for a caller who is turned away. Once admitted, a handler
 * collects plain values into a JSON object and wraps that in the success reply. The only lock
 * taken after the gate is the configuration's read lock in the first handler.
 */
#include "src/raw_operations/conf_ops/status.hpp"

#include <nlohmann/json.hpp>

#include "src/flags/structure.hpp"
#include "src/raw_operations/conf_ops/gate.hpp"
#include "src/raw_operations/conf_ops/replies.hpp"
#include "src/tasks/counting/structure.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/timering/structure.hpp"

namespace kestrova::raw_operations::conf_ops {

asio::awaitable<std::string> node_info_raw_processing(protocol::RawRequest request,
                                                      credentials::SharedCredentials& credentials,
                                                      const flags::Flags& flags,
                                                      configuration::SharedConfiguration& configuration) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  // nlohmann reads a brace list of pairs whose first elements are strings as an object, not as an
  // array of arrays, so each pair here becomes a key with its value.
  nlohmann::json info{
      {"reports", flags.logs_enabled()},
      {"wait_for_index", flags.wait_for_index_default()},
      {"subscriptions", flags.server_enabled(1)},
  };
  {
    // The inner block ends the life of config, and with it the read lock, before the reply is
    // serialised.
    auto config = co_await configuration.read();
    info["snapshot_rate"] = config->snapshot_rate;
    info["expiration_check_rate"] = config->expiration;
  }
  co_return object_success(info);
}

asio::awaitable<std::string> queue_depths_raw_processing(protocol::RawRequest request,
                                                         credentials::SharedCredentials& credentials,
                                                         QueueHandles queues) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  nlohmann::json depths{
      {"index", queues.index.queue_depths()},
      {"timer", queues.timer.queue_depths()},
      {"counting", queues.counting.queue_depths()},
  };
  co_return object_success(depths);
}

}  // namespace kestrova::raw_operations::conf_ops
