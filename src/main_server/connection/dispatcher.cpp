/*
 * Answers store and raw requests alike with one fixed InvalidCommand failure, without looking at
 * their contents.
 */
#include "src/main_server/connection/dispatcher.hpp"

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"

namespace kestrova::main_server::connection {
namespace {

std::string invalid_command() {
  return protocol::ServerResponse<>::failure(std::nullopt, CustomError(ErrorKind::InvalidCommand).stringify());
}

}  // namespace

// An asio awaitable starts suspended, so the refusal is built when the caller awaits it, not at
// the call.
asio::awaitable<std::string> NoCommandsDispatcher::dispatch_store(const StoreRequest&) { co_return invalid_command(); }

asio::awaitable<std::string> NoCommandsDispatcher::dispatch_raw(protocol::RawRequest, ConnectionFacts) {
  co_return invalid_command();
}

}  // namespace kestrova::main_server::connection
