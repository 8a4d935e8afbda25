#include "vask/lru.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vask {
namespace {

using pagecache::PageId;

class LruTest : public ::testing::Test {
 protected:
  void make(std::uint64_t capacity) { lru_ = Lru::make(capacity).value(); }

  // Records one access and collects what it evicts.
  std::vector<PageId> access(PageId pid, std::uint64_t size) {
    const ebr::Guard guard;
    auto out = lru_->accessed(pid, size, guard);
    evicted_.insert(evicted_.end(), out.begin(), out.end());
    return out;
  }

  void access_n(int n, PageId pid, std::uint64_t size) {
    for (int i = 0; i < n; ++i) access(pid, size);
  }

  void TearDown() override {
    lru_.reset();
    ebr::barrier();
  }

  std::unique_ptr<Lru> lru_;
  std::vector<PageId> evicted_;
};

TEST_F(LruTest, CapacityBelow256BytesIsRefused) {
  const auto refused = Lru::make(255);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Unsupported: Please configure the cache capacity to be at least 256 bytes");
  EXPECT_TRUE(Lru::make(256));
  EXPECT_EQ(Lru::accounted_size(0), 1u);
  EXPECT_EQ(Lru::accounted_size(3), 4u);
  EXPECT_EQ(Lru::accounted_size(4096), 4096u);
}

TEST_F(LruTest, AccessesApplyInBlocksOf64AndEvictTheLeastRecent) {
  make(256);  // every shard holds 1 byte
  // Pids 0, 256, 512, ... share shard 0. The first 64 accesses only queue.
  for (PageId local = 0; local < 64; ++local) EXPECT_TRUE(access(local * 256, 2).empty());
  // The 65th installs a new block and drains the 64: all but the most recent page go, oldest first.
  const auto out = access(64 * 256, 2);
  ASSERT_EQ(out.size(), 63u);
  for (PageId local = 0; local < 63; ++local) EXPECT_EQ(out[local], local * 256);
}

TEST_F(LruTest, APageOverCapacityStaysWhileAloneInItsShard) {
  make(256);
  // 5 and 261 share shard 5 (local ids 0 and 1).
  access_n(64, 5, 100);
  EXPECT_TRUE(access(261, 1).empty());
  access_n(63, 261, 1);
  EXPECT_TRUE(evicted_.empty());
  // The next drain applies 261 after 5, so 5 goes.
  access(261, 1);
  EXPECT_EQ(evicted_, (std::vector<PageId>{5}));
}

TEST_F(LruTest, ASmallerSizeLowersTheShardTotal) {
  make(256 * 8);  // every shard holds 8 bytes
  access_n(63, 0, 8);
  access(0, 2);
  access_n(64, 256, 4);
  // 2 + 4 fit: had the first size stayed, 8 + 4 would have evicted page 0.
  access_n(64, 512, 4);
  EXPECT_TRUE(evicted_.empty());
  access(1024, 1);
  EXPECT_EQ(evicted_, (std::vector<PageId>{0}));
}

TEST_F(LruTest, PageZeroOfSizeOneIsNotMistakenForAnUnwrittenSlot) {
  make(256);
  // Its access item is 0, the same as a slot still being written: a drain must not wait on it forever.
  access_n(64, 0, 1);
  access_n(64, 256, 1);
  access(512, 1);
  EXPECT_EQ(evicted_, (std::vector<PageId>{0}));
}

TEST_F(LruTest, ConcurrentAccessesOnlyEvictPagesThatWereAccessed) {
  make(256 * 64);
  constexpr int kThreads = 8;
  constexpr PageId kPages = 4096;
  std::vector<std::vector<PageId>> out(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t state = 0x9E3779B97F4A7C15ULL * (t + 1);
      for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const PageId pid = (state >> 33) % kPages;
        const ebr::Guard guard;
        auto evicted = lru_->accessed(pid, 16 + pid % 200, guard);
        out[t].insert(out[t].end(), evicted.begin(), evicted.end());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t total = 0;
  for (const auto& list : out) {
    for (const PageId pid : list) EXPECT_LT(pid, kPages);
    total += list.size();
  }
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace vask
