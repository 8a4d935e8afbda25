/*
 * Empties the three timer queues into the expiry registry. Each public coroutine pairs one queue
 * with its apply function and leaves the loop to drain, which starts a task per item and waits for
 * it before popping the next. Items of one queue are therefore applied one at a time and in pop
 * order, while the permits bound this work together with whatever else draws on the same
 * semaphore.
 */
#include "src/tasks/timering/utils/timer_tasks_operation/functions.hpp"

#include <utility>

#include <asio.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/chunked.hpp"
#include "kestrova_external_utils/runtime/task.hpp"

namespace kestrova::tasks::timering::utils::timer_tasks_operation {
namespace {

using Permits = std::shared_ptr<runtime::AsyncSemaphore>;

// The parameters are taken by value because they must live in the coroutine frame: the names and
// buckets are used again after each suspension. The permit stays held until the coroutine ends, so
// one permit covers all buckets of the item.
asio::awaitable<void> apply_add(std::shared_ptr<TimerInmemory> timer, Permits permits, TimerKeysTask item) {
  auto permit = co_await permits->acquire();
  if (!permit) co_return;
  for (auto& [second, keys] : item.buckets) {
    if (second == 0) continue;
    co_await timer->push_keys_to_timer(*item.store, *item.keyspace, second, std::move(keys));
  }
}

asio::awaitable<void> apply_remove(std::shared_ptr<TimerInmemory> timer, Permits permits, TimerKeysTask item) {
  auto permit = co_await permits->acquire();
  if (!permit) co_return;
  for (auto& [second, keys] : item.buckets) {
    if (second == 0) continue;
    co_await timer->remove_keys_from_timer(*item.store, *item.keyspace, second, std::move(keys));
  }
}

// An item can mix both cases: with buckets {0: [a], 500: [b]} and new_time 900, a is pushed under
// 900 and b is moved from 500 to 900.
asio::awaitable<void> apply_update(std::shared_ptr<TimerInmemory> timer, Permits permits, TimerUpdateTask item) {
  auto permit = co_await permits->acquire();
  if (!permit) co_return;
  for (auto& [second, keys] : item.buckets) {
    if (second == 0) {
      co_await timer->push_keys_to_timer(*item.store, *item.keyspace, item.new_time, std::move(keys));
    } else {
      co_await timer->update_keys_in_timer(*item.store, *item.keyspace, second, item.new_time, std::move(keys));
    }
  }
}

// Pops until the queue is empty, each item applied by apply(timer, permits, item) in a task of its own.
template <typename Item, typename Apply>
asio::awaitable<void> drain(moodycamel::ConcurrentQueue<Item>& queue, std::shared_ptr<TimerInmemory> timer,
                            Permits permits, Apply apply) {
  const auto executor = co_await asio::this_coro::executor;
  Item item;
  while (queue.try_dequeue(item)) {
    auto handle = runtime::spawn(executor, apply(timer, permits, std::move(item)));
    // Waiting here keeps the order within the queue, and turns an abnormal end of the task into a
    // log line instead of ending the drain.
    auto outcome = co_await handle.join();
    if (!outcome) LOG_ERROR(kTarget, "{}", runtime::join_error_text(outcome.error()));
  }
}

}  // namespace

// drain holds the queue only by reference, so `tasks` is kept in this frame, not moved on, until
// the drain has finished.
asio::awaitable<void> add_keys_to_timer(std::shared_ptr<TimerInmemory> timer, std::shared_ptr<TimerTasks> tasks,
                                        Permits permits) {
  co_await drain(tasks->task_add, std::move(timer), std::move(permits), apply_add);
}

asio::awaitable<void> update_keys_in_timer(std::shared_ptr<TimerInmemory> timer, std::shared_ptr<TimerTasks> tasks,
                                           Permits permits) {
  co_await drain(tasks->task_update, std::move(timer), std::move(permits), apply_update);
}

asio::awaitable<void> remove_keys_from_timer(std::shared_ptr<TimerInmemory> timer, std::shared_ptr<TimerTasks> tasks,
                                             Permits permits) {
  co_await drain(tasks->task_remove, std::move(timer), std::move(permits), apply_remove);
}

}  // namespace kestrova::tasks::timering::utils::timer_tasks_operation
