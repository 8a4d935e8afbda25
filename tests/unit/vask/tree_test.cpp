#include "vask/tree_core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "vask/db.hpp"
#include "tests/unit/vask/support/support.hpp"
#include "tests/unit/vask/support/trees.hpp"

namespace vask {
namespace {

using testing::bytes;
using testing::check_structure;
using testing::get;
using testing::key_of;
using testing::put;
using testing::TempDir;
using testing::test_config;
using testing::text;

class TreeTest : public testing::OpenTreeTest {
 protected:
  pagecache::PageCache& pagecache() { return db_->context().pagecache(); }

  std::optional<View> view(PageId pid) {
    const ebr::Guard guard;
    return TreeCore(*tree_).view_for_pid(pid, guard).value();
  }

  PageId leaf_of(std::string_view key) {
    const ebr::Guard guard;
    return TreeCore(*tree_).view_for_key(bytes(key), guard).value().pid;
  }

  bool is_free(PageId pid) {
    const ebr::Guard guard;
    auto page = pagecache().peek(pid, guard);
    return page && (*page)->is_gone();
  }

  void fill(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t n = from; n < to; ++n) ASSERT_TRUE(put(*tree_, key_of(n), "value"));
  }
};

TEST_F(TreeTest, ANewTreeIsOneEmptyLeafUnderAnIndexRoot) {
  const PageId root = tree_->inner().root.load();
  const PageId leaf = leaf_of("anything");
  EXPECT_EQ(view(root).value()->data.index().pointers, std::vector<PageId>{leaf});
  EXPECT_EQ(get(*tree_, "anything").value(), std::nullopt);
  // The empty leaf is its parent's first child: walks never merge it.
  EXPECT_EQ(leaf_of("x"), leaf);
  EXPECT_EQ(view(leaf).value()->len(), 0u);
}

TEST_F(TreeTest, WritesReturnThePreviousValueAndEqualWritesLogNothing) {
  EXPECT_EQ(put(*tree_, "a", "1").value(), std::nullopt);
  EXPECT_EQ(text(*put(*tree_, "a", "2").value()), "1");
  const auto before = pagecache().log().max_reserved_lsn();
  EXPECT_EQ(text(*put(*tree_, "a", "2").value()), "2");
  EXPECT_EQ(put(*tree_, "absent", std::nullopt).value(), std::nullopt);
  EXPECT_EQ(pagecache().log().max_reserved_lsn(), before);
  EXPECT_EQ(text(*put(*tree_, "a", std::nullopt).value()), "2");
  EXPECT_EQ(get(*tree_, "a").value(), std::nullopt);
}

TEST_F(TreeTest, ALeafOf17SplitsOnTheNextWalkThatReachesIt) {
  const PageId leaf = leaf_of(key_of(0));
  fill(0, 17);
  // The write that made 17 entries does not split; the next walk does, and restarts.
  ASSERT_EQ(view(leaf).value()->len(), 17u);
  EXPECT_EQ(get(*tree_, key_of(3)).value(), "value");
  const View left = view(leaf).value();
  ASSERT_TRUE(left->next);
  const View right = view(*left->next).value();
  EXPECT_EQ(left->len(), 9u);
  EXPECT_EQ(right->len(), 8u);
  // The split point is the shortest prefix separating the halves; a key equal to it belongs right.
  EXPECT_EQ(text(left->hi), key_of(9));
  EXPECT_EQ(leaf_of(key_of(9)), right.pid);
  EXPECT_EQ(leaf_of(key_of(8)), leaf);
  // The splitting walk also gave the parent its entry, as a delta on the parent's page, not a new copy.
  const View root = view(tree_->inner().root.load()).value();
  EXPECT_EQ(root->data.index().pointers, (std::vector<PageId>{leaf, right.pid}));
  EXPECT_EQ(root.node_view.view->cache_infos.size(), 2u);
  EXPECT_EQ(check_structure(*tree_).entries.size(), 17u);
}

TEST_F(TreeTest, AWalkBeyondTheEndOfAFullLastLeafLeavesTheLeafNearlyFull) {
  const PageId leaf = leaf_of(key_of(0));
  fill(0, 18);
  // The write of key 17 found the leaf full: it keeps all but the 4 entries a leaf needs to stand alone.
  const View left = view(leaf).value();
  ASSERT_TRUE(left->next);
  const View right = view(*left->next).value();
  EXPECT_EQ(left->len(), 13u);
  EXPECT_EQ(right->len(), 5u);
  EXPECT_EQ(text(left->hi), key_of(13));
  EXPECT_EQ(leaf_of(key_of(12)), leaf);
  EXPECT_EQ(leaf_of(key_of(13)), right.pid);
  // The next ascending writes fill the right leaf up to the same size.
  fill(18, 30);
  ASSERT_EQ(view(right.pid).value()->len(), 17u);
  // A key inside a full leaf splits it evenly, as any other walk does: 9 entries and the new one stay.
  ASSERT_TRUE(put(*tree_, key_of(20) + "x", "value"));
  EXPECT_EQ(view(right.pid).value()->len(), 10u);

  // A leaf that is not the last one splits evenly even for a key beyond its last entry.
  for (const char* suffix : {"a", "b", "c", "d"}) ASSERT_TRUE(put(*tree_, key_of(12) + suffix, "value"));
  ASSERT_EQ(view(leaf).value()->len(), 17u);
  ASSERT_TRUE(put(*tree_, key_of(12) + "e", "value"));
  EXPECT_EQ(view(leaf).value()->len(), 9u);
  EXPECT_EQ(check_structure(*tree_).entries.size(), 36u);
}

TEST_F(TreeTest, AFullIndexRootIsSplitUnderANewlyHoistedRoot) {
  const PageId old_root = tree_->inner().root.load();
  std::uint64_t n = 0;
  while (tree_->inner().root.load() == old_root && n < 20000) {
    ASSERT_TRUE(put(*tree_, key_of(n++), "v"));
  }
  const PageId new_root = tree_->inner().root.load();
  ASSERT_NE(new_root, old_root);
  const ebr::Guard guard;
  EXPECT_EQ(pagecache().meta_pid_for_name(bytes("t"), guard).value(), new_root);
  const View hoisted = view(new_root).value();
  ASSERT_EQ(hoisted->data.index().pointers.size(), 2u);
  // The old root's page keeps the left half.
  EXPECT_EQ(hoisted->data.index().pointers[0], old_root);
  const View left = view(old_root).value();
  // Ascending writes split it near its end, as they split its leaves: 257 children less the 64 an index
  // page needs.
  EXPECT_EQ(left->len(), 193u);
  EXPECT_TRUE(left->lo.empty());
  EXPECT_EQ(left->hi, hoisted->data.index().keys[1]);
  const auto shape = check_structure(*tree_);
  EXPECT_EQ(shape.levels, 3u);
  EXPECT_EQ(shape.entries.size(), n);
}

TEST_F(TreeTest, ASmallLeafMergesIntoItsLeftSiblingButAFirstChildNeverDoes) {
  fill(0, 17);
  ASSERT_TRUE(get(*tree_, key_of(0)));  // splits: 9 left, 8 right
  const PageId left = leaf_of(key_of(0));
  const PageId right = leaf_of(key_of(16));
  ASSERT_NE(left, right);
  for (std::uint64_t n = 9; n < 14; ++n) ASSERT_TRUE(put(*tree_, key_of(n), std::nullopt));
  ASSERT_EQ(view(right).value()->len(), 3u);
  // The next walk reaching the 3-entry leaf through the parent's second pointer merges it.
  EXPECT_EQ(get(*tree_, key_of(15)).value(), "value");
  const View merged = view(left).value();
  EXPECT_EQ(merged->len(), 12u);
  EXPECT_TRUE(merged->hi.empty());
  EXPECT_FALSE(merged->next);
  EXPECT_EQ(view(tree_->inner().root.load()).value()->data.index().pointers, std::vector<PageId>{left});
  EXPECT_TRUE(is_free(right));
  EXPECT_EQ(leaf_of(key_of(16)), left);

  // Emptying the first leaf merges nothing.
  for (std::uint64_t n = 0; n < 17; ++n) ASSERT_TRUE(put(*tree_, key_of(n), std::nullopt));
  EXPECT_EQ(get(*tree_, key_of(1)).value(), std::nullopt);
  EXPECT_EQ(leaf_of(key_of(1)), left);
  EXPECT_TRUE(check_structure(*tree_).entries.empty());
}

TEST_F(TreeTest, ConcurrentHelpersFinishOneMergeAndFreeTheChildOnce) {
  fill(0, 17);
  ASSERT_TRUE(get(*tree_, key_of(0)));
  const PageId right = leaf_of(key_of(16));
  const PageId root = tree_->inner().root.load();
  {
    const ebr::Guard guard;
    // Announce the merge on the parent as a walk would, then let several threads run it.
    auto parent = pagecache().get(root, guard).value().value();
    auto linked = pagecache().link(root, parent.view, Link{Link::ParentMergeIntention{right}}, guard).value();
    ASSERT_TRUE(linked.ok());
    const View announced{pagecache::NodeView{linked.view()}, root, linked.view()->log_size()};
    std::vector<std::thread> helpers;
    std::atomic<int> succeeded{0};
    for (int t = 0; t < 4; ++t) {
      helpers.emplace_back([&] {
        const ebr::Guard helper_guard;
        if (TreeCore(*tree_).merge_node(announced, right, helper_guard)) succeeded.fetch_add(1);
      });
    }
    for (auto& helper : helpers) helper.join();
    EXPECT_EQ(succeeded.load(), 4);
  }
  ebr::barrier();
  const auto free_ids = pagecache().free_list();
  EXPECT_EQ(std::count(free_ids.begin(), free_ids.end(), right), 1);
  const auto shape = check_structure(*tree_);
  EXPECT_EQ(shape.entries.size(), 17u);
  EXPECT_EQ(shape.leaves, 1u);
}

TEST_F(TreeTest, AHoistThatLosesFreesItsPageAndAHoistOnADroppedTreeStopsWaiting) {
  const PageId root = tree_->inner().root.load();
  const PageId leaf = leaf_of("a");
  const ebr::Guard guard;
  // The catalog holds another root than `from`: this hoist lost to another thread.
  EXPECT_FALSE(TreeCore(*tree_).root_hoist(root + 1000, leaf, IVec(std::string_view("m")), guard).value());
  const PageId lost_page = pagecache().high_water_mark() - 1;
  EXPECT_TRUE(is_free(lost_page));
  EXPECT_EQ(tree_->inner().root.load(), root);

  // The tree was removed between the hoist's catalog swap and its in-memory one.
  tree_->inner().root.store(kDroppedTreeRoot);
  EXPECT_FALSE(TreeCore(*tree_).root_hoist(root, leaf, IVec(std::string_view("m")), guard).value());
  EXPECT_EQ(tree_->inner().root.load(), kDroppedTreeRoot);
  EXPECT_TRUE(is_free(pagecache().meta_pid_for_name(bytes("t"), guard).value()));
  const auto lookup = TreeCore(*tree_).get_inner(bytes("a"), guard);
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().display(), "Collection [116] does not exist");
}

