// The three drains of the timer queues. Each pops the items of its queue one after another until it
// finds the queue empty (items pushed meanwhile included) and applies each item to the expiry registry in
// a task of its own that holds one permit of the timer pool while it works. An item whose task ends
// abnormally is logged and the drain goes on; with the pool closed an item is dropped. Run by the
// timer-queue manager, one task per drain; never two tasks on one queue.
#pragma once

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/tasks/timering/structure.hpp"

namespace kestrova::tasks::timering::utils::timer_tasks_operation {

inline constexpr std::string_view kTarget = "kestrova_bin::tasks::timering::utils::timer_tasks_operation::functions";

using root_inmemory_timer::TimerInmemory;

// task_add: registers each bucket's keys under its second; keys under second 0 get no expiry.
asio::awaitable<void> add_keys_to_timer(std::shared_ptr<TimerInmemory> timer, std::shared_ptr<TimerTasks> tasks,
                                        std::shared_ptr<runtime::AsyncSemaphore> permits);
// task_update: moves each bucket's keys from its second to the item's new second; keys that had none
// (second 0) are only registered under the new one.
asio::awaitable<void> update_keys_in_timer(std::shared_ptr<TimerInmemory> timer, std::shared_ptr<TimerTasks> tasks,
                                           std::shared_ptr<runtime::AsyncSemaphore> permits);
// task_remove: takes each bucket's keys out of the bucket of its second; second 0 is passed over.
asio::awaitable<void> remove_keys_from_timer(std::shared_ptr<TimerInmemory> timer, std::shared_ptr<TimerTasks> tasks,
                                             std::shared_ptr<runtime::AsyncSemaphore> permits);

}  // namespace kestrova::tasks::timering::utils::timer_tasks_operation
