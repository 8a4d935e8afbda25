#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "src/startup/functions.hpp"
#include "src/startup/structure.hpp"

namespace kestrova::startup {
namespace {

TEST(NodeIdFromEnvironment, AcceptsOnlyADecimalU16WithAnOptionalPlus) {
  ::unsetenv("KESTROVA_NODE_ID");
  ASSERT_TRUE(node_id_from_environment());
  EXPECT_EQ(*node_id_from_environment(), std::nullopt);

  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"+7", 7}, {"0", 0}, {"65535", 65535}, {"007", 7},
      {"65536", std::nullopt}, {"-1", std::nullopt}, {" 7", std::nullopt}, {"7 ", std::nullopt},
      {"", std::nullopt}, {"0x10", std::nullopt}, {"+", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    ::setenv("KESTROVA_NODE_ID", text.c_str(), 1);
    auto parsed = node_id_from_environment();
    if (expected) {
      ASSERT_TRUE(parsed) << '"' << text << '"';
      EXPECT_EQ(*parsed, expected) << '"' << text << '"';
    } else {
      ASSERT_FALSE(parsed) << '"' << text << '"';
      EXPECT_EQ(parsed.error(), "KESTROVA_NODE_ID must be a u16");
    }
  }
  ::setenv("KESTROVA_NODE_ID", "7\xff", 1);  // not UTF-8: as if unset
  EXPECT_EQ(*node_id_from_environment(), std::nullopt);
  ::unsetenv("KESTROVA_NODE_ID");
}

asio::awaitable<void> sleep_then(std::chrono::milliseconds delay, std::atomic<int>& done, bool fail) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  ++done;
  if (fail) throw std::runtime_error("task failed");
}

TEST(WorkPool, NeverHasZeroPermits) {
  EXPECT_EQ(make_work_pool(0)->available(), 1u);
  EXPECT_EQ(make_work_pool(3)->available(), 3u);
}

TEST(JoinedTasks, WaitsForEveryTaskWhateverItsOutcome) {
  auto runtime = runtime::Runtime::create(2, 4);
  ASSERT_TRUE(runtime) << runtime.error();
  std::atomic<int> done{0};
  auto waited = (*runtime)->block_on([&]() -> asio::awaitable<int> {
    const auto executor = co_await asio::this_coro::executor;
    JoinedTasks joined;
    joined.add("slow", runtime::spawn(executor, sleep_then(std::chrono::milliseconds(80), done, false)));
    joined.add("failing", runtime::spawn(executor, sleep_then(std::chrono::milliseconds(10), done, true)));
    joined.add("quick", runtime::spawn(executor, sleep_then(std::chrono::milliseconds(1), done, false)));
    co_await joined.wait_all();
    co_return done.load();
  }());
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, 3);
  (*runtime)->shutdown();
}

}  // namespace
}  // namespace kestrova::startup
