// The subscription listener's connection handler. A session reads one SubscriptionRequest, admits it on
// the account's rights or its ownership of the keyspace, answers "Subscription started", and then writes
// one line per change of the keyspace (or of one key in it) until the client sends anything or closes, an
// event cannot be written, or the server shuts down.
//
// The session and its two helpers (a reader that notices the client leaving, a timer that notices the
// server stopping) run on the connection task's strand, so the stream's one reader and one writer never run
// at once; the session cancels and awaits both before it returns. Changes reach the session through a
// bounded broadcast receiver: a subscriber that reads too slowly loses the changes the channel overwrites,
// never the server's memory.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "src/server/arguments.hpp"
#include "src/server/stream.hpp"

namespace kestrova::subscribition_server::connection {

// Runs the session and then shuts the sending side down; a shutdown failure other than a connection that
// is already gone is logged at ERROR "subscription shutdown: {}". Completes with the session's result.
asio::awaitable<server::IoResult<void>> handle_connection(std::unique_ptr<server::AsyncReadWrite> stream,
                                                          asio::ip::tcp::endpoint peer,
                                                          std::shared_ptr<flags::Flags> flags,
                                                          std::shared_ptr<const server::ServerArgumets> args);

// One session on `stream`, which must stay alive until it completes. Given a bundle other than the
// subscription listener's it returns at once, having written nothing. Completes normally once following
// ends; a request that is missing, malformed, refused or names no keyspace ends it with an error whose
// text is the failure line's (the line is written first, except when nothing was received).
asio::awaitable<server::IoResult<void>> subscription_session(server::AsyncReadWrite& stream,
                                                             const server::ServerArgumets& args,
                                                             std::shared_ptr<const flags::Flags> flags);

}  // namespace kestrova::subscribition_server::connection
