/*
 * Checks the keyword index through its public calls: batches of texts go in under a store and a
 * keyspace name, and searches give back keys, best match first. The parameterised fixture runs its
 * tests once with the index in memory and once on disk, so both kinds must answer alike except
 * where a test compares against persistent(). A second fixture covers what only exists on disk:
 * the writer lock, a half-made directory and the removal of a keyspace. The tests that write each
 * use a directory of their own, and a restart is played by destroying one index object and
 * building another on the same path.
 */
#include "src/semantic/keyword_index/keyword_index.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/support/test_files.hpp"

namespace kestrova::semantic::keyword_index {
namespace {

// Keys as 64-bit numbers, which the test framework can print.
std::vector<std::uint64_t> keys_of(const std::vector<KeywordHit>& hits) {
  // The cast keeps the low 64 bits, which loses nothing for the small keys used here. The order of
  // the hits is kept, so comparing with a list also checks the ranking.
  std::vector<std::uint64_t> keys;
  for (const auto& hit : hits) keys.push_back(static_cast<std::uint64_t>(hit.first));
  return keys;
}

// The parameter is the persistent flag handed to the calls: true for an index on disk, false for
// one in memory.
class KeywordIndexTest : public testing::TestDirectoryFixture, public ::testing::WithParamInterface<bool> {
 protected:
  KeywordIndexTest() : TestDirectoryFixture("kestrova_keywords_") {}

  // Only a path, not created here. The index replaces its last part to find its own root, so its
  // directories lie beside the log and not in it.
  std::filesystem::path wal() const { return dir_ / ".kestrova" / "data" / "__embed_wal__"; }
  bool persistent() const { return GetParam(); }

