/*
 * Builds the replies the data commands share and checks what they need before answering. Failures,
 * whether they start as an error, a kind or a logged text, pass through one envelope builder.
 * Reading a key hands its error back as a value, whereas the index wait hands back a finished
 * reply.
 */
#include "src/crud/support.hpp"

#include "kestrova_external_utils/logging/log.hpp"
#include "src/crud/follow_up.hpp"
#include "src/flags/structure.hpp"
#include "src/server/stopping.hpp"

namespace kestrova::crud {

std::string null_success() { return protocol::ServerResponse<>{true, std::nullopt, std::nullopt}.prepare_for_sending(); }

std::string failure_reply(const CustomError& error) {
  return protocol::ServerResponse<>::failure(std::nullopt, error.stringify());
}

std::string failure_reply(ErrorKind kind) { return failure_reply(CustomError(kind)); }

std::string join_failure_reply(std::string_view target, std::string_view text) {
  LOG_ERROR(target, "{}", text);
  return failure_reply(ErrorKind::AsyncJoinError);
}

Result<Key> request_key(const StoreRequest& request, std::string_view target) {
  if (!request.key) return std::unexpected(CustomError(ErrorKind::NoKeyProvided));
  auto key = parse_decimal_key(*request.key);
  if (!key) {
    LOG_ERROR(target, "{}", key.error());
    return std::unexpected(CustomError::key_parsing_error(*request.key));
  }
  return *key;
}

asio::awaitable<std::optional<std::string>> wait_if_asked(const StoreRequest& request, flags::Flags& flags,
                                                          FollowUp& follow_up) {
  if (!request.persistent || !request.wait_for_index.value_or(flags.wait_for_index_default())) co_return std::nullopt;
  co_await follow_up.wait_for_index();
  // Read after the wait, because a stop may come during it. While the flag is still set, nullopt
  // tells the command to go on with its own reply.
  if (flags.global_flag()) co_return std::nullopt;
  co_return failure_reply(CustomError::generic(std::string(server::kServerStopping)));
}

}  // namespace kestrova::crud
