/*
 * Checks a tree's public operations on a real database in a temporary directory: single-key
 * writes, scans, batches, compare-and-swap, read-then-update loops and flushes from many threads.
 * Most tests share a fixture with the tree "t" open and no periodic flusher. The two failure tests
 * open their own database, push one leaf out of the cache and then make reads fail, so operations
 * work until they reach that leaf. The racing tests count winners or add up increments, so a lost
 * update shows as a wrong number.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "vask/batch.hpp"
#include "vask/concurrency_control.hpp"
#include "vask/db.hpp"
#include "vask/iter.hpp"
#include "vask/tree_core.hpp"
#include "tests/unit/vask/support/support.hpp"
#include "tests/unit/vask/support/trees.hpp"

namespace vask {
namespace {

using testing::bytes;
using testing::bytes_of;
using testing::TempDir;
using testing::test_config;
using testing::text;

// Keeps an absent key (nothing) apart from a key stored with an empty value (an empty string).
std::optional<std::string> text_of(const std::optional<IVec>& value) {
  return value ? std::optional<std::string>(text(*value)) : std::nullopt;
}

// Takes the iterator over and drains it from the front. The keys are copied in the order they
// arrive, so a comparison with the result checks order as well as content.
std::vector<std::vector<std::uint8_t>> keys_of(Iter iter) {
  std::vector<std::vector<std::uint8_t>> keys;
  while (auto item = iter.next()) {
    const auto key = item->value().first.bytes();
    keys.emplace_back(key.begin(), key.end());
  }
  return keys;
}

class TreeOpsTest : public testing::OpenTreeTest {
 protected:
  // Reads the key back from the tree, so a check sees what is stored and not what a write
  // reported.
  std::optional<std::string> value_of(std::string_view key) { return text_of(tree_->get(bytes(key)).value()); }
};

TEST_F(TreeOpsTest, SingleKeyWritesReturnThePreviousValueAndWholeTreeQueriesFollow) {
  EXPECT_EQ(tree_->len(), 0u);
  EXPECT_EQ(tree_->last().value(), std::nullopt);
  EXPECT_TRUE(tree_->is_empty());

  EXPECT_EQ(tree_->insert(bytes("a"), bytes("1")).value(), std::nullopt);
  EXPECT_EQ(text_of(tree_->insert(bytes("a"), IVec("2")).value()), "1");
  EXPECT_EQ(text_of(tree_->remove(bytes("a")).value()), "2");
  EXPECT_EQ(tree_->remove(bytes("a")).value(), std::nullopt);

  // An empty value is still an entry: the key is found, and it counts as one of the two in the
  // length below.
  ASSERT_TRUE(tree_->insert(bytes("empty"), IVec()));
  EXPECT_TRUE(tree_->contains_key(bytes("empty")).value());
  EXPECT_FALSE(tree_->contains_key(bytes("a")).value());
  ASSERT_TRUE(tree_->insert(bytes("z"), bytes("last")));
  EXPECT_EQ(tree_->len(), 2u);
  EXPECT_FALSE(tree_->is_empty());
  EXPECT_EQ(text(tree_->last().value()->first), "z");
}

TEST_F(TreeOpsTest, PrefixScansAndRangesYieldExactlyTheirKeysInOrder) {
  using K = std::vector<std::uint8_t>;
  // Listed in byte order, with a key ahead of its own extensions, because the scan with an empty
  // prefix is compared with this list as it stands. The 0xFF bytes test the end of a prefix scan,
  // where adding one to the last byte would overflow: the keys under {0x12, 0xFF, 0xFF} end before
  // {0x13}, which is stored and must not appear, and nothing sorts above all keys that start with
  // {0xFF, 0xFF}.
  const std::vector<K> stored = {{0, 0, 0, 0xFF}, {0, 0, 0, 0xFF, 5}, {0, 0, 1}, {0, 1}, {0, 1, 5},
                                 {0, 2}, {0, 0xFF}, {0, 0xFF, 1}, {1}, {0x12, 0xFF, 0xFF}, {0x12, 0xFF, 0xFF, 0},
                                 {0x13}, {0xFF, 0xFF}, {0xFF, 0xFF, 0}};
  for (const auto& key : stored) ASSERT_TRUE(tree_->insert(key, bytes("v")));

  const struct {
    K prefix;
    std::vector<K> expected;
  } scans[] = {
      {{0, 1}, {{0, 1}, {0, 1, 5}}},
      {{0, 0xFF}, {{0, 0xFF}, {0, 0xFF, 1}}},
      {{0x12, 0xFF, 0xFF}, {{0x12, 0xFF, 0xFF}, {0x12, 0xFF, 0xFF, 0}}},
      {{0xFF, 0xFF}, {{0xFF, 0xFF}, {0xFF, 0xFF, 0}}},
      {{0, 0, 0, 0xFF}, {{0, 0, 0, 0xFF}, {0, 0, 0, 0xFF, 5}}},
      {{}, stored},
  };
  for (const auto& scan : scans) {
    EXPECT_EQ(keys_of(tree_->scan_prefix(scan.prefix)), scan.expected) << bytes_debug(scan.prefix);
  }

  // The upper end is excluded, so equal ends give nothing, and reversed ends give nothing instead
  // of an error. From {0, 1} to {0, 2} that leaves {0, 1} and {0, 1, 5}.
  EXPECT_TRUE(keys_of(tree_->range(K{0, 1}, K{0, 1})).empty());
  EXPECT_TRUE(keys_of(tree_->range(K{0, 2}, K{0, 1})).empty());
  EXPECT_EQ(keys_of(tree_->range(K{0, 1}, K{0, 2})), (std::vector<K>{{0, 1}, {0, 1, 5}}));
  // Here the end key itself belongs to the result, so {0, 0, 1} is the last one listed.
  EXPECT_EQ(keys_of(tree_->range_to_inclusive(K{0, 0, 1})), (std::vector<K>{{0, 0, 0, 0xFF}, {0, 0, 0, 0xFF, 5}, {0, 0, 1}}));
  EXPECT_EQ(keys_of(tree_->range_from(K{0xFF, 0xFF})), (std::vector<K>{{0xFF, 0xFF}, {0xFF, 0xFF, 0}}));
}

TEST_F(TreeOpsTest, ABatchKeepsTheLastWriteOfAKeyAndAppliesAsAWhole) {
  EXPECT_EQ(Batch().debug(), "Batch { writes: {} }");
  ASSERT_TRUE(tree_->insert(bytes("gone"), bytes("x")));
  ASSERT_TRUE(tree_->insert(bytes("kept"), bytes("x")));

  Batch batch;
  batch.insert(bytes("set-then-removed"), bytes("1"));
  batch.remove(bytes("set-then-removed"));
  batch.remove(bytes("removed-then-set"));
  batch.insert(bytes("removed-then-set"), bytes("2"));
  batch.insert(bytes("twice"), bytes("first"));
  batch.insert(bytes("twice"), IVec("second"));
  batch.remove(bytes("gone"));
  batch.remove(bytes("never-there"));
  batch.insert(bytes("kept"), bytes("x"));
  // Nine calls name six different keys. A removal keeps its place as a write without a value, even
  // for a key the tree never had, so it counts here and prints as None below.
  EXPECT_EQ(batch.writes.size(), 6u);
  Batch one;
  one.remove(bytes_of({7}));
  EXPECT_EQ(one.debug(), "Batch { writes: {[7]: None} }");

  ASSERT_TRUE(tree_->apply_batch(std::move(batch)));
  EXPECT_EQ(value_of("set-then-removed"), std::nullopt);
  EXPECT_EQ(value_of("removed-then-set"), "2");
  EXPECT_EQ(value_of("twice"), "second");
  EXPECT_EQ(value_of("gone"), std::nullopt);
  EXPECT_EQ(value_of("kept"), "x");
  // A batch without writes succeeds.
  EXPECT_TRUE(tree_->apply_batch(Batch()));
}

TEST_F(TreeOpsTest, ABatchOnAThreadHoldingAGuardIsRefusedInsteadOfWaitingOnItself) {
  // Held until the test ends. The batch would have to wait for this guard to go, which cannot
  // happen while its own thread is the one waiting, so the call has to return an error.
  const auto reading = concurrency_control::read();
  Batch batch;
  batch.insert(bytes("k"), bytes("v"));
  const auto applied = tree_->apply_batch(std::move(batch));
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().is<Error::ReportableBug>());
  // Reads nested inside a guard pass through.
  EXPECT_EQ(value_of("k"), std::nullopt);
}

TEST_F(TreeOpsTest, CompareAndSwapMatchesBytesAndHandsBackBothValuesOnAMismatch) {
  // Nothing as `expected` demands that the key is absent, and nothing as `proposed` removes it.
  // `value()` unwraps only the outer result, which carries failures of the tree; the inner one is
  // returned, and its error means the comparison did not match.
  const auto cas = [&](std::optional<std::string_view> expected, std::optional<std::string_view> proposed) {
    return tree_->compare_and_swap(bytes("k"), expected ? std::optional<Bytes>(bytes(*expected)) : std::nullopt,
                                   proposed ? std::optional<IVec>(IVec(*proposed)) : std::nullopt)
        .value();
  };
  EXPECT_TRUE(cas(std::nullopt, std::nullopt));  // absent stays absent
  EXPECT_TRUE(cas(std::nullopt, "first"));
  const auto lost = cas(std::nullopt, "second");
  ASSERT_FALSE(lost);
  EXPECT_EQ(text_of(lost.error().current), "first");
  EXPECT_EQ(text_of(lost.error().proposed), "second");

  // A match always writes, even the same bytes.
  const auto before = db_->context().pagecache().log().max_reserved_lsn();
  EXPECT_TRUE(cas("first", "first"));
  EXPECT_GT(db_->context().pagecache().log().max_reserved_lsn(), before);

  EXPECT_FALSE(cas("other", "x"));
  // A matching swap to nothing removes the key, which is why the next attempt expecting "first"
  // misses and reports no current value.
  EXPECT_TRUE(cas("first", std::nullopt));
  EXPECT_EQ(value_of("k"), std::nullopt);
  const auto absent = cas("first", "x");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().current, std::nullopt);
  // An empty expected value matches a stored empty value, never an absent key.
  EXPECT_FALSE(cas("", "x"));
  // The key is absent at this point, so this swap stores the empty value that the next line
  // matches.
  EXPECT_TRUE(cas(std::nullopt, ""));
  EXPECT_TRUE(cas("", "x"));
}

TEST_F(TreeOpsTest, RacingInsertsOfANewKeyHaveOneWinnerAndConcurrentUpdatesLoseNothing) {
  constexpr int kThreads = 8;
  std::atomic<int> winners{0};
  std::atomic<bool> start{false};
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed.
  std::vector<std::optional<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads spin until `start` is set, so that their swaps overlap; otherwise the first
    // could finish before the last is even created.
    threads.emplace_back([&, t] {
      while (!start.load()) std::this_thread::yield();
      const auto result = tree_->compare_and_swap(bytes("new"), std::nullopt, IVec(std::to_string(t))).value();
      if (result) {
        ++winners;
        seen[t] = std::to_string(t);
      } else {
        // A loser is handed the value that beat it. Nothing writes the key after the winner, so
        // this must equal what the tree holds at the end.
        seen[t] = text_of(result.error().current);
      }
    });
  }
  start = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  for (const auto& value : seen) EXPECT_EQ(value, value_of("new"));

  constexpr int kIncrements = 200;
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        // The function may run several times for one call when another thread writes in between,
        // so it works from `current` alone and changes nothing outside itself. An absent counter
        // starts at 0.
        ASSERT_TRUE(tree_->fetch_and_update(bytes("counter"), [](std::optional<Bytes> current) {
          std::uint64_t n = 0;
          if (current) std::memcpy(&n, current->data(), sizeof(n));
          ++n;
          return std::optional<IVec>(IVec(Bytes(reinterpret_cast<const std::uint8_t*>(&n), sizeof(n))));
        }));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t total = 0;
  std::memcpy(&total, tree_->get(bytes("counter")).value()->data(), sizeof(total));
  // 8 threads with 200 increments each make 1600; two updates built on the same old number would
  // leave the total lower.
  EXPECT_EQ(total, std::uint64_t{kThreads} * kIncrements);
}

// The swap after a read lands on the leaf the read found; a write in between sends it through the tree,
// where only a write of the key itself makes it miss.
TEST_F(TreeOpsTest, KeyRewriteSwapsWhatItReadUnlessTheKeyChangedInBetween) {
  struct Case {
    std::optional<std::string_view> stored;
    std::optional<std::string_view> between_key;  // written with "x" between the read and the swap
    bool lands;
  };
  // In order: the key is present and left alone, it is absent and left alone, another key "j" is
  // written in between, and "k" itself is written in between. Only the last one must miss.
  for (const Case& c : {Case{"a", std::nullopt, true}, Case{std::nullopt, std::nullopt, true},
                        Case{"a", "j", true}, Case{"a", "k", false}}) {
    // The case before left a value under "k", which would spoil the one that needs the key absent.
    ASSERT_TRUE(tree_->clear());
    if (c.stored) {
      ASSERT_TRUE(tree_->insert(bytes("k"), bytes(*c.stored)));
    }
    {
      KeyRewrite rewrite(*tree_, bytes("k"));
      const auto read = rewrite.read().value();
      EXPECT_EQ(text_of(read), c.stored);
      if (c.between_key) {
        ASSERT_TRUE(tree_->insert(bytes(*c.between_key), bytes("x")));
      }
      // The swap expects exactly what the read returned; if the read found nothing, the key must
      // still be absent.
      const auto swapped =
          rewrite.compare_and_swap(read ? std::optional<Bytes>(read->bytes()) : std::nullopt, IVec("b")).value();
      EXPECT_EQ(swapped.has_value(), c.lands);
      if (!swapped) {
        EXPECT_EQ(text_of(swapped.error().current), "x");
      }
    }
    // A missed swap changes nothing, so the "x" written in between remains.
    EXPECT_EQ(value_of("k"), c.lands ? "b" : "x");
    if (c.between_key) {
      EXPECT_EQ(value_of(*c.between_key), "x");
    }
  }
}

TEST_F(TreeOpsTest, KeyRewritesOfOneKeyLoseNoUpdateUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        // A miss means that the key changed after the read, so the number in hand is stale. Each
        // round therefore makes a new rewrite and reads again before adding one; repeating the
        // swap with the old `next` would drop the other thread's increment.
        for (bool landed = false; !landed;) {
          KeyRewrite rewrite(*tree_, bytes("counter"));
          const auto current = rewrite.read().value();
          std::uint64_t n = 0;
          if (current) std::memcpy(&n, current->data(), sizeof(n));
          ++n;
          const IVec next(Bytes(reinterpret_cast<const std::uint8_t*>(&n), sizeof(n)));
          landed = rewrite.compare_and_swap(current ? std::optional<Bytes>(current->bytes()) : std::nullopt, next)
                       .value()
                       .has_value();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t total = 0;
  std::memcpy(&total, tree_->get(bytes("counter")).value()->data(), sizeof(total));
  EXPECT_EQ(total, std::uint64_t{kThreads} * kIncrements);
}

TEST_F(TreeOpsTest, FetchAndUpdateSeesTheWriterThatGotInBetween) {
  ASSERT_TRUE(tree_->insert(bytes("k"), bytes("mine")));
  std::vector<std::optional<std::string>> calls;
  const auto previous = tree_->fetch_and_update(bytes("k"), [&](std::optional<Bytes> current) {
    calls.push_back(current ? std::optional<std::string>(std::string(current->begin(), current->end())) : std::nullopt);
    // Writes only during the first call. That spoils the first attempt and forces a second one,
    // while a write in every call would spoil each attempt in turn.
    if (calls.size() == 1) {
      EXPECT_TRUE(tree_->insert(bytes("k"), bytes("theirs")));
    }
    // Returning nothing asks for the key to be removed.
    return std::optional<IVec>();
  });
  EXPECT_EQ(calls, (std::vector<std::optional<std::string>>{"mine", "theirs"}));
  // The returned value is the one the successful attempt replaced, not the "mine" that the first
  // attempt read.
  EXPECT_EQ(text_of(previous.value()), "theirs");
  EXPECT_EQ(value_of("k"), std::nullopt);
}

TEST_F(TreeOpsTest, MoreAsynchronousFlushesThanPoolThreadsAllComplete) {
  constexpr int kThreads = 24;
  std::vector<std::thread> threads;
  std::atomic<int> durable{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // The threads never share a key: thread 3, for example, writes the keys for 300 to 304.
        ASSERT_TRUE(tree_->insert(bytes(testing::key_of(t * 100 + i)), bytes("value")));
        // Read after the insert and before the flush, so it covers this thread's own write. Other
        // threads may already have pushed it higher, which only makes the check below stricter.
        const auto reserved = db_->context().pagecache().log().max_reserved_lsn();
        const auto result = flushed(tree_->flush_async().wait());
        // A failed assertion in here leaves only this thread's lambda; its remaining rounds then
        // go uncounted, so the total at the end falls short too.
        ASSERT_TRUE(result) << result.error().display();
        if (db_->context().pagecache().log().stable_lsn() >= reserved) ++durable;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(durable.load(), kThreads * 5);
}

TEST(TreeBatchFailure, ABatchFailingPartWayLeavesNothingBeforeAndAfterReopening) {
  TempDir dir;
  // The test keeps its own reference, so it can switch the failures on after the database has
  // opened and written normally.
  auto file_system = std::make_shared<testing::FaultyFileSystem>();
  // Outlives the inner scope, because the same keys are checked again once the database has been
  // reopened.
  std::vector<std::string> keys;
  {
    auto db = test_config(dir.path()).file_system(file_system).open().value();
    auto tree = db.open_tree("t").value();
    for (int i = 0; i < 200; ++i) {
      keys.push_back(testing::key_of(i));
      ASSERT_TRUE(tree.insert(bytes(keys.back()), bytes("old")));
    }
    ASSERT_TRUE(tree.flush());
    // The leaf of the last key must be read back from the log, which now fails; the other leaves stay
    // cached, so the writes to them land first (in the batch's map order) and must be undone.
    {
      const ebr::Guard guard;
      const PageId last_leaf = TreeCore(tree).view_for_key(bytes(keys.back()), guard).value().pid;
      db.context().pagecache().page_out({last_leaf}, guard);
    }
    file_system->fail_reads_on(dir.path());
    Batch batch;
    for (const auto& key : keys) batch.insert(bytes(key), bytes("new"));
    const auto applied = tree.apply_batch(std::move(batch));
    ASSERT_FALSE(applied);
    // The failed read itself is reported as the cause, not a general error about the batch.
    EXPECT_TRUE(applied.error().is<Error::Io>()) << applied.error().display();
    // Stops at 150 because the keys at the end are on the leaf that still cannot be read. Finding
    // "old" here shows that the writes which had landed were taken back.
    for (int i = 0; i < 150; ++i) EXPECT_EQ(text(*tree.get(bytes(keys[i])).value()), "old");
    // Writes out the state after the undo, so anything left of the batch would show up after
    // reopening.
    ASSERT_TRUE(tree.flush());
  }
  // The inner scope has closed the first database. This one opens without the faulty file system,
  // so the last leaf can be read again and all 200 keys are checked.
  auto db = test_config(dir.path()).open().value();
  auto tree = db.open_tree("t").value();
  for (const auto& key : keys) EXPECT_EQ(text(*tree.get(bytes(key)).value()), "old") << key;
}

// A step whose leaf cannot be read yields its error once and ends the iterator: a count or a listing
// that steps on past errors returns instead of retrying the same failed read for ever.
TEST(TreeReadFailure, AFailedStepEndsTheIterator) {
  TempDir dir;
  auto file_system = std::make_shared<testing::FaultyFileSystem>();
  auto db = test_config(dir.path()).file_system(file_system).open().value();
  auto tree = db.open_tree("t").value();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(tree.insert(bytes(testing::key_of(i)), bytes("v")));
  ASSERT_TRUE(tree.flush());
  {
    const ebr::Guard guard;
    // Key 100 of 200 is in the middle, so both directions yield some entries before they reach the
    // unreadable leaf.
    const PageId middle = TreeCore(tree).view_for_key(bytes(testing::key_of(100)), guard).value().pid;
    db.context().pagecache().page_out({middle}, guard);
  }
  file_system->fail_reads_on(dir.path());
  for (const bool forward : {true, false}) {
    Iter entries = tree.iter();
    int read = 0;
    int failed = 0;
    // With 200 entries, 1000 steps are more than enough; the limit keeps the test finite if an
    // iterator returned the same error again and again.
    for (int step = 0; step < 1000; ++step) {
      auto item = forward ? entries.next() : entries.next_back();
      if (!item) break;
      // A present item holds either an entry or an error, and the condition picks the counter to
      // raise.
      ++(*item ? read : failed);
    }
    EXPECT_EQ(failed, 1) << forward;
    EXPECT_GT(read, 0) << forward;
    EXPECT_LT(read, 200) << forward;
    // The end holds for both directions: after failing backwards, the iterator yields nothing from
    // the front either, although entries there were never visited.
    EXPECT_FALSE(entries.next()) << forward;
  }
  // The count also returns despite the failed read, and comes out below the number stored.
  EXPECT_LT(tree.len(), 200u);
}

}  // namespace
}  // namespace vask
