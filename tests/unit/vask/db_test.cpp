#include "vask/db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

#include "tests/unit/vask/support/support.hpp"
#include "tests/unit/vask/support/trees.hpp"

namespace vask {
namespace {

using testing::get;
using testing::put;
using testing::TempDir;
using testing::test_config;

std::vector<std::string> names_of(const Db& db) {
  std::vector<std::string> names;
  for (const IVec& name : db.tree_names()) names.push_back(testing::text(name));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Database, ANewDirectoryHoldsOnlyTheDefaultTree) {
  TempDir dir;
  auto db = test_config(dir.path()).open().value();
  EXPECT_EQ(names_of(db), std::vector<std::string>{"__vask__default"});
  // Catalog 0, counter 1, then the default tree's leaf 2 under its root 3.
  EXPECT_EQ(db.default_tree().inner().root.load(), 3u);
  const ebr::Guard guard;
  EXPECT_EQ(db.context().pagecache().meta_pid_for_name(testing::bytes("__vask__default"), guard).value(), 3u);
}

TEST(Database, NamedTreesAreSharedCreatedOnceAndSurviveAReopen) {
  TempDir dir;
  {
    auto db = test_config(dir.path()).open().value();
    const std::array<std::uint8_t, 4> volume{0, 0, 0, 7};
    auto by_array = db.open_tree(volume).value();
    auto by_text = db.open_tree(std::string_view("\0\0\0\7", 4)).value();
    ASSERT_TRUE(put(by_array, "a", "1"));
    EXPECT_EQ(get(by_text, "a").value(), "1");
    // The first tree created on the new database takes leaf 4 and root 5.
    EXPECT_EQ(by_text.inner().root.load(), 5u);
    auto other = db.open_tree("other").value();
    ASSERT_TRUE(put(other, "b", "2"));
    EXPECT_EQ(get(db.default_tree(), "a").value(), std::nullopt);
  }
  auto db = test_config(dir.path()).open().value();
  EXPECT_EQ(names_of(db), (std::vector<std::string>{std::string("\0\0\0\7", 4), "__vask__default", "other"}));
  EXPECT_EQ(get(db.open_tree(std::string_view("\0\0\0\7", 4)).value(), "a").value(), "1");
  EXPECT_EQ(get(db.open_tree("other").value(), "b").value(), "2");
  // Opening an existing tree writes nothing.
  const auto max = db.context().pagecache().high_water_mark();
  ASSERT_TRUE(db.open_tree("other"));
  EXPECT_EQ(db.context().pagecache().high_water_mark(), max);
}

TEST(Database, ThreadsOpeningOneNewNameGetOneTree) {
  TempDir dir;
  auto db = test_config(dir.path()).open().value();
  std::vector<PageId> roots(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < roots.size(); ++t) {
    threads.emplace_back([&, t] { roots[t] = db.open_tree("shared").value().inner().root.load(); });
  }
  for (auto& thread : threads) thread.join();
  for (const PageId root : roots) EXPECT_EQ(root, roots[0]);
  EXPECT_EQ(names_of(db).size(), 2u);
}

}  // namespace
}  // namespace vask
