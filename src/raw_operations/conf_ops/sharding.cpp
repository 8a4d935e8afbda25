/*
 * Switches the peer listener and edits two node sets, one for discovery and one for the whitelist.
 * Each handler passes the superowner gate, checks its word count and only then acts. Switching
 * goes through set_peer_listener, and the discovery set is touched only after that has succeeded.
 * Whitelisting leaves the flag alone and requires it to be on. Each set is changed under its own
 * write lock.
 */
#include "src/raw_operations/conf_ops/sharding.hpp"

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/flags/structure.hpp"
#include "src/raw_operations/conf_ops/gate.hpp"
#include "src/raw_operations/conf_ops/replies.hpp"
#include "src/tasks/sharding/structure.hpp"

namespace kestrova::raw_operations::conf_ops {
namespace {

// Counts from zero in the listener order main, subscription, peer, the same order as the permit
// factors in permits_and_secret.cpp. It must stay in step with the order of the server flags.
constexpr std::size_t kPeerListener = 2;


// Saves the peer listener's flag, then sets it in memory.
asio::awaitable<Result<void>> set_peer_listener(flags::Flags& flags, bool on) {
  // Runs on the blocking pool because the flag is written to a file, which would otherwise stall
  // the other tasks of this thread.
  co_return co_await runtime::run_blocking([&] { return flags.set_server_flag(kPeerListener, on); });
}

}  // namespace

asio::awaitable<std::string> allow_sharding_raw_processing(protocol::RawRequest request,
                                                           credentials::SharedCredentials& credentials,
                                                           tasks::sharding::ShardingNodesTasks& sharding,
                                                           flags::Flags& flags) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  // Word 0 is the command itself, so a size of 2 means that one node was named.
  if (request.raw.size() != 1 && request.raw.size() != 2) co_return invalid_request();
  if (auto enabled = co_await set_peer_listener(flags, true); !enabled) co_return failure(enabled.error());
  if (request.raw.size() == 2) {
    auto discovery = co_await sharding.sharding_nodes_discovery.write();
    discovery->insert(std::move(request.raw[1]));
  }
  co_return success("sharding enabled");
}

asio::awaitable<std::string> restrict_sharding_raw_processing(protocol::RawRequest request,
                                                              credentials::SharedCredentials& credentials,
                                                              tasks::sharding::ShardingNodesTasks& sharding,
                                                              flags::Flags& flags) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  if (request.raw.size() != 1) co_return invalid_request();
  // A failed switch-off returns here with the discovery set untouched, so nodes are not forgotten
  // while the command reports an error.
  if (auto disabled = co_await set_peer_listener(flags, false); !disabled) co_return failure(disabled.error());
  {
    auto discovery = co_await sharding.sharding_nodes_discovery.write();
    discovery->clear();
  }
  co_return success("sharding disabled; sharding nodes cleared");
}

asio::awaitable<std::string> whitelist_sharding_nodes_raw_processing(protocol::RawRequest request,
                                                                     credentials::SharedCredentials& credentials,
                                                                     tasks::sharding::ShardingNodesTasks& sharding,
                                                                     const flags::Flags& flags) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  if (request.raw.size() < 2) co_return invalid_request();
  // Asks the flag in memory, so no file is read for this test.
  if (!flags.server_enabled(kPeerListener)) co_return failure(CustomError(ErrorKind::ShardingNotAllowed));
  {
    // One lock covers the whole loop, so a reader of the set sees either none or all of the nodes
    // this request adds. The index starts at 1 to skip the command word: with two nodes, words 1
    // and 2 are inserted.
    auto whitelist = co_await sharding.sharding_nodes_whitelist.write();
    for (std::size_t i = 1; i < request.raw.size(); ++i) whitelist->insert(std::move(request.raw[i]));
  }
  co_return success("sharding nodes whitelisted");
}

}  // namespace kestrova::raw_operations::conf_ops
