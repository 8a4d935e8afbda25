// Helpers of the background-task tests: shared names, and a bounded wait that tells whether an awaitable
// finished in time (a long limit where it must, a short one where it must not).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrova::tasks::testing {

inline std::shared_ptr<const std::string> text(std::string value) {
  return std::make_shared<const std::string>(std::move(value));
}

inline constexpr std::chrono::milliseconds kMustFinish{10000};
inline constexpr std::chrono::milliseconds kMustNotFinish{60};

// True when `work` finished within `limit`; otherwise it is cancelled where it waits.
inline asio::awaitable<bool> finishes_within(asio::awaitable<void> work, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expired = timer.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(work) || std::move(expired));
  co_return outcome.index() == 0;
}

}  // namespace kestrova::tasks::testing
