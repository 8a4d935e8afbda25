// ServerArgumets: the bundle of shared handles a listener gives every one of its connections (one variant
// per listener kind), and ConnectionHandler, the contract of the per-listener connection handlers. A
// bundle is built once at start-up and shared read-only by every cycle and connection of its listener.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "src/server/handles.hpp"
#include "src/server/stream.hpp"

namespace kestrova::server {

struct ServerArgsP2PArgs {
  std::optional<std::string> custom;
};

// The shared handles of subscription sessions: the accounts that admit them and the change feeds of the
// two kinds of keyspaces.
struct ServerArgsSubArgs {
  std::shared_ptr<configuration::SharedConfiguration> configuration;
  std::optional<std::string> custom;
  std::shared_ptr<credentials::SharedCredentials> credentials;
  std::shared_ptr<subscribition_server::connection::ChangeFeed> inmemory;
  std::shared_ptr<subscribition_server::connection::ChangeFeed> persistent;
};

using ServerArgumets = std::variant<ServerArgsMainArgs, ServerArgsP2PArgs, ServerArgsSubArgs>;

// "ServerArgsP2PArgs { custom: None }" (a present text is written Some("...") in debug quotes).
std::string debug_text(const ServerArgsP2PArgs& args);
// The variant name with its record in parentheses: "P2P(ServerArgsP2PArgs { custom: None })"; the
// records made of shared handles print as "ServerArgsMainArgs { .. }".
std::string debug_text(const ServerArgumets& args);

// Serves one accepted connection to its end. Completes normally when the client is done, or with the
// I/O error that ended the connection; the connection task logs that error.
using ConnectionHandler = asio::awaitable<IoResult<void>> (*)(std::unique_ptr<AsyncReadWrite> stream,
                                                             asio::ip::tcp::endpoint peer,
                                                             std::shared_ptr<flags::Flags> flags,
                                                             std::shared_ptr<const ServerArgumets> args);

}  // namespace kestrova::server
