// The main listener's connection protocol: one JSON request per line, each answered with one JSON line,
// in the order received; a client may send its next requests before reading the replies (framing.hpp
// tells where each request ends). A request that begins with `{"raw` is an administrative request, any
// other a data request, and an unreadable one is answered "Invalid request". Each connection runs in its
// own task and serves one request at a time; the handler holds no lock and reaches shared state only
// through the dispatcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "src/main_server/connection/dispatcher.hpp"
#include "src/server/arguments.hpp"
#include "src/server/stream.hpp"

namespace kestrova::main_server::connection {

inline constexpr std::string_view kTarget = "kestrova_bin::main_server::connection::functions";

// Bounds that keep one client from holding the server's memory or a connection permit for ever.
struct FramingLimits {
  // Large enough for the biggest bulk request; a longer line is answered with an error and the
  // connection is closed.
  std::size_t max_request_bytes = std::size_t{256} << 20;
  // How long a started but unfinished line may wait for its next bytes. An idle connection with nothing
  // pending has no limit.
  std::chrono::milliseconds partial_line_limit{std::chrono::seconds(30)};
};

// IPv4 127.0.0.0/8 and exactly ::1 (an IPv4-mapped ::ffff:127.x.x.x is not loopback).
bool is_loopback(const asio::ip::address& address);

// The main handler (ConnectionHandler contract); processes requests with the main bundle and the flags.
asio::awaitable<server::IoResult<void>> handle_connection(std::unique_ptr<server::AsyncReadWrite> stream,
                                                          asio::ip::tcp::endpoint peer,
                                                          std::shared_ptr<flags::Flags> flags,
                                                          std::shared_ptr<const server::ServerArgumets> args);

// Serves requests on `stream` until the client closes (normal end) or an I/O error, a request over the
// size limit or a stalled request ends the connection (error). The replies to requests that arrived
// together are written together.
asio::awaitable<server::IoResult<void>> serve_requests(server::AsyncReadWrite& stream, const asio::ip::tcp::endpoint& peer,
                                                       RequestDispatcher& dispatcher, const FramingLimits& limits = {});

// The reply, without line feed, to one complete request (its line feed included).
asio::awaitable<std::string> answer(std::string_view request, const ConnectionFacts& facts, RequestDispatcher& dispatcher);

}  // namespace kestrova::main_server::connection
