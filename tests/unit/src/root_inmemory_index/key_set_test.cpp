// The value index's compact key set against std::set: inline single keys, appends, splits of full
// chunks and emptied chunks must keep every key exactly once and in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "src/root_inmemory_index/key_set.hpp"

namespace kestrova::root_inmemory_index {
namespace {

std::vector<Key> keys_in(const CompactKeySet& set) {
  std::vector<Key> keys;
  set.append_to(keys);
  return keys;
}

void expect_same(const CompactKeySet& set, const std::set<Key>& model) {
  ASSERT_EQ(set.size(), model.size());
  ASSERT_EQ(set.empty(), model.empty());
  ASSERT_EQ(keys_in(set), std::vector<Key>(model.begin(), model.end()));
}

TEST(CompactKeySet, FollowsAnOrderedSetThroughMixedChanges) {
  // Ascending appends (the usual order), then random inserts and erases over a range several chunks wide,
  // then erasing everything: each step checked against std::set.
  CompactKeySet set;
  std::set<Key> model;
  const std::uint64_t span = CompactKeySet::kChunkKeys * 6;
  for (std::uint64_t k = 0; k < span; k += 2) {
    EXPECT_EQ(set.insert(k), model.insert(k).second);
  }
  expect_same(set, model);

  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const Key key = random() % span;
    if (random() % 3 == 0) {
      EXPECT_EQ(set.erase(key), model.erase(key) == 1) << static_cast<std::uint64_t>(key);
    } else {
      EXPECT_EQ(set.insert(key), model.insert(key).second) << static_cast<std::uint64_t>(key);
    }
    EXPECT_EQ(set.contains(key), model.contains(key));
    if (i % 997 == 0) expect_same(set, model);
  }
  expect_same(set, model);

  const CompactKeySet copy = set;
  for (const Key key : std::vector<Key>(model.begin(), model.end())) {
    EXPECT_TRUE(set.erase(key));
    model.erase(key);
    if (model.size() <= 2) expect_same(set, model);  // the move back to one inline key, and to none
  }
  expect_same(set, model);
  EXPECT_FALSE(set.erase(1));
  EXPECT_EQ(copy.size(), keys_in(copy).size());  // the copy is deep: emptying the original left it whole
  EXPECT_GT(copy.size(), CompactKeySet::kChunkKeys);
}

TEST(CompactKeySet, OneKeyAndTheStepToTwo) {
  const Key big = ~Key{0};
  CompactKeySet set{big};
  EXPECT_FALSE(set.insert(big));
  EXPECT_TRUE(set.contains(big));
  EXPECT_FALSE(set.contains(0));
  EXPECT_TRUE(set.insert(0));  // below the inline key
  EXPECT_EQ(keys_in(set), (std::vector<Key>{0, big}));
  EXPECT_TRUE(set.erase(big));
  EXPECT_EQ(keys_in(set), std::vector<Key>{0});
  EXPECT_TRUE(set.erase(0));
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace kestrova::root_inmemory_index
