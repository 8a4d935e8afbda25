/*
 * Gates one bulk coroutine behind a shared permit pool: a permit is tried for first, and the body
 * starts only once one is held.
 */
#include "src/main_server/utils/functions.hpp"

#include <optional>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"

namespace kestrova::main_server::utils {

asio::awaitable<std::string> handle_bulk_command(runtime::AsyncSemaphore& pool, asio::awaitable<std::string> body) {
  std::optional<runtime::AsyncSemaphore::Permit> permit = pool.try_acquire();
  if (!permit) {
    LOG_ERROR(kTarget, "{}", pool.is_closed() ? "semaphore closed" : "no permits available");
    co_return protocol::ServerResponse<>::failure(std::nullopt, CustomError(ErrorKind::AsyncJoinError).stringify());
  }
  // The body starts here, under the permit; on the refusal path it is destroyed without having
  // run.
  std::string reply = co_await std::move(body);
  permit.reset();
  co_return reply;
}

}  // namespace kestrova::main_server::utils
