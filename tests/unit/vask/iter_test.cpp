/*
 * Checks tree iteration: bounds of each kind, stepping from both ends, predecessor keys, and full
 * scans while other threads change the tree. Most tests store one-byte keys through the fixture,
 * so that a scan can be compared with a short list of numbers. A step gives an empty optional at
 * the end and otherwise a result that may hold an error, which is why items are unwrapped twice.
 */
#include "vask/iter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "vask/db.hpp"
#include "tests/unit/vask/support/support.hpp"
#include "tests/unit/vask/support/trees.hpp"

namespace vask {
namespace {

using testing::bytes;
using testing::bytes_of;
using testing::key_of;
using testing::TempDir;
using testing::test_config;
using testing::text;

class IterTest : public testing::OpenTreeTest {
 protected:
  void store(std::initializer_list<int> keys) {
    for (const int key : keys) ASSERT_TRUE(tree_->insert(bytes_of({key}), bytes("v")));
  }
};

// The first byte of each key a step yields, stepping until the iterator ends.
std::vector<int> drain(Iter iter, bool forward) {
  std::vector<int> out;
  while (auto item = forward ? iter.next() : iter.next_back()) out.push_back(item->value().first.bytes()[0]);
  return out;
}

// One-byte bounds, matching the keys that store() writes.
Bound inc(int key) { return Bound::included(IVec(bytes_of({key}))); }
Bound exc(int key) { return Bound::excluded(IVec(bytes_of({key}))); }

TEST_F(IterTest, BoundsInBothDirections) {
  store({3, 5, 7});
  // Bounds need not be stored keys: from 4 up to 6 finds 5. An inverted range such as 6 to 4 is
  // empty, not an error, and equal bounds yield their key only when both include it.
  const struct {
    const char* name;
    Bound lo;
    Bound hi;
    std::vector<int> ascending;
  } cases[] = {
      {"included", inc(3), inc(7), {3, 5, 7}},
      {"excluded", exc(3), exc(7), {5}},
      {"unbounded", Bound::unbounded(), Bound::unbounded(), {3, 5, 7}},
      {"between keys", inc(4), exc(6), {5}},
      {"collapsed", inc(6), inc(4), {}},
      {"equal, included and excluded", inc(5), exc(5), {}},
      {"equal, both included", inc(5), inc(5), {5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drain(tree_->range(c.lo, c.hi), true), c.ascending) << c.name;
    // One expected list serves both directions, since a backward scan must mirror the forward one:
    // 3, 5, 7 becomes 7, 5, 3.
    const std::vector<int> descending(c.ascending.rbegin(), c.ascending.rend());
    EXPECT_EQ(drain(tree_->range(c.lo, c.hi), false), descending) << c.name;
  }
}

TEST_F(IterTest, BothEndsShareTheBoundsAndAnEmptyTreeYieldsNothing) {
  EXPECT_FALSE(tree_->iter().next());
  EXPECT_FALSE(tree_->iter().next_back());
  store({1, 2, 3});
  Iter iter = tree_->iter();
  // The end is shown as -1, which no key byte from 0 to 255 can equal.
  const auto first_byte = [](const std::optional<IterItem>& item) { return item ? item->value().first.bytes()[0] : -1; };
  EXPECT_EQ(first_byte(iter.next()), 1);
  EXPECT_EQ(first_byte(iter.next_back()), 3);
  EXPECT_EQ(first_byte(iter.next()), 2);
  // The front has taken 1 and 2 and the back 3, so the ends have met and 3 is not given again.
  EXPECT_EQ(first_byte(iter.next()), -1);

  Iter skipping = tree_->iter();
  // nth counts from zero: it skips 1 and 2 and returns 3.
  EXPECT_EQ(first_byte(skipping.nth(2)), 3);
  // The result is the number of steps that could not be taken: 5 asked for, 3 keys present, 2 left
  // over.
  EXPECT_EQ(tree_->iter().advance_by(5), 2u);
}

TEST_F(IterTest, AnUnboundedBackwardStepFindsAKeyOfAThousand0xFFBytesFirst) {
  store({1, 0xFF});
  // This key sorts after the single 0xFF because it is longer with the same prefix, so a backward
  // scan must not start from some shorter run of 0xFF bytes.
  const std::vector<std::uint8_t> high(1000, 0xFF);
  ASSERT_TRUE(tree_->insert(high, bytes("v")));
  auto item = tree_->iter().next_back();
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->first, IVec(high));
}

TEST(PossiblePredecessor, Examples) {
  // The last byte drops from 0x63 to 0x62 and four 0xFF bytes are appended. The result sorts below
  // the input, though longer keys can still lie between them.
  EXPECT_EQ(possible_predecessor(bytes_of({0x61, 0x62, 0x63})), IVec(bytes_of({0x61, 0x62, 0x62, 0xFF, 0xFF, 0xFF, 0xFF})));
  // A trailing zero cannot be lowered, so it is cut off, which gives the exact predecessor.
  EXPECT_EQ(possible_predecessor(bytes_of({0x61, 0x62, 0x00})), IVec(bytes_of({0x61, 0x62})));
  EXPECT_EQ(possible_predecessor(bytes_of({0x01})), IVec(bytes_of({0x00, 0xFF, 0xFF, 0xFF, 0xFF})));
  EXPECT_EQ(possible_predecessor(bytes_of({0x00})), IVec());
  // Nothing sorts below the empty key, so there is no answer; this differs from the empty key
  // returned for 0x00.
  EXPECT_EQ(possible_predecessor(Bytes()), std::nullopt);
}

// Writers insert and remove keys between the stable ones, splitting and merging leaves under full scans
// in both directions: every scan is strictly ordered and meets each stable key exactly once.
TEST(IterChurn, ScansDuringSplitsAndMergesSeeEveryStableKeyOnceInOrder) {
  TempDir dir;
  auto db = test_config(dir.path()).open().value();
  auto tree = db.open_tree("churn").value();
  constexpr std::uint64_t kStable = 300;
  std::set<std::string> stable;
  for (std::uint64_t n = 0; n < kStable; ++n) {
    stable.insert(key_of(n * 10));
    ASSERT_TRUE(tree.insert(bytes(key_of(n * 10)), bytes("stable")));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937_64 random(t);
      for (int i = 0; i < 200000 && !stop.load(); ++i) {
        // Stable keys use multiples of ten, and the added 1 to 9 keeps writers off them: a draw of
        // 42 gives a number from 421 to 429.
        const std::string key = key_of((random() % kStable) * 10 + 1 + random() % 9);
        const bool ok = random() % 2 ? tree.insert(bytes(key), bytes("churn")).has_value()
                                     : tree.remove(bytes(key)).has_value();
        // A failed assertion here returns from the lambda, ending this writer only.
        ASSERT_TRUE(ok);
      }
    });
  }
  for (int scan = 0; scan < 20; ++scan) {
    const bool forward = scan % 2 == 0;
    Iter iter = tree.iter();
    std::optional<std::string> previous;
    std::set<std::string> met;
    while (auto item = forward ? iter.next() : iter.next_back()) {
      ASSERT_TRUE(*item) << item->error().display();
      const std::string key = text((*item)->first);
      if (previous) {
        // The comparison is strict, so a repeated key fails as well as one out of order.
        ASSERT_TRUE(forward ? *previous < key : key < *previous) << *previous << " then " << key;
      }
      previous = key;
      if (stable.contains(key)) {
        // Only stable keys are counted, as the others may come and go during a scan; insert
        // reports false for a second meeting.
        EXPECT_TRUE(met.insert(key).second) << key;
      }
    }
    EXPECT_EQ(met, stable) << (forward ? "forward" : "backward") << " scan " << scan;
  }
  // Ends the writers early; they use the tree and the flag by reference, so they are joined before
  // either is destroyed.
  stop = true;
  for (auto& writer : writers) writer.join();
}

}  // namespace
}  // namespace vask
