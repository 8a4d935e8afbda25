// The listener life cycle: `run_server` is one listener's long-lived task (start when enabled, rebuild
// from the configuration at every start, stop when disabled or when the server stops), `listen` one cycle
// of binding and accepting, and `serve_connection` the detached task of one accepted connection (flag
// test, TLS handshake, handler, and the peer listener's absolute limit). Everything here runs as tasks on
// the shared runtime: the accept loop on its listener's worker, each connection wholly on the worker it
// was accepted for (the workers take turns). The only shared state is Flags (atomic bytes) and the locked
// Configuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/server/arguments.hpp"
#include "src/server/structure.hpp"

namespace kestrova::server {

// The time limits of a listener and its connections.
struct ListenerTimings {
  // How often an accepting listener (or one waiting for a connection permit) tests its flags.
  std::chrono::milliseconds check_rate{static_values_global::DEFAULT_CHECK_RATE};
  // A TLS client that has not finished its handshake by then is dropped, so it cannot keep a permit.
  std::chrono::milliseconds handshake_limit{std::chrono::seconds(10)};
  // The absolute limit of a peer connection, counted from the end of the handshake.
  std::chrono::milliseconds peer_limit{std::chrono::seconds(static_values_global::DEFAULT_TIMEOUT)};
};

// Runs listener `index` (0 main, 1 subscription, 2 peer) until the running flag is found clear after a
// cycle. Between cycles it waits 50 check intervals in steps of 10, cut short when the server stops.
asio::awaitable<void> run_server(std::shared_ptr<flags::Flags> flags,
                                 std::shared_ptr<configuration::SharedConfiguration> configuration, std::size_t index,
                                 std::shared_ptr<const ServerArgumets> args, ConnectionHandler handler,
                                 ListenerTimings timings = {});

// One cycle: bind (with the fallback to DEFAULT_HOST:DEFAULT_PORT, recorded in the configuration file),
// print and log the listening line, accept until told to stop. The error is a text for the log.
asio::awaitable<std::expected<void, std::string>> listen(const Server& server, std::size_t index,
                                                         std::shared_ptr<flags::Flags> flags,
                                                         std::shared_ptr<const ServerArgumets> args,
                                                         ConnectionHandler handler, const ListenerTimings& timings);

// What the accept loop hands to a connection task.
struct AcceptedConnection {
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint peer;
  runtime::AsyncSemaphore::Permit permit;  // held until the task ends
  std::shared_ptr<flags::Flags> flags;
  ConnectionHandler handler;
  std::shared_ptr<const ServerArgumets> args;
  std::size_t index = 0;
  std::shared_ptr<asio::ssl::context> tls_config;  // present when the listener serves TLS
};

// The connection task; everything it has to say goes to the log.
asio::awaitable<void> serve_connection(AcceptedConnection connection, ListenerTimings timings);

}  // namespace kestrova::server
