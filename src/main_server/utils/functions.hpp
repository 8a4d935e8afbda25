// The bulk-command wrapper: runs one bulk data command only when the bulk permit pool has a permit free
// at this moment, and refuses it at once otherwise, so bulk work is bounded across all connections and
// never queues. Callable from any task; the pool is shared and may be used by many calls at once.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/semaphore.hpp"

namespace kestrova::main_server::utils {

inline constexpr std::string_view kTarget = "kestrova_bin::main_server::utils::functions";

// Takes one permit of `pool` without waiting and runs `body` (not yet started) while holding it; the
// permit goes back once the body has produced its reply, or when the call is abandoned. With no permit
// free, or the pool closed, the body never runs: the refusal is logged at ERROR and answered with the
// failure envelope "Internal async join runtime error".
asio::awaitable<std::string> handle_bulk_command(runtime::AsyncSemaphore& pool, asio::awaitable<std::string> body);

}  // namespace kestrova::main_server::utils
