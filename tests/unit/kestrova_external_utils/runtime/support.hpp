// Shared helpers of the runtime tests: a runtime per test, a timer race, and a single-threaded context
// for tests that need a deterministic interleaving.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "kestrova_external_utils/runtime/runtime.hpp"

namespace kestrova::runtime::testing {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

inline std::unique_ptr<Runtime> make_runtime(std::size_t workers = 4) {
  auto runtime = Runtime::create(workers, 2 * workers);
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

// Calls a coroutine lambda with its captures kept alive in the coroutine's own frame: a lambda
// temporary dies at the end of the full expression, long before a spawned coroutine runs.
template <typename F>
std::invoke_result_t<F&> call(F f) {
  co_return co_await f();
}

// Runs `task` to its end on `runtime` and returns its value; a failed task fails the test.
template <typename T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  auto result = runtime.block_on(std::move(task));
  if (!result) {
    ADD_FAILURE() << "task ended without a value: " << result.error().message;
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Races `op` against a timer: op's value, or nullopt when the timer won (op was then cancelled).
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

// Runs the handlers of a single-threaded context until none is ready. The context stops whenever it runs
// out of work, so it is restarted first.
inline void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Starts `task` on a single-threaded context, cancellable through `signal`, recording how it ended.
struct Outcome {
  bool done = false;
  bool aborted = false;
};

inline void start(asio::io_context& io, asio::awaitable<void> task, std::shared_ptr<Outcome> outcome,
                  asio::cancellation_signal* signal = nullptr) {
  auto handler = [outcome](std::exception_ptr error) {
    outcome->done = true;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const asio::system_error& e) {
        outcome->aborted = e.code() == asio::error::operation_aborted;
      }
    }
  };
  if (signal != nullptr) {
    asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(signal->slot(), handler));
  } else {
    asio::co_spawn(io, std::move(task), handler);
  }
}

}  // namespace kestrova::runtime::testing
