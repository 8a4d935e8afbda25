// Runtime: the server's asynchronous runtime, an io_context run by N worker threads plus a separate
// blocking pool for work that would stall a worker (file I/O, engine calls, large serialisation).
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

#include <asio.hpp>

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

  // The workers' executor; valid until shutdown().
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

namespace detail {

// The blocking pool serving the execution context of `executor`; throws asio::system_error
// (operation_not_supported) when that context is not a Runtime's.
asio::thread_pool::executor_type blocking_pool_of(const asio::any_io_executor& executor);

template <typename R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};

}  // namespace detail

// Runs `f` on the blocking pool of the runtime the calling coroutine runs on and resumes the caller on
// its own executor with f's result. An exception thrown by `f` is carried back and rethrown in the
// caller, as if `f` had run inline. Not cancellable: once started, `f` runs to its end.
// `function` is moved (or copied) into this coroutine's frame before the first suspension.
template <typename F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F&& function) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  std::decay_t<F> f(std::forward<F>(function));
  auto pool = detail::blocking_pool_of(co_await asio::this_coro::executor);
  detail::BlockingOutcome<R> outcome;  // lives in this frame, which outlives the pool job
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [&outcome, &f, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              outcome.value.emplace();
            } else {
              outcome.value.emplace(f());
            }
          } catch (...) {
            outcome.error = std::current_exception();
          }
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

}  // namespace kestrova::runtime
