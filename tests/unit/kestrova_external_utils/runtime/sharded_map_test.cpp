/*
 * Exercises ShardedMap first on one thread, then under contention. The typed test runs one script
 * against the default table and against FlatHashMap behind a std::mutex, so both must give the
 * same answers. The other tests let eight threads update overlapping keys and check the total, and
 * hold one reader inside its callback to see whether a second can enter the same shard.
 */
#include "kestrova_external_utils/runtime/sharded_map.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/runtime/flat_hash_map.hpp"

namespace kestrova::runtime {
namespace {

// Every operation over both kinds of shard table.
template <typename Map>
class ShardedMapOperations : public ::testing::Test {};
using ShardTables = ::testing::Types<ShardedMap<std::string, int>,
                                     ShardedMap<std::string, int, std::hash<std::string>, std::mutex,
                                                FlatHashMap<std::string, int>>>;
TYPED_TEST_SUITE(ShardedMapOperations, ShardTables);

TYPED_TEST(ShardedMapOperations, SingleThreaded) {
  // Asking for 5 shards gives 8, the next power of two.
  TypeParam map(5);
  EXPECT_EQ(map.shard_count(), 8u);

  EXPECT_TRUE(map.insert("a", 1));
  EXPECT_FALSE(map.insert("a", 2));
  EXPECT_EQ(map.get("a"), 1);
  // Returns the value it replaced, or nullopt when the key is new, as for "b" below.
  EXPECT_EQ(map.insert_or_assign("a", 3), 1);
  EXPECT_EQ(map.insert_or_assign("b", 4), std::nullopt);
  EXPECT_TRUE(map.try_emplace("c", 5));
  EXPECT_FALSE(map.try_emplace("c", 6));
  EXPECT_TRUE(map.contains("c"));
  EXPECT_FALSE(map.contains("z"));
  EXPECT_EQ(map.get("z"), std::nullopt);

  EXPECT_EQ(map.with("a", [](const int& v) { return v * 10; }), 30);
  EXPECT_EQ(map.with("z", [](const int& v) { return v; }), std::nullopt);
  EXPECT_TRUE(map.with_mut("b", [](int& v) { v += 1; }));
  EXPECT_FALSE(map.with_mut("z", [](int& v) { v += 1; }));
  EXPECT_EQ(map.get("b"), 5);

  // A missing key gets the first callback's value without the second being applied; a present key
  // gets only the second. So "d" goes to 1, then to 2, and the result tells whether it was
  // inserted.
  EXPECT_TRUE(map.upsert("d", [] { return 1; }, [](int& v) { ++v; }));
  EXPECT_FALSE(map.upsert("d", [] { return 1; }, [](int& v) { ++v; }));
  EXPECT_EQ(map.get("d"), 2);

  EXPECT_EQ(map.erase("c"), 5);
  EXPECT_EQ(map.erase("c"), std::nullopt);
  EXPECT_EQ(map.size(), 3u);

  EXPECT_TRUE(map.insert("e", 7));
  // A refusing predicate and a missing key both give nullopt; here the entry must survive for the
  // matching call below.
  EXPECT_EQ(map.erase_if("e", [](const int& v) { return v != 7; }), std::nullopt);
  EXPECT_EQ(map.erase_if("z", [](const int&) { return true; }), std::nullopt);
  EXPECT_EQ(map.erase_if("e", [](const int& v) { return v == 7; }), 7);
  EXPECT_FALSE(map.contains("e"));

  map.retain([](const std::string& key, const int&) { return key != "b"; });
  auto entries = map.snapshot();
  // The order of a snapshot depends on hashes and shards, so it is sorted before comparing.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{{"a", 3}, {"d", 2}}));

  int sum = 0;
  map.for_each([&](const std::string&, int& v) { sum += v; });
  EXPECT_EQ(sum, 5);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

TEST(ShardedMap, ConcurrentWritersLoseNoUpdate) {
  ShardedMap<int, long> map;
  constexpr int kThreads = 8;
  constexpr int kKeys = 64;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // 7 and 64 share no factor, so each thread visits all 64 keys in 64 rounds, and the
        // threads keep meeting: thread 0 reaches key 7 in round 1, where thread 7 began.
        int key = (r * 7 + t) % kKeys;
        // The first upsert of a key stores 1 and later ones add 1, so the values sum to the number
        // of calls, 8 * 500 = 4000.
        map.upsert(key, [] { return 1L; }, [](long& v) { ++v; });
        if (r % 50 == 0) {
          // These keys start at 1000, clear of the counted ones, and each thread has its own block
          // of 500. Each is erased by the thread that inserted it, so 64 entries remain at the
          // end.
          map.insert(1000 + t * kRounds + r, 0);
          map.erase(1000 + t * kRounds + r);
          (void)map.size();
          map.for_each([](const int&, long&) {});
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  long total = 0;
  for (const auto& [key, value] : map.snapshot()) total += value;
  EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys));
}

TEST(ShardedMap, ReadersOfOneShardDoNotWaitForEachOtherWithASharedMutex) {
  // With a single shard, both readers are bound to meet on the same mutex.
  ShardedMap<int, int, std::hash<int>, std::shared_mutex> map(1);
  map.insert(1, 10);
  std::atomic<bool> second_reader_done{false};
  bool overlapped = false;
  std::thread second;
  // The first reader stays inside its callback until a second reader of the same shard has finished (or
  // gives up after a while, which fails the test instead of hanging it).
  map.with(1, [&](const int&) {
    second = std::thread([&] {
      EXPECT_EQ(map.get(1), 10);
      EXPECT_TRUE(map.contains(1));
      second_reader_done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!second_reader_done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    overlapped = second_reader_done;
  });
  // Joined only after the callback has returned: a second reader blocked on the shard could not
  // finish while the first was still inside.
  second.join();
  EXPECT_TRUE(overlapped);

  // Writers still exclude each other and the readers.
  map.upsert(1, [] { return 0; }, [](int& v) { v += 1; });
  EXPECT_EQ(map.get(1), 11);
}

}  // namespace
}  // namespace kestrova::runtime
