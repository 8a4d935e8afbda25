// What the data commands share: their reply envelopes, the reading of a request's key, the wait for the
// indexers that persistent writes and deletes may ask for, and work handed to the blocking pool, whose failure (the work ended by an exception instead of a
// result) becomes the logged reply "Internal async join runtime error". Callable from any task.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::flags {
class Flags;
}

namespace kestrova::crud {

class FollowUp;

using server::requests::store::StoreRequest;

// {"status":true,"payload":null,"error":null}
std::string null_success();

// {"status":false,"payload":null,"error":<the error's reply text>}.
std::string failure_reply(const CustomError& error);
std::string failure_reply(ErrorKind kind);

// Logs `text` at ERROR under `target` and answers "Internal async join runtime error".
std::string join_failure_reply(std::string_view target, std::string_view text);

// The request's key: "No key provided" when it has none. A text that is not a key (one optional '+',
// then decimal digits, below 2^128) is logged at ERROR under `target` with the parser's message and
// gives "Key parsing error {}" with the text as sent.
Result<Key> request_key(const StoreRequest& request, std::string_view target);

// Persistent commands wait for the indexers when the request asks to, or leaves it to the flags' default,
// which asks; in-memory ones never wait. A wait the server's stop ends (the indexer applies nothing
// more; the work stays in the index log for the next start) gives the stopping refusal, which the
// command answers in place of its success.
asio::awaitable<std::optional<std::string>> wait_if_asked(const StoreRequest& request, flags::Flags& flags,
                                                          FollowUp& follow_up);

// The names a request addresses. The request reader always sets both.
inline const std::string& store_of(const StoreRequest& request) { return *request.store; }
inline const std::string& keyspace_of(const StoreRequest& request) { return *request.keyspace; }

// Runs `work` on the blocking pool and yields its result, or the text of the exception that ended it.
// Pass a named callable: it is moved into the frame before the first suspension.
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_blocking_pool(F work) {
  std::optional<std::invoke_result_t<F&>> value;
  std::string failure;
  try {
    value.emplace(co_await runtime::run_blocking(std::move(work)));
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!value) co_return std::unexpected(std::move(failure));
  co_return std::move(*value);
}

// What a task that produced no value reports in the log.
inline std::string join_error_text(const runtime::JoinError& error) {
  return error.is_cancelled() ? std::string("task was cancelled") : error.message;
}

// The success envelope around `payload`, serialised on the blocking pool (replies can be large).
template <typename T>
asio::awaitable<std::string> success_from_blocking_pool(T payload, std::string_view target) {
  auto serialise = [payload = std::move(payload)] { return protocol::ServerResponse<T>::success(payload); };
  auto reply = co_await on_blocking_pool(std::move(serialise));
  if (!reply) co_return join_failure_reply(target, reply.error());
  co_return std::move(*reply);
}

}  // namespace kestrova::crud
