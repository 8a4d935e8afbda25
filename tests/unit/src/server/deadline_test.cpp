// with_deadline: the operation's value when it ends first, nothing when the limit passes first, and in
// both cases the losing side has finished before the race returns.
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include "src/server/deadline.hpp"

namespace kestrova::server {
namespace {

using namespace std::chrono_literals;

// Waits `wait` on a timer of its own and reports how the wait ended.
asio::awaitable<std::string> timed_operation(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return error == asio::error::operation_aborted ? std::string("cancelled") : std::string("finished");
}

TEST(WithDeadline, GivesTheOperationsValueOrNothingOnceTheLimitPasses) {
  struct Case {
    const char* name;
    std::chrono::milliseconds operation;
    std::chrono::milliseconds limit;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the operation ends first", 0ms, 10s, "finished"},
      {"the limit passes first", 10s, 10ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    std::optional<std::optional<std::string>> outcome;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { outcome = co_await with_deadline(timed_operation(c.operation), c.limit); },
        asio::detached);
    const auto started = std::chrono::steady_clock::now();
    context.run_for(5s);
    ASSERT_TRUE(outcome.has_value()) << "the race never returned";
    EXPECT_EQ(*outcome, c.expected);
    // The loser was cancelled, not waited out: a 10 s timer never holds the race up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

}  // namespace
}  // namespace kestrova::server
