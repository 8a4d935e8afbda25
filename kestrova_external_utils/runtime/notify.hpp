// Notify: wakes coroutines waiting for an event. notify_one() wakes the oldest waiter or, when nobody
// waits, stores a single permit that the next notified() consumes at once, so a notification sent just
// before the wait is not lost; notify_waiters() wakes everyone waiting now and stores nothing.
// All members may be called from any thread.
#pragma once

#include <memory>

#include <asio.hpp>

namespace kestrova::runtime {

namespace detail {
class NotifyState;
}

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  // Coroutines still waiting resume with asio::system_error(operation_aborted).
  ~Notify();

  // Waits for a notification. Cancellable: a cancelled wait throws asio::system_error with
  // operation_aborted, and a notify_one() that reached it at the same moment passes on to the next
  // waiter (or is stored) instead of being lost.
  asio::awaitable<void> notified();
  // The same wait for the side of a race that may lose: true when notified, false when cancelled, with no
  // exception (a cancelled notified() costs an unwinding through every frame it is awaited in).
  asio::awaitable<bool> notified_unless_cancelled();

  void notify_one();
  void notify_waiters();

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace kestrova::runtime
