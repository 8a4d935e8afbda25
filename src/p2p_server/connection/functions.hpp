// The peer listener's connection handler, a placeholder for peer traffic: it prints its arguments on
// standard output, echoes the first bytes it receives once and ends the connection. It touches no shared
// state; the connection task runs it under the peer listener's absolute time limit.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "src/server/arguments.hpp"
#include "src/server/stream.hpp"

namespace kestrova::p2p_server::connection {

// Prints "P2P ARGS: {}" (Some(the peer record) or None), reads once, writes the bytes back (once the
// server is stopping, the stopping refusal instead) and flushes, then prints "ARGS: {}" (the whole
// bundle). A client that closes without sending gets nothing more.
asio::awaitable<server::IoResult<void>> handle_connection(std::unique_ptr<server::AsyncReadWrite> stream,
                                                          asio::ip::tcp::endpoint peer,
                                                          std::shared_ptr<flags::Flags> flags,
                                                          std::shared_ptr<const server::ServerArgumets> args);

}  // namespace kestrova::p2p_server::connection
