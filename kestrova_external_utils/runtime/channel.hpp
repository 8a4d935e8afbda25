// Channel<T>: a multi-producer, single-consumer queue for coroutines. Channel<T>::unbounded() gives a
// Sender whose send never waits; Channel<T>::bounded(n) gives a BoundedSender whose send waits for room
// while n values are queued. The channel closes when every sender is gone, when the receiver is gone, or
// on close(); the receiver still drains what was queued before it sees the end.
// Senders may be copied and used from any thread. The Receiver serves one consumer: it may move between
// threads but must not be used by two at once, and must outlive a recv() in progress.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "kestrova_external_utils/runtime/detail/senders.hpp"
#include "kestrova_external_utils/runtime/detail/wait.hpp"
#include "kestrova_external_utils/runtime/semaphore.hpp"

namespace kestrova::runtime {

namespace detail {

template <typename T>
class ChannelState : public ClosesWithLastSender<ChannelState<T>> {
 public:
  // `slots` bounds the queue; null for an unbounded channel.
  explicit ChannelState(std::unique_ptr<AsyncSemaphore> slots) : slots_(std::move(slots)) {}

  bool push(T value) {
    std::list<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
      woken = waiters_.take_all();
    }
    complete_all(woken);
    return true;
  }

  // A queued value, or nullopt when the queue is empty.
  std::optional<T> pop() {
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return std::nullopt;
      value.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (slots_) slots_->add_permits(1);
    return value;
  }

  bool drained() const {
    std::lock_guard lock(mutex_);
    return closed_ && queue_.empty();
  }

  void enqueue(const std::shared_ptr<WaitNode>& waiter) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() && !closed_) {
        waiters_.push_back(waiter);
        return;
      }
    }
    waiter->complete();
  }

  void cancel_wait(const std::shared_ptr<WaitNode>& node) { detail::cancel_queued_wait(mutex_, waiters_, node); }

  void close() {
    std::list<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      woken = waiters_.take_all();
    }
    if (slots_) slots_->close();
    complete_all(woken);
  }

  // The receiver is gone: nobody will read what is queued, so drop it now.
  void close_and_clear() {
    close();
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  AsyncSemaphore* slots() const { return slots_.get(); }

 private:
  mutable std::mutex mutex_;
  std::deque<T> queue_;
  bool closed_ = false;
  WaitList waiters_;  // the receiver, when it waits
  const std::unique_ptr<AsyncSemaphore> slots_;
};

// Shared ownership of a channel as one of its senders.
template <typename T>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  SenderHandle(const SenderHandle& other) : state_(other.state_) { state_->add_sender(); }
  SenderHandle& operator=(const SenderHandle& other) {
    SenderHandle copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  SenderHandle(SenderHandle&&) noexcept = default;
  SenderHandle& operator=(SenderHandle&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderHandle() {
    if (state_) state_->remove_sender();
  }

 protected:
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <typename T>
class Channel {
 public:
  // Sender of an unbounded channel.
  class Sender : public detail::SenderHandle<T> {
   public:
    using detail::SenderHandle<T>::SenderHandle;
    // Queues `value` without waiting; false (value dropped) once the channel is closed.
    [[nodiscard]] bool send(T value) const { return this->state_->push(std::move(value)); }
    void close() const { this->state_->close(); }
    bool is_closed() const { return this->state_->closed(); }
  };

  // Sender of a bounded channel.
  class BoundedSender : public detail::SenderHandle<T> {
   public:
    using detail::SenderHandle<T>::SenderHandle;

    // Waits for room, then queues `value`; false (value dropped) once the channel is closed. Cancellable:
    // a cancelled wait throws asio::system_error(operation_aborted) and queues nothing.
    asio::awaitable<bool> send(T value) const {
      auto state = this->state_;
      auto slot = co_await state->slots()->acquire();
      if (!slot) co_return false;
      // Room granted as the send was cancelled: whoever cancelled it discards the result, so the value
      // must not go out either.
      if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
        throw asio::system_error(asio::error::operation_aborted);
      }
      if (!state->push(std::move(value))) co_return false;
      slot->forget();  // the slot now belongs to the queued value; pop() returns it
      co_return true;
    }

    // Queues `value` only if there is room now; false when full or closed (value dropped).
    [[nodiscard]] bool try_send(T value) const {
      auto slot = this->state_->slots()->try_acquire();
      if (!slot || !this->state_->push(std::move(value))) return false;
      slot->forget();
      return true;
    }

    void close() const { this->state_->close(); }
    bool is_closed() const { return this->state_->closed(); }
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Receiver() {
      if (state_) state_->close_and_clear();
    }

    // The next value; nullopt once the channel is closed and drained. Cancellable: a cancelled wait
    // throws asio::system_error(operation_aborted) and takes nothing from the queue.
    asio::awaitable<std::optional<T>> recv() {
      auto state = state_;
      for (;;) {
        if (auto value = state->pop()) co_return value;
        if (state->drained()) co_return std::nullopt;
        auto waiter = std::make_shared<detail::WaitNode>();
        co_await detail::suspend(state, waiter, [&] { state->enqueue(waiter); });
        if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
          throw asio::system_error(asio::error::operation_aborted);
        }
      }
    }

    // A queued value, or nullopt when none is queued right now (see is_closed() to tell the end).
    std::optional<T> try_recv() { return state_->pop(); }

    // Refuses further sends; values already queued can still be received.
    void close() { state_->close(); }
    bool is_closed() const { return state_->closed(); }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;
  };

  static std::pair<Sender, Receiver> unbounded() {
    auto state = std::make_shared<detail::ChannelState<T>>(nullptr);
    return {Sender(state), Receiver(state)};
  }

  // A capacity of 0 is taken as 1.
  static std::pair<BoundedSender, Receiver> bounded(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(
        std::make_unique<AsyncSemaphore>(capacity == 0 ? 1 : capacity));
    return {BoundedSender(state), Receiver(state)};
  }
};

}  // namespace kestrova::runtime
