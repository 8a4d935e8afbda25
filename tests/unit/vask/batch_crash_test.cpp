// A process killed with SIGKILL while it applies large batches: after reopening, every key holds the
// number of one batch (or none is stored yet), never a mix, and never an earlier batch than one whose
// flush had returned.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "vask/batch.hpp"
#include "vask/db.hpp"
#include "tests/unit/vask/support/child_process.hpp"
#include "tests/unit/vask/support/support.hpp"
#include "tests/unit/vask/support/trees.hpp"

namespace vask {
namespace {

using testing::bytes;
using testing::key_of;
using testing::TempDir;
using testing::test_config;

constexpr const char* kChildDirVariable = "VASK_BATCH_CRASH_DIR";
constexpr std::uint64_t kKeys = 2000;

std::string value_of(std::uint64_t batch) { return std::to_string(batch) + std::string(60, '.'); }

// Runs only inside the child: applies batches and reports each one whose flush returned.
TEST(BatchCrashChild, AppliesBatchesUntilKilled) {
  const char* dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs as the writer of BatchCrash only";
  auto db = test_config(dir).open().value();
  auto tree = db.open_tree("t").value();
  std::uint64_t first = 1;
  if (auto last = tree.get(bytes(key_of(0))).value()) first = std::stoull(testing::text(*last)) + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::uint64_t batch_number = first; std::chrono::steady_clock::now() < deadline; ++batch_number) {
    Batch batch;
    for (std::uint64_t n = 0; n < kKeys; ++n) batch.insert(bytes(key_of(n)), bytes(value_of(batch_number)));
    ASSERT_TRUE(tree.apply_batch(std::move(batch)));
    ASSERT_TRUE(tree.flush());
    ASSERT_TRUE(testing::report_line(std::to_string(batch_number)));
  }
}

TEST(BatchCrash, AKilledWriterLeavesWholeBatchesNotBelowTheLastFlushed) {
  TempDir dir;
  std::mt19937 random(7);
  std::uint64_t last_flushed = 0;
  for (int round = 0; round < 4; ++round) {
    testing::ChildTest child("BatchCrashChild.AppliesBatchesUntilKilled",
                             {std::string(kChildDirVariable) + "=" + dir.path().string()});
    ASSERT_TRUE(child.started());
    const auto note = [&](const std::string& line) {
      last_flushed = std::max<std::uint64_t>(last_flushed, std::stoull(line));
      return true;
    };
    // Wait until the writer has flushed a batch in this round (or a generous bound passed), then for a
    // random moment more, and kill it mid-batch.
    child.drain_until(std::chrono::seconds(20), note);
    child.drain_until(std::chrono::milliseconds(random() % 400), [&](const std::string& line) {
      note(line);
      return false;
    });
    child.kill();
    for (const auto& line : child.drain()) note(line);

    auto db = test_config(dir.path()).open().value();
    auto tree = db.open_tree("t").value();
    const auto first = tree.get(bytes(key_of(0))).value();
    for (std::uint64_t n = 0; n < kKeys; ++n) {
      const auto value = tree.get(bytes(key_of(n))).value();
      ASSERT_EQ(value.has_value(), first.has_value()) << "key " << n << " in round " << round;
      if (value) {
        ASSERT_EQ(testing::text(*value), testing::text(*first)) << "key " << n << " in round " << round;
      }
    }
    const std::uint64_t found = first ? std::stoull(testing::text(*first)) : 0;
    EXPECT_GE(found, last_flushed) << "round " << round;
  }
  EXPECT_GT(last_flushed, 0u);
}

}  // namespace
}  // namespace vask
