#include "vask/ebr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace vask::ebr {
namespace {

TEST(Epochs, DeferredWorkWaitsForEveryThreadPinnedAtTheTime) {
  std::atomic<bool> ran{false};
  std::latch entered(1);
  std::atomic<bool> release{false};
  std::thread reader([&] {
    const Guard guard;
    EXPECT_TRUE(pinned());
    entered.count_down();
    while (!release.load()) std::this_thread::yield();
  });
  entered.wait();
  {
    const Guard guard;
    guard.defer([&] { ran = true; });
  }
  // The reader is still pinned: whatever it may have seen stays alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(ran.load());
  release = true;
  reader.join();
  barrier();
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(pinned());
}

TEST(Epochs, GuardsNestAndThreadsComeAndGo) {
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        const Guard outer;
        const Guard inner;
        inner.defer([&] { runs.fetch_add(1); });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  barrier();
  EXPECT_EQ(runs.load(), 400);
}

// Enough reclaimed steps to seal several batches on the reclaiming thread.
constexpr int kReclaimedSteps = 1000;

// Pins and unpins on the calling thread until `done` holds or five seconds pass; true when it held.
template <typename Done>
bool unpin_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    { const Guard guard; }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

TEST(Epochs, ReclaimedWorkWaitsForPinnedReadersAndRunsOnTheReclaimingThread) {
  std::atomic<int> runs{0};
  std::atomic<int> elsewhere{0};
  std::latch entered(1);
  std::atomic<bool> release{false};
  std::thread reader([&] {
    const Guard guard;
    entered.count_down();
    while (!release.load()) std::this_thread::yield();
  });
  entered.wait();
  const auto self = std::this_thread::get_id();
  {
    const Guard guard;
    for (int i = 0; i < kReclaimedSteps; ++i) {
      guard.reclaim([&, self] {
        runs.fetch_add(1);
        if (std::this_thread::get_id() != self) elsewhere.fetch_add(1);
      });
    }
  }
  // However often this thread unpins, nothing runs while the reader may still see it.
  for (int i = 0; i < 100; ++i) {
    { const Guard guard; }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  EXPECT_EQ(runs.load(), 0);
  release = true;
  reader.join();
  // The sealed batches run at this thread's unpins; the unsealed rest by the barrier.
  EXPECT_TRUE(unpin_until([&] { return runs.load() >= kReclaimedSteps / 2; }));
  EXPECT_EQ(elsewhere.load(), 0);
  barrier();
  EXPECT_EQ(runs.load(), kReclaimedSteps);
}

TEST(Epochs, ReclaimedWorkOfAnIdleOrWaitingThreadIsNotHeldBack) {
  // An idle thread's work is handed over after a while; barrier() takes it at once.
  for (const bool use_barrier : {false, true}) {
    std::atomic<bool> ran{false};
    std::latch reclaimed(1);
    std::atomic<bool> release{false};
    std::thread idle([&] {
      {
        const Guard guard;
        guard.reclaim([&] { ran = true; });
      }
      reclaimed.count_down();
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    reclaimed.wait();
    if (use_barrier) {
      barrier();
      EXPECT_TRUE(ran.load());
    } else {
      EXPECT_TRUE(unpin_until([&] { return ran.load(); }));
    }
    release = true;
    idle.join();
  }
}

}  // namespace
}  // namespace vask::ebr
