// Broadcast<T>: a bounded broadcast channel. Every value sent is copied to each receiver subscribed at
// that moment; the channel holds the last `capacity` values, and a receiver that falls further behind
// learns how many it missed (Lagged) and continues with the oldest value still held. Copies of a Broadcast
// are its senders; the channel closes when the last sender is gone or on close(), and receivers then
// drain what is held before they see Closed.
// Senders may be used from any thread. One Receiver serves one consumer: it may move between threads but
// must not be used by two at once, and must outlive a recv() in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "kestrova_external_utils/runtime/closed.hpp"
#include "kestrova_external_utils/runtime/detail/adaptive_mutex.hpp"
#include "kestrova_external_utils/runtime/detail/senders.hpp"
#include "kestrova_external_utils/runtime/detail/wait.hpp"

namespace kestrova::runtime {

// The receiver missed `skipped` values that were overwritten before it read them.
struct Lagged {
  std::uint64_t skipped;
  friend bool operator==(Lagged, Lagged) = default;
};

namespace detail {

template <typename T>
class BroadcastState : public ClosesWithLastSender<BroadcastState<T>> {
 public:
  explicit BroadcastState(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

  std::size_t send(T value) {
    std::list<std::shared_ptr<WaitNode>> woken;
    std::size_t receivers;
    {
      std::lock_guard lock(mutex_);
      receivers = receivers_;
      if (closed_ || receivers == 0) return 0;
      ring_[tail_ % ring_.size()] = std::move(value);
      ++tail_;
      if (tail_ - head_ > ring_.size()) ++head_;
      woken = waiters_.take_all();
    }
    complete_all(woken);
    return receivers;
  }

  // Next result at `cursor` (advancing it), or nullopt when the receiver has to wait.
  std::optional<std::variant<T, Lagged, Closed>> poll(std::uint64_t& cursor) {
    std::lock_guard lock(mutex_);
    return poll_locked(cursor);
  }

  // Appends to `out` up to `max` results at `cursor` (advancing it), under one lock; stops after Closed.
  // Returns how many it appended.
  std::size_t poll_some(std::uint64_t& cursor, std::vector<std::variant<T, Lagged, Closed>>& out, std::size_t max) {
    std::lock_guard lock(mutex_);
    std::size_t taken = 0;
    while (taken < max) {
      auto result = poll_locked(cursor);
      if (!result) break;
      const bool closed = std::holds_alternative<Closed>(*result);
      out.push_back(std::move(*result));
      ++taken;
      if (closed) break;
    }
    return taken;
  }

  void enqueue(const std::shared_ptr<WaitNode>& waiter, std::uint64_t cursor) {
    {
      std::lock_guard lock(mutex_);
      if (cursor == tail_ && !closed_) {
        waiters_.push_back(waiter);
        return;
      }
    }
    waiter->complete();
  }

  void cancel_wait(const std::shared_ptr<WaitNode>& node) { detail::cancel_queued_wait(mutex_, waiters_, node); }

  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return tail_;
  }

  void unsubscribe() {
    std::lock_guard lock(mutex_);
    if (--receivers_ == 0) {
      // Nobody can read the held values any more (new receivers start at the tail): free them now.
      for (auto& slot : ring_) slot.reset();
      head_ = tail_;
    }
  }

  void close() { close_and_wake_all(mutex_, waiters_, closed_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

 private:
  std::optional<std::variant<T, Lagged, Closed>> poll_locked(std::uint64_t& cursor) {
    if (cursor < head_) {
      Lagged lagged{head_ - cursor};
      cursor = head_;
      return lagged;
    }
    if (cursor < tail_) return *ring_[cursor++ % ring_.size()];
    if (closed_) return Closed{};
    return std::nullopt;
  }

  // Receivers that follow a busy channel together take it at the same moments, each for a few copies.
  mutable AdaptiveMutex mutex_;
  std::vector<std::optional<T>> ring_;
  std::uint64_t head_ = 0;  // sequence number of the oldest value held
  std::uint64_t tail_ = 0;  // sequence number of the next value sent
  std::size_t receivers_ = 0;
  bool closed_ = false;
  WaitList waiters_;
};

}  // namespace detail

template <typename T>
class Broadcast {
 public:
  using Result = std::variant<T, Lagged, Closed>;

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), cursor_(other.cursor_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        if (state_) state_->unsubscribe();
        state_ = std::move(other.state_);
        cursor_ = other.cursor_;
      }
      return *this;
    }
    ~Receiver() {
      if (state_) state_->unsubscribe();
    }

    // The next value, Lagged{n} after falling behind, or Closed once the channel is closed and drained.
    // Cancellable: a cancelled wait throws asio::system_error(operation_aborted) and consumes nothing.
    asio::awaitable<Result> recv() {
      auto state = state_;
      for (;;) {
        if (auto result = state->poll(cursor_)) co_return std::move(*result);
        auto waiter = std::make_shared<detail::WaitNode>();
        co_await detail::suspend(state, waiter, [&] { state->enqueue(waiter, cursor_); });
        if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
          throw asio::system_error(asio::error::operation_aborted);
        }
      }
    }

    // The next result without waiting; nullopt when nothing new has been sent.
    std::optional<Result> try_recv() { return state_->poll(cursor_); }

    // As up to `max` calls of try_recv(), appending each result to `out`, but taking the channel's lock
    // once (a consumer that keeps up takes many values at a time while senders use the same lock); stops
    // early when nothing more has been sent or after Closed. Returns how many results it appended.
    std::size_t try_recv_some(std::vector<Result>& out, std::size_t max) { return state_->poll_some(cursor_, out, max); }

    // Completes, taking nothing, once try_recv() has a result (a value, Lagged or Closed): for a consumer
    // that drains with try_recv() and waits only when nothing is left, and that ends the wait with its
    // own cancellation signal (bound to `token`) instead of its coroutine's. A cancelled wait completes
    // without an error too, so the caller decides by its own state what to do next.
    template <typename CompletionToken>
    auto async_wait(CompletionToken&& token) {
      auto waiter = std::make_shared<detail::WaitNode>();
      return detail::async_suspend(
          state_, waiter, [state = state_, waiter, cursor = cursor_] { state->enqueue(waiter, cursor); },
          std::forward<CompletionToken>(token));
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<detail::BroadcastState<T>> state)
        : state_(std::move(state)), cursor_(state_->subscribe()) {}
    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t cursor_;
  };

  // A capacity of 0 is taken as 1.
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  Broadcast(const Broadcast& other) : state_(other.state_) { state_->add_sender(); }
  Broadcast& operator=(const Broadcast& other) {
    Broadcast copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  Broadcast(Broadcast&& other) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Broadcast() {
    if (state_) state_->remove_sender();
  }

  // Sends a copy of `value` to every current receiver and returns how many there are; with none (or
  // after close) the value is dropped and 0 returned.
  std::size_t send(T value) { return state_->send(std::move(value)); }

  // A receiver that sees every value sent from now on.
  Receiver subscribe() { return Receiver(state_); }

  void close() { state_->close(); }
  std::size_t receiver_count() const { return state_->receiver_count(); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace kestrova::runtime
