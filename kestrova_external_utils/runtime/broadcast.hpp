// Broadcast<T>: a bounded broadcast channel. Every value sent reaches each receiver subscribed at
// that moment; the channel holds the last `capacity` values, and a receiver that falls further behind
// learns how many it missed (Lagged) and continues with the oldest value still held. Copies of a Broadcast
// are its senders; the channel closes when the last sender is gone or on close(), and receivers then
// drain what is held before they see Closed.
// Senders may be used from any thread. One Receiver serves one consumer: it may move between threads but
// must not be used by two at once, and must outlive a recv() in progress.
#pragma once

#include <algorithm>
#include <array>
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
  explicit BroadcastState(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), blocks_((capacity_ + kBlockValues - 1) / kBlockValues + 1) {}

  std::size_t send(T value) {
    std::list<std::shared_ptr<WaitNode>> woken;
    std::size_t receivers;
    {
      std::lock_guard lock(mutex_);
      receivers = receivers_;
      if (closed_ || receivers == 0) return 0;
      // A block is filled once and never written again where it was read: the next lap gets a fresh one,
      // and the old one lives on while a receiver still reads it.
      auto& block = blocks_[block_of(tail_)];
      if (tail_ % kBlockValues == 0 || !block) block = std::make_shared<Block>();
      block->values[tail_ % kBlockValues] = std::move(value);
      ++tail_;
      if (tail_ - head_ > capacity_) ++head_;
      woken = waiters_.take_all();
    }
    complete_all(woken);
    return receivers;
  }

  // Next result at `cursor` (advancing it), or nullopt when the receiver has to wait.
  std::optional<std::variant<T, Lagged, Closed>> poll(std::uint64_t& cursor) {
    std::optional<std::variant<T, Lagged, Closed>> result;
    visit_some(cursor, 1, [&result](const auto& taken) { result.emplace(taken); });
    return result;
  }

  // Hands `visit` up to `max` results at `cursor` (advancing it), in order, and stops after Closed; the
  // lock is held only to find them. Returns how many it handed over.
  template <typename Visit>
  std::size_t visit_some(std::uint64_t& cursor, std::size_t max, Visit&& visit) {
    std::optional<Lagged> lagged;
    std::array<Span, 2> spans;
    std::size_t span_count = 0;
    bool closed = false;
    std::size_t taken = 0;
    {
      std::lock_guard lock(mutex_);
      if (taken < max && cursor < head_) {
        lagged = Lagged{head_ - cursor};
        cursor = head_;
        ++taken;
      }
      // Values at most `max`, over at most two blocks, as one block may end right after the cursor.
      while (taken < max && cursor < tail_ && span_count < spans.size()) {
        const std::size_t first = cursor % kBlockValues;
        const std::size_t count = std::min<std::uint64_t>({kBlockValues - first, tail_ - cursor, max - taken});
        spans[span_count++] = Span{blocks_[block_of(cursor)], first, first + count};
        cursor += count;
        taken += count;
      }
      if (taken < max && cursor == tail_ && closed_) {
        closed = true;
        ++taken;
      }
    }
    // Values sent later go to later slots or later blocks: what is read here is no longer written.
    if (lagged) visit(*lagged);
    for (std::size_t s = 0; s < span_count; ++s) {
      for (std::size_t i = spans[s].first; i < spans[s].end; ++i) visit(std::as_const(*spans[s].block->values[i]));
    }
    if (closed) visit(Closed{});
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
      for (auto& block : blocks_) block.reset();
      head_ = tail_;
    }
  }

  void close() { close_and_wake_all(mutex_, waiters_, closed_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

 private:
  // Values are held in blocks that receivers share while they read them, one reference count per block
  // and read instead of one per value: the many receivers of a busy channel would otherwise all write to
  // each value's count, from every core they run on.
  static constexpr std::size_t kBlockValues = 32;
  struct Block {
    std::array<std::optional<T>, kBlockValues> values;
  };
  struct Span {
    std::shared_ptr<const Block> block;
    std::size_t first = 0;
    std::size_t end = 0;
  };

  std::size_t block_of(std::uint64_t sequence) const { return (sequence / kBlockValues) % blocks_.size(); }

  // Receivers that follow a busy channel together take it at the same moments, each only briefly.
  mutable AdaptiveMutex mutex_;
  const std::size_t capacity_;
  // Enough blocks that the one a send replaces holds only values older than the oldest held.
  std::vector<std::shared_ptr<Block>> blocks_;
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

    // As up to `max` calls of try_recv(), but taking the channel's lock once (a consumer that keeps up
    // takes many values at a time while senders use the same lock) and handing each result to `visit`
    // where the channel holds it, without a copy: `visit` is called with a const T&, a Lagged or a Closed,
    // outside the lock. Stops early when nothing more has been sent, after Closed, or at the end of the
    // second of the channel's blocks of 32 values it reads (so a `max` up to 33 stops only for the first
    // two). Returns how many results it handed over.
    template <typename Visit>
    std::size_t try_visit_some(std::size_t max, Visit&& visit) {
      return state_->visit_some(cursor_, max, std::forward<Visit>(visit));
    }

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
