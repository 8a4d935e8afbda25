// with_deadline: races an awaitable against a timer on the calling task. When the timer wins, the
// operation is cancelled where it waits (asio per-operation cancellation) and the result is nullopt;
// the race returns only after both sides have finished, so nothing of the operation outlives it. The
// timer's cancelled wait ends without an exception: a pipelining client leaves a partial request after
// most reads, and each would otherwise cost a throw.
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrova::server {

template <typename T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> operation, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome =
      co_await (std::move(operation) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace kestrova::server
