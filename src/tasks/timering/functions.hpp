// The timer-queue manager: the long-running task that applies the queued expiry changes of TimerTasks to
// the expiry registry. Every DEFAULT_CHECK_RATE milliseconds (measured from the start of a cycle; a longer
// cycle is followed at once by the next) it runs the three drains together and waits for them; it ends
// after the first cycle that finds the running flag cleared. Spawned once by the start-up sequence.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "src/flags/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/tasks/timering/structure.hpp"

namespace kestrova::tasks::timering {

// `permits` is the timer pool, shared with the expiry sweep; it must hold at least one permit.
asio::awaitable<void> manage_timer_tasks(std::shared_ptr<root_inmemory_timer::TimerInmemory> timer,
                                         std::shared_ptr<TimerTasks> tasks,
                                         std::shared_ptr<runtime::AsyncSemaphore> permits,
                                         std::shared_ptr<flags::Flags> flags);

}  // namespace kestrova::tasks::timering
