/*
 * Waking swaps in a fresh round under the mutex and closes the old one after unlocking, so earlier
 * registrations return from their wait and later ones wait for the next wake-up.
 */
#include "src/tasks/wake_signal.hpp"

#include <utility>

namespace kestrova::tasks {

asio::awaitable<void> WakeSignal::Registration::wait() {
  // The copy keeps the semaphore alive should the Registration go away during the wait.
  auto round = round_;
  auto permit = co_await round->acquire();  // never granted: the round has no permits, only a close
  (void)permit;
}

WakeSignal::WakeSignal() : round_(std::make_shared<runtime::AsyncSemaphore>(0)) {}

WakeSignal::Registration WakeSignal::register_waiter() {
  std::lock_guard lock(mutex_);
  return Registration(round_);
}

void WakeSignal::notify_waiters() {
  std::shared_ptr<runtime::AsyncSemaphore> woken;
  {
    std::lock_guard lock(mutex_);
    woken = std::exchange(round_, std::make_shared<runtime::AsyncSemaphore>(0));
  }
  woken->close();
}

}  // namespace kestrova::tasks
