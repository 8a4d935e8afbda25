// Task spawning: spawn() starts a coroutine on an executor and returns a JoinHandle through which another
// coroutine can wait for its result, or abort it. Each task runs on its own strand, so its own code and
// any operations it races with `||` never run on two threads at once, and an abort is delivered between
// two of its steps. Dropping the handle detaches the task. A JoinHandle may be used from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio.hpp>

#include "kestrova_external_utils/runtime/detail/wait.hpp"

namespace kestrova::runtime {

class Runtime;

// Why a task produced no value.
struct JoinError {
  enum class Kind {
    Cancelled,  // aborted, or dropped unfinished when its runtime shut down
    Failed,     // ended by an exception; `message` holds its text
  };
  Kind kind;
  std::string message;

  bool is_cancelled() const { return kind == Kind::Cancelled; }
};

namespace detail {

template <typename T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
class TaskState {
 public:
  using Result = std::expected<TaskValue<T>, JoinError>;

  explicit TaskState(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}

  // Stores the outcome and wakes every joiner; only the first call counts.
  void finish(Result result) {
    std::list<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(mutex_);
      if (finished_.load(std::memory_order_relaxed)) return;
      result_.emplace(std::move(result));
      finished_.store(true, std::memory_order_release);
      woken = joiners_.take_all();
      // A handle may outlive the runtime, and a strand must not outlive its io_context.
      strand_.reset();
    }
    done_.notify_all();
    complete_all(woken);
  }

  // The outcome of an exception that ended the task.
  Result failure(std::exception_ptr error) const {
    try {
      std::rethrow_exception(error);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted && abort_requested_.load()) {
        return std::unexpected(JoinError{JoinError::Kind::Cancelled, {}});
      }
      return std::unexpected(JoinError{JoinError::Kind::Failed, e.what()});
    } catch (const std::exception& e) {
      return std::unexpected(JoinError{JoinError::Kind::Failed, e.what()});
    } catch (...) {
      return std::unexpected(JoinError{JoinError::Kind::Failed, "unknown exception"});
    }
  }

  void abort(const std::shared_ptr<TaskState>& self) {
    std::optional<asio::strand<asio::any_io_executor>> strand;
    {
      std::lock_guard lock(mutex_);
      if (finished_.load(std::memory_order_relaxed)) return;
      abort_requested_.store(true);
      strand = strand_;
    }
    // The signal is only touched on the task's strand: asio cancellation is not safe across threads.
    asio::post(*strand, [self] {
      if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  bool finished() const { return finished_.load(std::memory_order_acquire); }

  void enqueue(const std::shared_ptr<WaitNode>& joiner) {
    {
      std::lock_guard lock(mutex_);
      if (!finished_.load(std::memory_order_relaxed)) {
        joiners_.push_back(joiner);
        return;
      }
    }
    joiner->complete();
  }

  void cancel_wait(const std::shared_ptr<WaitNode>& node) { detail::cancel_queued_wait(mutex_, joiners_, node); }

  // The outcome, once; later calls report that it was already taken.
  Result take() {
    std::lock_guard lock(mutex_);
    if (taken_) return std::unexpected(JoinError{JoinError::Kind::Failed, "task result already taken"});
    taken_ = true;
    return std::move(*result_);
  }

  // Blocks the calling thread until the task has ended.
  Result wait_blocking() {
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return finished_.load(std::memory_order_relaxed); });
    }
    return take();
  }

  asio::cancellation_slot slot() { return signal_.slot(); }
  // Only before the task has started.
  const asio::strand<asio::any_io_executor>& strand() const { return *strand_; }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
  std::optional<Result> result_;
  bool taken_ = false;
  WaitList joiners_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;  // until finished
  asio::cancellation_signal signal_;
};

// Reports Cancelled if the task's coroutine is destroyed before it finished (its runtime shut down).
template <typename T>
struct FinishGuard {
  std::shared_ptr<TaskState<T>> state;
  ~FinishGuard() { state->finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, {}})); }
};

template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> task) {
  FinishGuard<T> guard{state};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->finish(std::monostate{});
    } else {
      state->finish(co_await std::move(task));
    }
  } catch (...) {
    state->finish(state->failure(std::current_exception()));
  }
}

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the task to end: its value, or why there is none. The result can be taken once; a second
  // join reports Failed. Cancelling the join (not the task) throws asio::system_error(operation_aborted).
  asio::awaitable<std::expected<T, JoinError>> join() {
    auto state = state_;
    if (!state->finished()) {
      auto joiner = std::make_shared<detail::WaitNode>();
      co_await detail::suspend(state, joiner, [&] { state->enqueue(joiner); });
      // Woken as the join was cancelled: leave the result for a later join rather than hand it to a
      // caller that discards it.
      if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
        throw asio::system_error(asio::error::operation_aborted);
      }
    }
    co_return unwrap(state->take());
  }

  // Asks the task to stop: its next (or current) suspension ends with operation_aborted, and join then
  // reports Cancelled unless the task finished first or caught that and returned.
  void abort() { state_->abort(state_); }

  bool is_finished() const { return state_->finished(); }

 private:
  template <typename U>
  friend JoinHandle<U> spawn(const asio::any_io_executor& executor, asio::awaitable<U> task);
  friend class Runtime;

  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  static std::expected<T, JoinError> unwrap(typename detail::TaskState<T>::Result result) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }

  // Blocks the calling thread; only for Runtime::block_on, from a thread outside the runtime.
  std::expected<T, JoinError> wait_blocking() { return unwrap(state_->wait_blocking()); }

  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

// The executor under any strands wrapping `executor`. A task's strand sits directly on it, so a task
// spawned from inside another task is never serialised behind its parent.
asio::any_io_executor unstranded(asio::any_io_executor executor);

}  // namespace detail

// Starts `task` on its own strand of `executor` (of the executor beneath it, when `executor` is itself a
// strand, as a running task's own executor is). The task runs whether or not the handle is kept.
template <typename T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(asio::make_strand(detail::unstranded(executor)));
  asio::co_spawn(state->strand(), detail::run_task<T>(state, std::move(task)),
                 // The handler keeps the state (and so the cancellation signal the coroutine's cancellation
                 // state points into) alive until the coroutine has fully unwound.
                 asio::bind_cancellation_slot(state->slot(), [state](std::exception_ptr) {}));
  return JoinHandle<T>(state);
}

}  // namespace kestrova::runtime
