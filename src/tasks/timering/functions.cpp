/*
 * Applies queued timer changes in cycles: three drains are spawned side by side and joined, the
 * running flag is tested, and what is left of the period is slept away. The drains share the
 * timer, the queues and the permits.
 */
#include "src/tasks/timering/functions.hpp"

#include <chrono>
#include <utility>

#include <asio.hpp>

#include "kestrova_external_utils/runtime/task.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/tasks/timering/utils/timer_tasks_operation/functions.hpp"

namespace kestrova::tasks::timering {

asio::awaitable<void> manage_timer_tasks(std::shared_ptr<root_inmemory_timer::TimerInmemory> timer,
                                         std::shared_ptr<TimerTasks> tasks,
                                         std::shared_ptr<runtime::AsyncSemaphore> permits,
                                         std::shared_ptr<flags::Flags> flags) {
  namespace drains = utils::timer_tasks_operation;
  const auto executor = co_await asio::this_coro::executor;
  const std::chrono::milliseconds period(static_values_global::DEFAULT_CHECK_RATE);
  asio::steady_timer sleep(executor);
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    // All three are spawned before the first join; joining each one straight away would run them
    // one after another.
    auto add = runtime::spawn(executor, drains::add_keys_to_timer(timer, tasks, permits));
    auto update = runtime::spawn(executor, drains::update_keys_in_timer(timer, tasks, permits));
    auto remove = runtime::spawn(executor, drains::remove_keys_from_timer(timer, tasks, permits));
    // The drains log their own failures; their outcomes carry nothing more.
    (void)co_await add.join();
    (void)co_await update.join();
    (void)co_await remove.join();

    // Tested after the joins, so no drain is still running when this returns, and one full cycle
    // runs even if the flag was already clear.
    if (!flags->global_flag()) co_return;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed < period) {
      // With a period of 100 ms, a cycle that took 30 would sleep for 70.
      sleep.expires_after(period - elapsed);
      co_await sleep.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace kestrova::tasks::timering
