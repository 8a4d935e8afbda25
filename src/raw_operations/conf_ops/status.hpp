// "node-info" and "queue-depths": the superowner reads the running server's switches and intervals, or
// how many items wait in each background work queue. Both change nothing and ignore words after the
// command word; they read memory only, never a settings file. Callable from any task.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/credentials/shared.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::raw_operations::conf_ops {

// {"expiration_check_rate", "reports", "snapshot_rate", "subscriptions", "wait_for_index"} from the
// in-memory flags and configuration (the configuration's read lock held only to copy the two rates).
asio::awaitable<std::string> node_info_raw_processing(protocol::RawRequest request,
                                                      credentials::SharedCredentials& credentials,
                                                      const flags::Flags& flags,
                                                      configuration::SharedConfiguration& configuration);

struct QueueHandles {
  const tasks::indexing::IndexTasks& index;
  const tasks::timering::TimerTasks& timer;
  const tasks::counting::CountingTasks& counting;
};

// {"counting": {...}, "index": {...}, "timer": {...}}: each queue's name with the items waiting in it,
// each read at its own moment while the queues keep moving.
asio::awaitable<std::string> queue_depths_raw_processing(protocol::RawRequest request,
                                                         credentials::SharedCredentials& credentials,
                                                         QueueHandles queues);

}  // namespace kestrova::raw_operations::conf_ops
