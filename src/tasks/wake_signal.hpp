// WakeSignal: wakes every coroutine that registered before the wake-up, and stores nothing for later
// ones. A waiter registers first and only then checks its condition, so a wake-up that falls between
// the check and the wait is never lost:
//     for (;;) {
//       auto registration = signal.register_waiter();
//       if (condition()) break;
//       co_await registration.wait();
//     }
// Any thread may wake; a registration may be dropped unused.
#pragma once

#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/semaphore.hpp"

namespace kestrova::tasks {

class WakeSignal {
 public:
  class Registration {
   public:
    // Returns once the signal has been woken after the registration (at once when it already was).
    // Cancellable like any wait of the runtime.
    asio::awaitable<void> wait();

   private:
    friend class WakeSignal;
    explicit Registration(std::shared_ptr<runtime::AsyncSemaphore> round) : round_(std::move(round)) {}
    std::shared_ptr<runtime::AsyncSemaphore> round_;
  };

  WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  Registration register_waiter();
  void notify_waiters();

 private:
  // Each round of waiters shares a semaphore without permits; waking the round closes it, which lets
  // every present and later acquire of that round return at once.
  std::mutex mutex_;
  std::shared_ptr<runtime::AsyncSemaphore> round_;
};

}  // namespace kestrova::tasks
