// Task spawning: spawn() starts a coroutine on an executor and returns a JoinHandle through which another
// coroutine can wait for its result, or abort it. A task placed on a runtime worker runs on that worker's
// one thread; on any other executor it gets a strand of its own. Either way its own code and any
// operations it races with `||` never run on two threads at once, and an abort is delivered between two
// of its steps. Dropping the handle detaches the task. A JoinHandle may be used from any thread.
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

  explicit TaskState(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Stores the outcome and wakes every joiner; only the first call counts.
  void finish(Result result) {
    std::list<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(mutex_);
      if (finished_.load(std::memory_order_relaxed)) return;
      result_.emplace(std::move(result));
      finished_.store(true, std::memory_order_release);
      woken = joiners_.take_all();
      // A handle may outlive the runtime, and an executor must not outlive its io_context.
      executor_.reset();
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
    std::optional<asio::any_io_executor> executor;
    {
      std::lock_guard lock(mutex_);
      if (finished_.load(std::memory_order_relaxed)) return;
      abort_requested_.store(true);
      executor = executor_;
    }
    // The signal is only touched on the task's own executor: asio cancellation is not safe across threads.
    asio::post(*executor, [self] {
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
  const asio::any_io_executor& executor() const { return *executor_; }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
  std::optional<Result> result_;
  bool taken_ = false;
  WaitList joiners_;
  std::optional<asio::any_io_executor> executor_;  // until finished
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

// Where a task spawned on `executor` runs: the worker itself when `executor` (or the executor beneath
// any strands wrapping it) is a runtime worker's; otherwise a new strand on the executor beneath the
// strands, so that a task is never serialised behind the task that spawned it.
asio::any_io_executor task_executor(const asio::any_io_executor& executor);

}  // namespace detail

// Starts `task` on `executor`: on a runtime worker's executor (a running task's own, for instance) the
// task stays on that worker, the cheapest place for work that shares its caller's data; next_worker()
// (runtime.hpp) places it elsewhere. The task runs whether or not the handle is kept.
template <typename T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(detail::task_executor(executor));
  asio::co_spawn(state->executor(), detail::run_task<T>(state, std::move(task)),
                 // The handler keeps the state (and so the cancellation signal the coroutine's cancellation
                 // state points into) alive until the coroutine has fully unwound.
                 asio::bind_cancellation_slot(state->slot(), [state](std::exception_ptr) {}));
  return JoinHandle<T>(state);
}

}  // namespace kestrova::runtime
