/*
 * Suspends the calling coroutine on a timer of its own executor, either in one piece or in slices
 * with the running flag tested after each.
 */
#include "src/tasks/pacing.hpp"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/flags/structure.hpp"

namespace kestrova::tasks {

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_while_running(const flags::Flags& flags, std::chrono::milliseconds total,
                                         std::chrono::milliseconds slice) {
  while (total.count() > 0) {
    // A slice below 1 ms counts as 1 ms, so `total` shrinks every round. 250 ms in slices of 100
    // waits 100, 100 and 50.
    const auto step = std::min(total, std::max(slice, std::chrono::milliseconds(1)));
    co_await sleep_for(step);
    total -= step;
    if (!flags.global_flag()) co_return;
  }
}

}  // namespace kestrova::tasks
