#include "vask/ebr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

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

}  // namespace
}  // namespace vask::ebr
