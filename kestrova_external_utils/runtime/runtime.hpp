// Runtime: the server's asynchronous runtime. N workers, each one thread running an io_context of its
// own, plus a separate blocking pool for work that would stall a worker (file I/O, engine calls, large
// serialisation). A task runs on one worker for its whole life: its own code, the I/O objects it makes
// from its executor and every wake-up it receives from the runtime's primitives all run on that thread,
// so the common path of a request never crosses threads. Work is spread by placing tasks: spawn() keeps a
// task on the caller's worker; next_worker() names another worker for work that should use every core.
// create, executor, block_on and shutdown may be called from any thread outside the runtime's own; after
// shutdown() every executor obtained from it is dead and must not be used.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/task.hpp"

namespace kestrova::runtime {

class Runtime {
 public:
  // Starts `workers` worker threads and a blocking pool of `blocking_threads` threads. Fails, with a text
  // fit to log, when either count is 0 or the pool would exceed twice the worker count.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(std::size_t workers,
                                                                     std::size_t blocking_threads);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The first worker's executor, for starting work from outside the runtime; valid until shutdown().
  // Tasks spawned on it stay on that worker; next_worker() spreads.
  asio::any_io_executor executor() const;

  std::size_t worker_count() const { return worker_count_; }

  // Runs `task` on the runtime and blocks the calling thread until it ends. Must not be called from a
  // worker or blocking-pool thread (that is refused with Failed, as it could never finish). Reports
  // Cancelled when the runtime is shut down before the task ends, or already was.
  template <typename T>
  std::expected<T, JoinError> block_on(asio::awaitable<T> task) {
    std::optional<asio::any_io_executor> executor = running_executor();
    if (!executor) return std::unexpected(JoinError{JoinError::Kind::Cancelled, {}});
    if (in_runtime_thread()) {
      return std::unexpected(JoinError{JoinError::Kind::Failed, "block_on called from a runtime thread"});
    }
    return spawn(*executor, std::move(task)).wait_blocking();
  }

  // Stops the workers and drops every unfinished task (their coroutines are destroyed), after waiting
  // for blocking work already running; queued blocking work that has not started is dropped. Idempotent.
  void shutdown();

 private:
  struct Contexts;

  explicit Runtime(std::size_t workers);
  std::optional<asio::any_io_executor> running_executor() const;
  bool in_runtime_thread() const;

  const std::size_t worker_count_;
  mutable std::mutex mutex_;  // guards contexts_ against a concurrent shutdown
  std::unique_ptr<Contexts> contexts_;
  std::vector<std::thread> workers_;
};

// The executor of the worker that comes next, in turn, after the previous call for the same runtime: for
// spreading chunks of CPU work (bulk commands, sweeps) over every core with spawn(). `executor` is any
// executor of the runtime (a task's own, or Runtime::executor()); an executor that belongs to no runtime
// is returned as it is. Safe from any thread.
asio::any_io_executor next_worker(const asio::any_io_executor& executor);

// The number of workers of the runtime `executor` belongs to; 1 for an executor that is no runtime's.
std::size_t worker_count(const asio::any_io_executor& executor);

// Lets everything already queued on the calling task's executor run before the task goes on. Long CPU
// work on a worker takes it between slices, so that the requests sharing the worker wait for at most
// one slice rather than for the whole of it.
asio::awaitable<void> yield_to_queued();

namespace detail {

// A job for the blocking pool: `run(context)`, which must not throw.
struct BlockingJob {
  void (*run)(void* context) noexcept;
  void* context;
};

// Runs `job` on the blocking pool of the runtime the calling coroutine runs on and resumes the caller on
// its own executor. Throws asio::system_error (operation_not_supported) when the caller's executor is no
// runtime's.
asio::awaitable<void> run_on_blocking_pool(BlockingJob job);

template <typename R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};

template <typename Job>
void invoke_blocking_job(void* context) noexcept {
  (*static_cast<Job*>(context))();
}

}  // namespace detail

// Runs `f` on the blocking pool of the runtime the calling coroutine runs on and resumes the caller on
// its own executor with f's result. An exception thrown by `f` is carried back and rethrown in the
// caller, as if `f` had run inline. Not cancellable: once started, `f` runs to its end.
// `function` is moved (or copied) into this coroutine's frame before the first suspension.
template <typename F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F&& function) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  std::decay_t<F> f(std::forward<F>(function));
  detail::BlockingOutcome<R> outcome;  // lives in this frame, which outlives the pool job
  auto job = [&f, &outcome]() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        outcome.value.emplace();
      } else {
        // g++ 12 takes the moved-from result's release for a release of the temporary itself (a false
        // positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
        outcome.value.emplace(f());
#pragma GCC diagnostic pop
      }
    } catch (...) {
      outcome.error = std::current_exception();
    }
  };
  const detail::BlockingJob erased{&detail::invoke_blocking_job<decltype(job)>, &job};
  co_await detail::run_on_blocking_pool(erased);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

}  // namespace kestrova::runtime
