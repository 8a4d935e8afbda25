// The sharding commands: the superowner switches the peer listener on and may name a node to discover
// ("allow-sharding"), switches it off and forgets the discovered nodes ("restrict-sharding"), or adds
// nodes to the whitelist while sharding is allowed ("whitelist-sharding-nodes"). The listener flag is
// saved in the flags file; the node sets live in memory only. Callable from any task.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/credentials/shared.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::raw_operations::conf_ops {

// ("allow-sharding"[, node]): "sharding enabled"; any other word count "Invalid request". The node is
// added only once the flag is saved.
asio::awaitable<std::string> allow_sharding_raw_processing(protocol::RawRequest request,
                                                           credentials::SharedCredentials& credentials,
                                                           tasks::sharding::ShardingNodesTasks& sharding,
                                                           flags::Flags& flags);

// ("restrict-sharding") exactly: "sharding disabled; sharding nodes cleared"; the whitelist stays.
asio::awaitable<std::string> restrict_sharding_raw_processing(protocol::RawRequest request,
                                                              credentials::SharedCredentials& credentials,
                                                              tasks::sharding::ShardingNodesTasks& sharding,
                                                              flags::Flags& flags);

// ("whitelist-sharding-nodes", node, ...): "sharding nodes whitelisted"; "Invalid request" without a
// node (tested first), "Sharding is not allowed" while the peer listener is off in memory.
asio::awaitable<std::string> whitelist_sharding_nodes_raw_processing(protocol::RawRequest request,
                                                                     credentials::SharedCredentials& credentials,
                                                                     tasks::sharding::ShardingNodesTasks& sharding,
                                                                     const flags::Flags& flags);

}  // namespace kestrova::raw_operations::conf_ops
