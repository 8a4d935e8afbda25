// One-shot channels: a single-use slot that a `OneShotFiller` fills exactly once (or releases empty by
// being dropped) and a `OneShot` receiver either waits for on a blocked thread or polls as an
// asynchronous operation with a waker (see oneshot_asio.hpp for the Asio form). Filler and receiver may
// live on different threads; each pair's state is guarded by its own mutex.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace vask {

// The value type of one-shots whose work returns nothing.
using Nothing = std::monostate;

namespace detail {

template <typename T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable filled_cv;
  bool filled = false;
  bool fused = false;
  std::optional<T> item;
  // The waker of the asynchronous task last polling the receiver.
  std::move_only_function<void()> waker;

  // Marks the slot filled (with `value` if given), then wakes the poller and every blocked thread.
  void complete(std::optional<T> value) {
    std::move_only_function<void()> to_wake;
    {
      std::lock_guard lock(mutex);
      if (filled) return;
      filled = true;
      item = std::move(value);
      to_wake = std::exchange(waker, nullptr);
    }
    // Woken outside the lock so a waker may poll again at once.
    if (to_wake) to_wake();
    filled_cv.notify_all();
  }
};

}  // namespace detail

template <typename T>
class OneShot;

template <typename T>
class OneShotFiller {
 public:
  OneShotFiller(OneShotFiller&&) noexcept = default;
  OneShotFiller& operator=(OneShotFiller&&) = delete;
  OneShotFiller(const OneShotFiller&) = delete;
  // An unfilled filler releases every waiter with nothing.
  ~OneShotFiller() {
    if (state_) state_->complete(std::nullopt);
  }

  // Stores the value and wakes the receiver; consumes the filler. Harmless after the receiver is gone.
  void fill(T value) && {
    auto state = std::move(state_);
    state->complete(std::move(value));
  }

 private:
  template <typename U>
  friend std::pair<OneShotFiller<U>, OneShot<U>> oneshot_pair();
  explicit OneShotFiller(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
struct Poll {
  bool ready = false;
  // When ready: the value, or nothing when the filler was dropped unfilled.
  std::optional<T> value;
};

template <typename T>
class OneShot {
 public:
  OneShot(OneShot&&) noexcept = default;
  OneShot& operator=(OneShot&&) noexcept = default;
  OneShot(const OneShot&) = delete;

  // Blocks until filled; nothing when the filler was dropped unfilled. Consumes the receiver.
  std::optional<T> wait() && {
    std::unique_lock lock(state_->mutex);
    state_->filled_cv.wait(lock, [&] { return state_->filled; });
    return std::exchange(state_->item, std::nullopt);
  }

  // Not ready: `waker` replaces the stored waker and will be called once the slot is filled. Ready
  // once with the value; every later poll reports not ready.
  Poll<T> poll(std::move_only_function<void()> waker) {
    std::lock_guard lock(state_->mutex);
    if (state_->fused) return {};
    if (!state_->filled) {
      state_->waker = std::move(waker);
      return {};
    }
    state_->fused = true;
    return Poll<T>{true, std::exchange(state_->item, std::nullopt)};
  }

 private:
  template <typename U>
  friend std::pair<OneShotFiller<U>, OneShot<U>> oneshot_pair();
  explicit OneShot(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// A new (filler, receiver) pair sharing one empty slot.
template <typename T>
std::pair<OneShotFiller<T>, OneShot<T>> oneshot_pair() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotFiller<T>(state), OneShot<T>(state)};
}

}  // namespace vask