  // A failed search is recorded as a test failure and then returned as no hits, so a test that
  // expects an empty result cannot pass on an error. A null candidate set means no restriction,
  // unlike an empty one.
  std::vector<std::uint64_t> search(KeywordIndex& index, std::string_view query, std::size_t limit = 10,
                          const KeySet* candidates = nullptr) {
    auto hits = index.search("s", "k", persistent(), query, limit, candidates);
    EXPECT_TRUE(hits) << hits.error();
    return hits ? keys_of(*hits) : std::vector<std::uint64_t>{};
  }
};

TEST(KeywordIndexLocationTest, DirectoriesAreTheDigestOfBothNamesApartFromTheLog) {
  const KeywordIndex index("/base/.kestrova/data/__embed_wal__");
  EXPECT_EQ(index.root(), std::filesystem::path("/base/.kestrova/data/__keyword_indexes__"));
  // Both pairs of names read abc when simply joined, yet they must get different directories: the
  // digest has to depend on where the first name ends.
  EXPECT_EQ(index.directory("ab", "c"), index.root() / "6c032e631d39a14d85aff7e319546af701e26c97b57ca95fbfe9c6ba855f67bf");
  EXPECT_EQ(index.directory("a", "bc"), index.root() / "40bb547d936bbd31318ee37ac8799e7ecbb22eda2651f65e3214bffb8ce97bb4");
  // A slash at the end does not count as an empty last part, and a bare relative name gets its
  // root in the current directory.
  EXPECT_EQ(KeywordIndex("/base/__embed_wal__/").root(), std::filesystem::path("/base/__keyword_indexes__"));
  EXPECT_EQ(KeywordIndex("__embed_wal__").root(), std::filesystem::path("./__keyword_indexes__"));
}

TEST_P(KeywordIndexTest, RanksByBm25AndMatchesAnyWordByDefault) {
  KeywordIndex index(wal());
  const std::vector<KeywordItem> items{
      {1, "the quick brown fox jumps over the lazy dog"},
      {2, "fox fox fox"},
      {3, "a lazy afternoon with no animals at all in it"},
      {4, "completely unrelated words"},
  };
  ASSERT_TRUE(index.upsert_batch("s", "k", persistent(), items));
  // Text 2 comes first: it has the word three times and is shorter than text 1.
  EXPECT_EQ(search(index, "fox"), (std::vector<std::uint64_t>{2, 1}));
  const auto either = search(index, "fox afternoon");
  // Texts 1 and 2 match by one word and text 3 by the other; requiring both words would find none.
  EXPECT_EQ(either.size(), 3U);
  EXPECT_EQ(search(index, "fox", 1), (std::vector<std::uint64_t>{2}));
  // The key itself can be searched as a term: the text of item 4 contains neither key nor 4.
  EXPECT_EQ(search(index, "key:4"), (std::vector<std::uint64_t>{4}));
  EXPECT_TRUE(search(index, "zebra").empty());
}

TEST_P(KeywordIndexTest, AKeyHasOneDocumentWithItsLastText) {
  KeywordIndex index(wal());
  // The same key twice in one batch: the items count in order, so banana replaces apple rather
  // than adding a second document.
  const std::vector<KeywordItem> batch{{7, "apple"}, {7, "banana"}};
  ASSERT_TRUE(index.upsert_batch("s", "k", persistent(), batch));
  EXPECT_TRUE(search(index, "apple").empty());
  EXPECT_EQ(search(index, "banana"), (std::vector<std::uint64_t>{7}));
  const std::vector<KeywordItem> later{{7, "cherry banana"}};
  ASSERT_TRUE(index.upsert_batch("s", "k", persistent(), later));
  EXPECT_EQ(search(index, "banana cherry"), (std::vector<std::uint64_t>{7}));

  const std::vector<Key> removals{7, 8};  // 8 has no document: no error
  ASSERT_TRUE(index.remove_batch("s", "k", persistent(), removals));
  EXPECT_TRUE(search(index, "banana").empty());
  // Empty batches succeed and change nothing.
  EXPECT_TRUE(index.upsert_batch("s", "k", persistent(), {}));
  EXPECT_TRUE(index.remove_batch("s", "k", persistent(), {}));
}

// An operator without its operand cannot be parsed, so the query falls back to plain words. That
// still finds apples in the first text, while NOT, taken as a word, is in neither.
TEST_P(KeywordIndexTest, AQueryTheParserRejectsSearchesItsWords) {
  KeywordIndex index(wal());
  const std::vector<KeywordItem> items{{1, "red apples"}, {2, "green pears"}};
  ASSERT_TRUE(index.upsert_batch("s", "k", persistent(), items));
  EXPECT_EQ(search(index, "apples AND"), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(search(index, "NOT"), (std::vector<std::uint64_t>{}));
}

TEST_P(KeywordIndexTest, CandidatesLimitTheHitsToTheirBest) {
  KeywordIndex index(wal());
  std::vector<KeywordItem> items;
  // Keys 1 to 40 hold the word four times in four words, 41 to 50 once in five, so every key of
  // the first group scores above every key of the second.
  for (Key key = 1; key <= 50; ++key) items.emplace_back(key, key <= 40 ? "word word word word" : "word and more filler text");
  ASSERT_TRUE(index.upsert_batch("s", "k", persistent(), items));
  // One strong candidate and three weak ones. Cutting to the best two first and filtering
  // afterwards could lose them all, since 40 documents score at least as well as key 3. Which of
  // the three equal ones comes second is left open.
  const KeySet candidates{45, 47, 49, 3};
  const auto hits = search(index, "word", 2, &candidates);
  ASSERT_EQ(hits.size(), 2U);
  EXPECT_EQ(hits.front(), 3U);  // the best-scoring candidate
  EXPECT_TRUE(candidates.contains(Key{hits.back()}));
  const KeySet none;
  EXPECT_TRUE(search(index, "word", 5, &none).empty());
}

TEST_P(KeywordIndexTest, NeverWrittenIndexIsEmptyAndNeedsBackfill) {
  KeywordIndex index(wal());
  // Removals from an index that was never made leave nothing behind.
  const std::vector<Key> removals{1};
  ASSERT_TRUE(index.remove_batch("s", "k", persistent(), removals));
  EXPECT_FALSE(std::filesystem::exists(index.directory("s", "k")));
  EXPECT_TRUE(search(index, "anything").empty());
  // Unlike a removal, a search on a persistent index creates its directory. The next check shows
  // that this alone does not count as filled: only the written batch ends the need for a backfill.
  EXPECT_EQ(std::filesystem::exists(index.directory("s", "k")), persistent());
  EXPECT_TRUE(index.needs_backfill("s", "k", persistent()));
  const std::vector<KeywordItem> items{{1, "text"}};
  ASSERT_TRUE(index.upsert_batch("s", "k", persistent(), items));
  EXPECT_FALSE(index.needs_backfill("s", "k", persistent()));
}

TEST_P(KeywordIndexTest, OnlyPersistentIndexesSurviveARestart) {
  {
    KeywordIndex index(wal());
    const std::vector<KeywordItem> items{{5, "durable words"}};
    ASSERT_TRUE(index.upsert_batch("s", "k", persistent(), items));
  }
  // The first object is gone by now, which matters on disk: while it lived it would hold the
  // writer lock of the directory.
  KeywordIndex restarted(wal());
  EXPECT_EQ(restarted.needs_backfill("s", "k", persistent()), !persistent());
  EXPECT_EQ(search(restarted, "durable").size(), persistent() ? 1U : 0U);
}

TEST_P(KeywordIndexTest, SearchesSeeWholeBatchesWhileWritesGoOn) {
  KeywordIndex index(wal());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // The limit lies above the 300 documents written in the end, so it never cuts a result and
        // a count that is not a multiple of ten can only come from a batch seen in part.
        auto hits = index.search("s", "k", persistent(), "alpha beta", 1000);
        // Each batch writes ten documents: a view between batches holds a multiple of ten.
        if (!hits || hits->size() % 10 != 0) {
          ++failures;
          ADD_FAILURE() << (hits ? std::to_string(hits->size()) : hits.error());
        }
      }
    });
  }
  // Batches use separate key ranges, 0 to 9, then 10 to 19, up to 299, so each adds ten documents
  // and replaces none. Half hold alpha and half beta, and the query matches both.
  for (Key batch = 0; batch < 30; ++batch) {
    std::vector<KeywordItem> items;
    for (Key i = 0; i < 10; ++i) items.emplace_back(batch * 10 + i, i % 2 ? "alpha" : "beta");
    ASSERT_TRUE(index.upsert_batch("s", "k", persistent(), items));
  }
  // Set only after the last batch, so the readers keep searching during the writes; the final
  // count is taken once they have joined.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(search(index, "alpha beta", 1000).size(), 300U);
}