TEST(TreeStress, ConcurrentInsertsAndRemovalsKeepTheShapeAndTheContents) {
  TempDir dir;
  auto db = test_config(dir.path()).segment_size(64 * 1024).cache_capacity(64 * 1024).open().value();
  auto tree = db.open_tree("stress").value();
  constexpr int kThreads = 8;
  constexpr std::uint64_t kKeysPerThread = 240;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::map<std::string, std::string>> models(kThreads);
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> operations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(1234 + t);
      auto& model = models[t];
      // Keys interleave across threads, so every leaf is shared; each round fills, then thins out, so
      // leaves keep splitting and merging.
      for (int round = 0; round < 6 && !failed && std::chrono::steady_clock::now() < deadline; ++round) {
        for (int step = 0; step < 500 && !failed; ++step) {
          const std::string key = key_of((random() % kKeysPerThread) * kThreads + t);
          const bool remove = round % 2 == 1 ? random() % 10 < 9 : random() % 10 < 2;
          const std::string value = "v" + std::to_string(random() % 1000);
          auto previous = put(tree, key, remove ? std::nullopt : std::optional<std::string_view>(value));
          if (!previous) {
            failed = true;
            break;
          }
          const auto modelled = model.find(key);
          const std::optional<std::string> expected =
              modelled == model.end() ? std::nullopt : std::optional<std::string>(modelled->second);
          if ((*previous ? std::optional<std::string>(text(**previous)) : std::nullopt) != expected) failed = true;
          if (remove) {
            model.erase(key);
          } else {
            model[key] = value;
          }
          operations.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(failed);
  EXPECT_GT(operations.load(), 1000u);

  std::map<std::string, std::string> expected;
  for (const auto& model : models) expected.insert(model.begin(), model.end());
  const auto shape = check_structure(tree);
  EXPECT_EQ(shape.entries, expected);
  for (const auto& [key, value] : expected) EXPECT_EQ(get(tree, key).value(), value);
  // Leaves merged away on the way: their pages came back to the free list.
  ebr::barrier();
  EXPECT_FALSE(db.context().pagecache().free_list().empty());
}

}  // namespace
}  // namespace vask
