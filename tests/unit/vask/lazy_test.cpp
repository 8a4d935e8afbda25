/*
 * Eight threads race for the first use of one global lazy value, and the test checks that the
 * builder ran once and that they all got the same pointer.
 */
#include "vask/lazy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vask {
namespace {

std::atomic<int> builds{0};

int build_slowly() {
  builds.fetch_add(1);
  // Keeps the first build unfinished while the other threads arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 42;
}

constinit Lazy<int> GLOBAL(build_slowly);

TEST(LazyGlobal, ConcurrentFirstUsersShareOneBuild) {
  std::vector<std::thread> threads;
  std::vector<int*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = GLOBAL.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (int* p : seen) {
    EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(*p, 42);
  }
}

}  // namespace
}  // namespace vask
