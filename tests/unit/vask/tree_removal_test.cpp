/*
 * Tests what becomes of a tree's pages, name and open handles when it is cleared or dropped, and
 * what the debug listings print. Each test gets a fresh database in its own temporary directory.
 * Page ids are collected by walking the live tree before the drop, then compared with the page
 * cache's free list and high-water mark afterwards. One test drops the tree while four threads are
 * still inserting into it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "vask/db.hpp"
#include "vask/iter.hpp"
#include "vask/tree_core.hpp"
#include "tests/unit/vask/support/support.hpp"
#include "tests/unit/vask/support/trees.hpp"

namespace vask {
namespace {

using testing::bytes;
using testing::check_structure;
using testing::key_of;
using testing::TempDir;
using testing::test_config;
using testing::text;

class TreeRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.emplace(test_config(dir_.path()).open().value()); }
  void TearDown() override { db_.reset(); }

  pagecache::PageCache& pagecache() { return db_->context().pagecache(); }

  void fill(const Tree& tree, std::uint64_t count) {
    for (std::uint64_t n = 0; n < count; ++n) ASSERT_TRUE(tree.insert(bytes(key_of(n)), bytes("value")));
  }

  // Every page of the tree, level by level.
  std::set<PageId> pages_of(const Tree& tree) {
    std::set<PageId> pages;
    const ebr::Guard guard;
    std::optional<PageId> level = tree.inner().root.load();
    while (level) {
      std::optional<PageId> cursor = level;
      // Emptied so that only the leftmost page of this level picks the next one. A leaf level
      // leaves it empty, which ends the outer loop.
      level.reset();
      while (cursor) {
        const auto view = TreeCore(tree).view_for_pid(*cursor, guard).value().value();
        pages.insert(*cursor);
        if (!level && view->is_index()) level = view->data.index().pointers.front();
        cursor = view->next;
      }
    }
    return pages;
  }

  TempDir dir_;
  std::optional<Db> db_;
};

TEST_F(TreeRemovalTest, ClearEmptiesATreeThatStaysUsable) {
  auto tree = db_->open_tree("t").value();
  ASSERT_TRUE(tree.clear());
  fill(tree, 300);
  ASSERT_TRUE(tree.clear());
  EXPECT_TRUE(tree.is_empty());
  EXPECT_EQ(check_structure(tree).entries.size(), 0u);
  ASSERT_TRUE(tree.insert(bytes("again"), bytes("v")));
  EXPECT_EQ(tree.len(), 1u);
}

TEST_F(TreeRemovalTest, DroppingATreeRemovesItsNameAndFreesEveryPageForReuse) {
  const auto dropped_default = db_->drop_tree(kDefaultTreeName);
  ASSERT_FALSE(dropped_default);
  EXPECT_EQ(dropped_default.error().display(), "Unsupported: cannot remove the core structures");
  EXPECT_FALSE(db_->drop_tree("missing").value());

  auto tree = db_->open_tree("t").value();
  // Ascending inserts leave about 13 entries per leaf, so 5000 keys make roughly 385 leaves, more
  // than one index page holds before it splits at 257 children.
  fill(tree, 5000);  // three levels
  ASSERT_GE(check_structure(tree).levels, 3u);
  const std::set<PageId> pages = pages_of(tree);

  EXPECT_TRUE(db_->drop_tree("t").value());
  // A handle opened before the drop must report the loss, not read pages that may be reused.
  const auto lookup = tree.get(bytes(key_of(1)));
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().is<Error::CollectionNotFound>());
  EXPECT_FALSE(db_->drop_tree("t").value());
  for (const IVec& name : db_->tree_names()) EXPECT_NE(text(name), "t");

  ebr::barrier();
  const auto free_list = pagecache().free_list();
  for (const PageId pid : pages) EXPECT_TRUE(std::find(free_list.begin(), free_list.end(), pid) != free_list.end()) << pid;

  // Taken after the drop, so an unchanged mark proves that both new trees were built from freed
  // pages alone.
  const PageId high_water = pagecache().high_water_mark();
  auto reopened = db_->open_tree("t").value();
  EXPECT_TRUE(reopened.is_empty());
  auto other = db_->open_tree("other").value();
  fill(other, 200);
  EXPECT_EQ(pagecache().high_water_mark(), high_water);
}

TEST_F(TreeRemovalTest, ADropRacingRootHoistingInsertsReturns) {
  for (int round = 0; round < 5; ++round) {
    auto tree = db_->open_tree("racing").value();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (std::uint64_t n = 0; n < 20000 && !stop.load(); ++n) {
          // Keys are disjoint but interleaved: thread 2 writes 2, 6, 10. The tree therefore grows
          // at its right end and the root keeps filling while the drop runs.
          if (!tree.insert(bytes(key_of(n * 4 + t)), bytes("v"))) return;  // dropped under us
        }
      });
    }
    // Waits of 20 to 60 ms let the drop land at different stages of growth.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 10));
    // An ASSERT returning here would destroy joinable threads and terminate the process.
    EXPECT_TRUE(db_->drop_tree("racing").value());
    stop = true;
    for (auto& writer : writers) writer.join();
    EXPECT_FALSE(tree.insert(bytes("late"), bytes("v")));
  }
}

TEST_F(TreeRemovalTest, ListingsNameEveryLevelAndPage) {
  auto tree = db_->open_tree("t").value();
  const PageId root = tree.inner().root.load();
  const std::string listing = tree.debug();
  const std::string head = "Tree: \n\t" + pagecache().debug() + "\tlevel 0:\n\t\t" + std::to_string(root) + ": Node {";
  EXPECT_EQ(listing.substr(0, head.size()), head) << listing;
  EXPECT_NE(listing.find("\n\tlevel 1:\n\t\t"), std::string::npos) << listing;
  // A new tree is an index root over one empty leaf, so levels 0 and 1 are all there is.
  EXPECT_EQ(listing.find("level 2"), std::string::npos) << listing;

  const std::string db_listing = db_->debug();
  EXPECT_EQ(db_listing.substr(0, 5), "Db {\n");
  EXPECT_NE(db_listing.find("    Tree: \"t\" contents: Tree: \n\t"), std::string::npos) << db_listing;
  EXPECT_NE(db_listing.find("    Tree: \"__vask__default\" contents: "), std::string::npos);
  EXPECT_EQ(db_listing.back(), '}');
}

}  // namespace
}  // namespace vask
