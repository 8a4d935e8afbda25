// ShardingNodesTasks: the two sets of node names that belong to sharding, the nodes named when sharding
// is allowed (discovery) and the nodes whitelisted while it is. Nothing saves them: both are empty after
// every start. One instance per process, created at start-up and shared by pointer; each set sits behind
// its own asynchronous read/write lock, which nobody holds across a file operation or another lock.
#pragma once

#include <string>
#include <unordered_set>

#include "kestrova_external_utils/runtime/rw_lock.hpp"

namespace kestrova::tasks::sharding {

// Node names exactly as the commands received them (any text, the empty one included), each once.
using NodeSet = std::unordered_set<std::string>;

struct ShardingNodesTasks {
  runtime::AsyncRwLocked<NodeSet> sharding_nodes_discovery;  // emptied when sharding is restricted
  runtime::AsyncRwLocked<NodeSet> sharding_nodes_whitelist;  // only grows while the process runs
};

}  // namespace kestrova::tasks::sharding
