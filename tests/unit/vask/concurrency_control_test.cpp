#include "vask/concurrency_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vask::concurrency_control {
namespace {

// One process-wide control: the test observes the switch from counted to locked guards once.
TEST(ConcurrencyControl, CountedUntilTheFirstBatchThenBatchesExcludeReadersAndGetTheirTurn) {
  {
    const Protector outer = read();
    EXPECT_EQ(outer.form(), Protector::Form::Counted);
    // A nested guard on the same thread takes nothing.
    EXPECT_EQ(read().form(), Protector::Form::Nested);
  }
  { const Protector batch = write(); }
  EXPECT_EQ(read().form(), Protector::Form::Shared);

  // Steady readers on several threads: a batch still gets in, and never overlaps a reader.
  std::atomic<bool> stop{false};
  std::atomic<int> readers_inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const Protector guard = read();
        readers_inside.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (int batch = 0; batch < 20; ++batch) {
    const Protector exclusive = write();
    if (readers_inside.load() != 0) overlap = true;
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_FALSE(overlap.load());
}

}  // namespace
}  // namespace vask::concurrency_control
