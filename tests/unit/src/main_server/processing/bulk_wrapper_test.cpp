/*
 * Checks how a bulk command takes its permit: one free lets the body run and is given back
 * afterwards, while an exhausted or closed pool refuses at once with the same reply. The two
 * refusals differ just in the line they log.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "src/main_server/utils/functions.hpp"

namespace kestrova::main_server::processing {
namespace {

using testing::failure_line;

class BulkWrapper : public testing::ProcessingFixture {
 protected:
  // The count rises inside the coroutine, so creating the awaitable without running it leaves
  // `runs` at 0.
  static asio::awaitable<std::string> body(int& runs) {
    ++runs;
    co_return "ran";
  }
};

TEST_F(BulkWrapper, RefusesAtOnceWithoutAFreePermitAndNeverStartsTheBody) {
  runtime::AsyncSemaphore pool(1);
  int runs = 0;
  {
    auto held = pool.try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(run(utils::handle_bulk_command(pool, body(runs))), failure_line("Internal async join runtime error"));
    EXPECT_EQ(runs, 0);
    const auto lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Error);
    EXPECT_EQ(lines[0].message, "no permits available");
  }
  // The permit is back: two bulk commands one after the other both run, each returning its permit.
  EXPECT_EQ(run(utils::handle_bulk_command(pool, body(runs))), "ran");
  EXPECT_EQ(run(utils::handle_bulk_command(pool, body(runs))), "ran");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(pool.available(), 1u);
}

TEST_F(BulkWrapper, AClosedPoolRefuses) {
  // Three permits are free here, so the refusal can come from the closing alone.
  runtime::AsyncSemaphore pool(3);
  pool.close();
  int runs = 0;
  EXPECT_EQ(run(utils::handle_bulk_command(pool, body(runs))), failure_line("Internal async join runtime error"));
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].message, "semaphore closed");
}

}  // namespace
}  // namespace kestrova::main_server::processing
