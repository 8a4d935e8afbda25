/*
 * A wait first tries to take a stored permit; failing that, it suspends and queues a waiter node.
 * Notifiers pick nodes or store the permit under one mutex, then complete the nodes after
 * releasing it. The waiting coroutine then checks for abort and cancellation before reporting
 * success.
 */
#include "kestrova_external_utils/runtime/notify.hpp"

#include <list>
#include <mutex>

#include "kestrova_external_utils/runtime/detail/wait.hpp"

namespace kestrova::runtime {

namespace detail {

class NotifyState {
 public:
  struct Waiter : WaitNode {
    bool by_notify_one = false;  // set when woken by notify_one; that wake-up must not be lost
  };

  // Permits do not add up: after two notify_one() calls with nobody waiting, the first call here
  // returns true and the second false.
  bool try_take_permit() {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
  }

  void enqueue(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mutex_);
      // A notify_one() may have stored a permit since try_take_permit() failed; queueing without
      // this second check would leave the waiter asleep beside it.
      if (!std::exchange(permit_, false)) {
        waiters_.push_back(waiter);
        return;
      }
      waiter->by_notify_one = true;
    }
    waiter->complete();
  }

  void cancel_wait(const std::shared_ptr<WaitNode>& node) { detail::cancel_queued_wait(mutex_, waiters_, node); }

  void notify_one() {
    std::shared_ptr<WaitNode> woken;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        permit_ = true;
        return;
      }
      woken = waiters_.pop_front();
      // Set before complete(), because the resumed coroutine reads the flag to decide whether to
      // pass the wake-up on.
      static_cast<Waiter&>(*woken).by_notify_one = true;
    }
    woken->complete();
  }

  void notify_waiters() {
    std::list<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(mutex_);
      woken = waiters_.take_all();
    }
    complete_all(woken);
  }

  // Ends every wait with operation_aborted; used when the Notify is destroyed.
  void abort_all() { abort_all_waits(mutex_, waiters_); }

 private:
  std::mutex mutex_;
  // True only while waiters_ is empty.
  bool permit_ = false;
  WaitList waiters_;
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() { state_->abort_all(); }

asio::awaitable<void> Notify::notified() {
  const bool woken = co_await notified_unless_cancelled();
  if (!woken) throw asio::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> Notify::notified_unless_cancelled() {
  // This copy keeps the state alive if the Notify is destroyed during the wait.
  auto state = state_;
  if (state->try_take_permit()) co_return true;
  auto waiter = std::make_shared<detail::NotifyState::Waiter>();
  co_await detail::async_suspend(state, std::static_pointer_cast<detail::WaitNode>(waiter),
                                 [&] { state->enqueue(waiter); }, asio::use_awaitable);
  if (waiter->aborted) co_return false;
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    // Woken and cancelled at the same moment: whoever cancelled us discards this result, so hand a
    // notify_one on rather than swallow it.
    if (waiter->by_notify_one) state->notify_one();
    co_return false;
  }
  co_return true;
}

void Notify::notify_one() { state_->notify_one(); }

void Notify::notify_waiters() { state_->notify_waiters(); }

}  // namespace kestrova::runtime
