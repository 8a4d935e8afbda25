// Registrations in the expiry registry and the sweep's split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "src/root_inmemory_timer/structure.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::root_inmemory_timer {
namespace {

// second -> keys (sorted, narrowed), for comparisons.
using Picture = std::map<std::uint32_t, std::vector<std::uint64_t>>;

Picture picture(const ExpiryBuckets& buckets) {
  Picture result;
  for (const auto& [second, bucket] : buckets) {
    auto& keys = result[second];
    for (const Key key : bucket) keys.push_back(static_cast<std::uint64_t>(key));
    std::sort(keys.begin(), keys.end());
  }
  return result;
}

class TimerRegistryTest : public testing::RuntimeFixture {
 protected:
  TimerRegistryTest() : RuntimeFixture("kestrova_timer_") {}

  Picture registered(const std::string& store = "s", const std::string& keyspace = "k") {
    auto level = root_inmemory::find_keyspace_level(registry_.timer, store, keyspace);
    if (!level) return {};
    return picture(**level->try_read());
  }

  // Each call runs one registration to its end (outside any coroutine, so its arguments are plain values).
  void push(std::uint32_t second, std::vector<Key> keys, std::string store = "s", std::string keyspace = "k") {
    run(registry_.push_keys_to_timer(std::move(store), std::move(keyspace), second, std::move(keys)));
  }
  void update(std::uint32_t from, std::uint32_t to, std::vector<Key> keys, std::string store = "s",
              std::string keyspace = "k") {
    run(registry_.update_keys_in_timer(std::move(store), std::move(keyspace), from, to, std::move(keys)));
  }
  void remove(std::uint32_t second, std::vector<Key> keys, std::string store = "s", std::string keyspace = "k") {
    run(registry_.remove_keys_from_timer(std::move(store), std::move(keyspace), second, std::move(keys)));
  }

  TimerInmemory registry_;
};

TEST_F(TimerRegistryTest, RegistrationsMoveAndRemoveKeys) {
  push(10, {1, 2});
  push(10, {2, 3});  // 2 stays once
  push(20, {4});
  EXPECT_EQ(registered(), (Picture{{10, {1, 2, 3}}, {20, {4}}}));

  update(20, 30, {4});            // 20 empties and goes
  update(10, 30, {1});            // 10 keeps its other keys
  update(99, 40, {5});            // no old bucket: only added
  update(10, 50, {2}, "s", "x");  // unknown keyspace: nothing
  update(10, 50, {2}, "x", "k");  // unknown store: nothing
  EXPECT_EQ(registered(), (Picture{{10, {2, 3}}, {30, {1, 4}}, {40, {5}}}));
  EXPECT_EQ(registered("s", "x"), Picture{});
  EXPECT_FALSE(root_inmemory::find_level(registry_.timer, "x"));

  remove(10, {2, 3, 7});  // 10 empties and stays
  remove(30, {1});
  remove(55, {4});  // no such bucket
  remove(30, {4}, "x", "k");
  EXPECT_EQ(registered(), (Picture{{10, {}}, {30, {4}}, {40, {5}}}));
}

TEST_F(TimerRegistryTest, SplitTakesEveryBucketDueAtNowAndNothingLater) {
  constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
  for (const std::uint32_t second : {std::uint32_t{5}, std::uint32_t{9}, std::uint32_t{10}, std::uint32_t{11}, kLast}) {
    push(second, {Key{second}});
  }
  auto level = root_inmemory::find_keyspace_level(registry_.timer, "s", "k");

  EXPECT_EQ(picture(run(TimerInmemory::take_due_buckets(*level, 4))), Picture{});
  EXPECT_EQ(picture(run(TimerInmemory::take_due_buckets(*level, 10))), (Picture{{5, {5}}, {9, {9}}, {10, {10}}}));
  EXPECT_EQ(registered(), (Picture{{11, {11}}, {kLast, {kLast}}}));
  // The last second of the clock is a second like any other: nothing wraps.
  EXPECT_EQ(picture(run(TimerInmemory::take_due_buckets(*level, kLast))), (Picture{{11, {11}}, {kLast, {kLast}}}));
  EXPECT_EQ(registered(), Picture{});
}

}  // namespace
}  // namespace kestrova::root_inmemory_timer
