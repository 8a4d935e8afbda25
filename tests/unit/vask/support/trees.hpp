// Helpers of the engine's tree tests: opening a database in a test directory, a fixture with one open
// tree, single-key writes that repeat on conflict (as the tree's public writes do), readable keys, and
// `check_structure`, which walks every level of a quiescent tree and checks the B-link shape while
// collecting the leaf entries.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vask/config.hpp"
#include "vask/context.hpp"
#include "vask/db.hpp"
#include "vask/ebr.hpp"
#include "vask/prefix.hpp"
#include "vask/tree_core.hpp"
#include "tests/unit/vask/support/support.hpp"

namespace vask::testing {

inline Bytes bytes(std::string_view text) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Zero-padded decimal keys sort numerically.
inline std::string key_of(std::uint64_t n) {
  char buffer[24];
  std::snprintf(buffer, sizeof(buffer), "k%08llu", static_cast<unsigned long long>(n));
  return buffer;
}

// Settings for a test database: no flusher unless asked for.
inline Config test_config(const std::filesystem::path& path) { return Config().path(path).flush_every_ms(std::nullopt); }

// A database in a fresh test directory with the tree "t" open, closed again after each test.
class OpenTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(test_config(dir_.path()).open().value());
    tree_.emplace(db_->open_tree("t").value());
  }
  void TearDown() override {
    tree_.reset();
    db_.reset();
  }

  TempDir dir_;
  std::optional<Db> db_;
  std::optional<Tree> tree_;
};

// Stores (or, without a value, removes) a key, repeating while the write conflicts. Returns the previous
// value.
inline Result<std::optional<IVec>> put(const Tree& tree, std::string_view key, std::optional<std::string_view> value) {
  while (true) {
    const ebr::Guard guard;
    auto outcome = TreeCore(tree).insert_inner(bytes(key), value ? std::optional<IVec>(IVec(*value)) : std::nullopt, guard);
    if (!outcome) return make_unexpected(outcome.error());
    if (*outcome) return **outcome;
  }
}

inline Result<std::optional<std::string>> get(const Tree& tree, std::string_view key) {
  const ebr::Guard guard;
  auto value = TreeCore(tree).get_inner(bytes(key), guard);
  if (!value) return make_unexpected(value.error());
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(text(**value));
}

struct TreeShape {
  std::map<std::string, std::string> entries;
  std::size_t levels = 0;
  std::size_t leaves = 0;
};

// Checks every level of a tree no thread is changing: each level is one chain of `next` links from its
// leftmost page covering the whole key space (first lo empty, each hi the next page's lo, last hi empty),
// every page passes the node invariants, and leaf keys ascend across the level within each page's
// [lo, hi). Returns the entries and the shape.
inline TreeShape check_structure(const Tree& tree) {
  TreeShape shape;
  const ebr::Guard guard;
  PageId level_first = tree.inner().root.load();
  while (true) {
    ++shape.levels;
    std::optional<PageId> cursor = level_first;
    std::optional<IVec> expected_lo = IVec();
    std::optional<std::string> last_key;
    std::optional<PageId> first_child;
    bool leaf_level = false;
    while (cursor) {
      auto viewed = TreeCore(tree).view_for_pid(*cursor, guard);
      EXPECT_TRUE(viewed && *viewed) << "page " << *cursor << " of the chain is unreadable";
      if (!viewed || !*viewed) return shape;
      const Node& node = ***viewed;
      EXPECT_FALSE(node.check_invariants()) << node.debug();
      EXPECT_FALSE(node.merging || node.merging_child) << node.debug();
      EXPECT_EQ(node.lo, *expected_lo) << "pid " << *cursor << " does not start where its left sibling ends";
      leaf_level = node.is_leaf();
      if (leaf_level) {
        ++shape.leaves;
        for (std::size_t i = 0; i < node.len(); ++i) {
          const std::string key = text(prefix::decode(node.prefix(), node.data.leaf().keys[i].bytes()));
          EXPECT_TRUE(!last_key || *last_key < key) << "keys do not ascend at " << key;
          EXPECT_TRUE(node.lo.empty() || text(node.lo) <= key);
          EXPECT_TRUE(node.hi.empty() || key < text(node.hi));
          last_key = key;
          shape.entries.emplace(key, text(node.data.leaf().values[i]));
        }
      } else if (!first_child) {
        first_child = node.data.index().pointers.front();
      }
      expected_lo = node.hi;
      if (node.hi.empty()) {
        EXPECT_FALSE(node.next) << "the last page of a level has a right sibling";
        break;
      }
      EXPECT_TRUE(node.next) << "a page with a hi bound has no right sibling";
      cursor = node.next;
    }
    if (leaf_level) return shape;
    level_first = *first_child;
  }
}

}  // namespace vask::testing
