// Batches on a tree larger than the page cache: pages the batch changes are evicted and must be read back
// from the log while the batch's manifest is still open. Such a read, and a flush, must never wait for
// the batch's own open reservation. The same load is then killed with SIGKILL many times: every reopen
// succeeds, each batch is found whole or not at all, and every batch whose flush returned is there.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vask/batch.hpp"
#include "vask/db.hpp"
#include "tests/unit/vask/support/child_process.hpp"
#include "tests/unit/vask/support/support.hpp"
#include "tests/unit/vask/support/trees.hpp"

namespace vask::cache_pressure_test {
namespace {

using testing::bytes;
using testing::key_of;
using testing::TempDir;
using testing::text;

constexpr const char* kChildDirVariable = "VASK_CACHE_PRESSURE_DIR";
constexpr std::uint64_t kCacheBytes = 1024 * 1024;
// About 1.3 MB of entries: the tree no longer fits the cache.
constexpr std::uint64_t kKeys = 3000;
constexpr std::size_t kValueBytes = 400;
constexpr std::uint64_t kBatchWrites = 150;
// Holds the number of the last batch applied; every batch writes it.
constexpr std::string_view kLastKey = "last";

Config small_cache_config(const std::filesystem::path& path) {
  return testing::test_config(path).cache_capacity(kCacheBytes);
}

std::string value_of(std::uint64_t batch) {
  std::string value = std::to_string(batch);
  value.resize(kValueBytes, '.');
  return value;
}

std::uint64_t batch_of(const IVec& value) { return std::stoull(text(value)); }

// The keys batch `number` writes: the same for the writer and for the checks.
std::set<std::uint64_t> keys_of_batch(std::uint64_t number) {
  std::mt19937_64 random(number);
  std::set<std::uint64_t> keys;
  while (keys.size() < kBatchWrites) keys.insert(random() % kKeys);
  return keys;
}

// Fills the tree with batch 0's value under every key, unless an earlier run did.
void prefill(const Tree& tree) {
  if (tree.get(bytes(kLastKey)).value()) return;
  for (std::uint64_t n = 0; n < kKeys; ++n) ASSERT_TRUE(tree.insert(bytes(key_of(n)), bytes(value_of(0))));
  ASSERT_TRUE(tree.insert(bytes(kLastKey), bytes(value_of(0))));
  ASSERT_TRUE(tree.flush());
}

void apply_batch(const Tree& tree, std::uint64_t number) {
  Batch batch;
  for (const std::uint64_t n : keys_of_batch(number)) batch.insert(bytes(key_of(n)), bytes(value_of(number)));
  batch.insert(bytes(kLastKey), bytes(value_of(number)));
  ASSERT_TRUE(tree.apply_batch(std::move(batch)));
}

// Every key holds exactly the value of the last batch up to the recorded one that wrote it.
void expect_batches_whole(const Tree& tree) {
  const auto last = tree.get(bytes(kLastKey)).value();
  ASSERT_TRUE(last.has_value());
  const std::uint64_t applied = batch_of(*last);
  std::vector<std::uint64_t> expected(kKeys, 0);
  for (std::uint64_t number = 1; number <= applied; ++number) {
    for (const std::uint64_t n : keys_of_batch(number)) expected[n] = number;
  }
  for (std::uint64_t n = 0; n < kKeys; ++n) {
    const auto value = tree.get(bytes(key_of(n))).value();
    ASSERT_TRUE(value.has_value()) << "key " << n;
    ASSERT_EQ(batch_of(*value), expected[n]) << "key " << n << " after batch " << applied;
  }
}

// Stops the process when the test body overruns: a hang would otherwise hold every later test.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "%s did not finish within %lld s\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(BatchCachePressure, BatchesOnATreeLargerThanTheCacheFinishAndSurviveAReopen) {
  TempDir dir;
  {
    const Watchdog watchdog(std::chrono::seconds(240), "batches on a tree larger than the cache");
    auto db = small_cache_config(dir.path()).open().value();
    auto tree = db.open_tree("t").value();
    prefill(tree);
    for (std::uint64_t number = 1; number <= 60; ++number) {
      apply_batch(tree, number);
      if (number % 20 == 0) {
        ASSERT_TRUE(tree.flush());
      }
    }
    expect_batches_whole(tree);
  }
  auto db = small_cache_config(dir.path()).open().value();
  expect_batches_whole(db.open_tree("t").value());
}

// Runs only inside the child: applies batches and reports each one whose flush returned.
TEST(BatchCachePressureChild, AppliesBatchesUntilKilled) {
  const char* dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs as the writer of BatchCachePressure only";
  auto db = small_cache_config(dir).open().value();
  auto tree = db.open_tree("t").value();
  prefill(tree);
  const std::uint64_t first = batch_of(*tree.get(bytes(kLastKey)).value()) + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::uint64_t number = first; std::chrono::steady_clock::now() < deadline; ++number) {
    apply_batch(tree, number);
    ASSERT_TRUE(tree.flush());
    ASSERT_TRUE(testing::report_line(std::to_string(number)));
  }
}

TEST(BatchCachePressure, KilledWritersLeaveWholeBatchesAndEveryFlushedOne) {
  TempDir dir;
  std::mt19937 random(11);
  std::uint64_t last_flushed = 0;
  for (int round = 0; round < 30; ++round) {
    testing::ChildTest child("BatchCachePressureChild.AppliesBatchesUntilKilled",
                             {std::string(kChildDirVariable) + "=" + dir.path().string()});
    ASSERT_TRUE(child.started());
    const auto note = [&](const std::string& line) {
      last_flushed = std::max<std::uint64_t>(last_flushed, std::stoull(line));
      return true;
    };
    // A writer that never reports a flushed batch is stuck (or far too slow): the round fails.
    ASSERT_TRUE(child.drain_until(std::chrono::seconds(60), note)) << "round " << round;
    child.drain_until(std::chrono::milliseconds(random() % 300), [&](const std::string& line) {
      note(line);
      return false;
    });
    child.kill();
    for (const auto& line : child.drain()) note(line);

    auto db = small_cache_config(dir.path()).open();
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().display();
    auto tree = db->open_tree("t").value();
    expect_batches_whole(tree);
    EXPECT_GE(batch_of(*tree.get(bytes(kLastKey)).value()), last_flushed) << "round " << round;
  }
  EXPECT_GT(last_flushed, 0u);
}

}  // namespace
}  // namespace vask::cache_pressure_test