// Gives the two runs readable names in place of numbers.
INSTANTIATE_TEST_SUITE_P(Storage, KeywordIndexTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Persistent" : "InMemory"; });

class KeywordIndexDiskTest : public testing::TestDirectoryFixture {
 protected:
  KeywordIndexDiskTest() : TestDirectoryFixture("kestrova_keywords_disk_") {}
  std::filesystem::path wal() const { return dir_ / "__embed_wal__"; }
};

// The first index stays alive through the whole test and keeps its lock, so the second cannot open
// the same directory and says so in its error.
TEST_F(KeywordIndexDiskTest, OneWriterPerDirectory) {
  KeywordIndex first(wal());
  ASSERT_TRUE(first.get_or_create("s", "k", true));
  KeywordIndex second(wal());
  auto locked = second.get_or_create("s", "k", true);
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().find("lock"), std::string::npos) << locked.error();
  EXPECT_TRUE(second.needs_backfill("s", "k", true));  // an index it cannot open counts as empty
}

TEST_F(KeywordIndexDiskTest, ADirectoryWhoseCreationWasCutShortIsMadeAnew) {
  // A kill between Xapian creating its tables and writing its first revision leaves tables without the
  // revision file; Xapian itself refuses to open such a directory.
  {
    KeywordIndex index(wal());
    const std::vector<KeywordItem> items{{1, "first words"}};
    ASSERT_TRUE(index.upsert_batch("s", "k", true, items));
  }
  KeywordIndex restarted(wal());
  // Building the index object opens nothing yet, so the file can be taken away before the first
  // call looks at the directory.
  std::filesystem::remove(restarted.directory("s", "k") / "iamglass");
  EXPECT_TRUE(restarted.needs_backfill("s", "k", true));
  const std::vector<KeywordItem> items{{2, "second words"}};
  ASSERT_TRUE(restarted.upsert_batch("s", "k", true, items));
  // Both texts contain this word, so finding key 2 alone shows that the old contents were dropped
  // and not mended.
  auto hits = restarted.search("s", "k", true, "words", 5);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(keys_of(*hits), std::vector<std::uint64_t>{2});
}

// After the removal the keyspace behaves like one never written: it asks for a backfill, and a
// search succeeds with no hits.
TEST_F(KeywordIndexDiskTest, RemovingAKeyspaceDeletesItsDirectoryQuietly) {
  KeywordIndex index(wal());
  const std::vector<KeywordItem> items{{1, "gone soon"}};
  ASSERT_TRUE(index.upsert_batch("s", "k", true, items));
  index.remove_keyspace("s", "k", true);
  EXPECT_FALSE(std::filesystem::exists(index.directory("s", "k")));
  index.remove_keyspace("s", "k", true);  // already gone: no error
  EXPECT_TRUE(index.needs_backfill("s", "k", true));
  auto hits = index.search("s", "k", true, "gone", 5);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
}

}  // namespace
}  // namespace kestrova::semantic::keyword_index
