#include "vask/db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/unit/vask/support/support.hpp"
#include "tests/unit/vask/support/trees.hpp"

namespace vask {
namespace {

using testing::check_structure;
using testing::get;
using testing::key_of;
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

TEST(Database, DefaultSettingsOpenWithAFlusherAndATooSmallCacheIsRefused) {
  TempDir dir;
  {
    auto db = db::open(dir.path()).value();
    ASSERT_TRUE(put(db.default_tree(), "kept", "1"));
  }
  EXPECT_EQ(get(db::open(dir.path()).value().default_tree(), "kept").value(), "1");
  const auto refused = test_config(dir.path()).cache_capacity(255).open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Unsupported: Please configure the cache capacity to be at least 256 bytes");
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

// The blob files named by the fragments of every page.
std::set<pagecache::Lsn> blobs_named(pagecache::PageCache& cache) {
  std::set<pagecache::Lsn> named;
  const ebr::Guard guard;
  for (PageId pid = 0; pid < cache.high_water_mark(); ++pid) {
    const auto page = cache.peek(pid, guard);
    if (!page) continue;
    for (const auto& info : (*page)->cache_infos) {
      if (info.pointer.is_blob()) named.insert(info.pointer.blob_lsn);
    }
  }
  return named;
}

std::set<pagecache::Lsn> blob_files(const std::filesystem::path& directory) {
  std::set<pagecache::Lsn> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory / "blobs")) {
    files.insert(std::stoll(entry.path().filename().string()));
  }
  return files;
}

// A reproducible mix of inserts, overwrites and removals over `key_space` keys, mirrored in `model`,
// with a read of a random key checked against the model after every write. Values are long enough that
// a leaf of a few entries is stored as a blob on 1 KiB segments.
void churn(const Tree& tree, std::map<std::string, std::string>& model, std::mt19937_64& random, int operations,
           std::uint64_t key_space, int remove_percent) {
  for (int i = 0; i < operations; ++i) {
    const std::string key = key_of(random() % key_space);
    if (static_cast<int>(random() % 100) < remove_percent) {
      ASSERT_TRUE(put(tree, key, std::nullopt));
      model.erase(key);
    } else {
      const std::string value = "value-" + std::to_string(random()) + "-" + key;
      ASSERT_TRUE(put(tree, key, value));
      model[key] = value;
    }
    const std::string probe = key_of(random() % key_space);
    const auto found = model.find(probe);
    ASSERT_EQ(get(tree, probe).value(), found == model.end() ? std::nullopt : std::optional(found->second)) << probe;
  }
}

std::size_t paged_out_pages(pagecache::PageCache& cache) {
  std::size_t n = 0;
  const ebr::Guard guard;
  for (PageId pid = 2; pid < cache.high_water_mark(); ++pid) {
    const auto page = cache.peek(pid, guard);
    if (page && !(*page)->is_gone() && !(*page)->update) ++n;
  }
  return n;
}

// The cache is accounted by what a page's value holds in memory: compressed in the log, a leaf of long
// repetitive values takes a few dozen bytes there and the whole values in memory.
TEST(DatabaseCache, PagesCountTheMemoryTheirValuesHoldNotTheirCompressedLogBytes) {
  TempDir dir(testing::memory_temp_base());
  auto db = test_config(dir.path()).use_compression(true).open().value();
  auto tree = db.open_tree("t").value();
  const std::string value(400, 'v');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(put(tree, key_of(i), value));
  pagecache::PageCache& cache = db.context().pagecache();
  {
    const ebr::Guard guard;
    std::vector<PageId> all;
    for (PageId pid = 2; pid < cache.high_water_mark(); ++pid) all.push_back(pid);
    cache.page_out(all, guard);
  }
  for (int i = 0; i < 200; ++i) ASSERT_EQ(get(tree, key_of(i)).value(), value);
  std::size_t leaves = 0;
  const ebr::Guard guard;
  for (PageId pid = 2; pid < cache.high_water_mark(); ++pid) {
    const auto page = cache.peek(pid, guard);
    if (!page || (*page)->is_gone() || !(*page)->update || !(*page)->update->as_node().is_leaf()) continue;
    ++leaves;
    const std::size_t entries = (*page)->update->as_node().len();
    EXPECT_GE((*page)->memory(), entries * value.size()) << "pid " << pid;
    EXPECT_GT((*page)->memory(), 4 * (*page)->log_size()) << "pid " << pid;
  }
  EXPECT_GT(leaves, 0u);
}

TEST(DatabaseCache, EvictedPagesReadBackFromTheLogAndBlobsWhileCleaningRuns) {
  auto run = [](std::optional<std::uint64_t> capacity) {
    TempDir dir(testing::memory_temp_base());
    Config config = test_config(dir.path()).segment_size(1024);
    if (capacity) config = std::move(config).cache_capacity(*capacity);
    auto db = config.open().value();
    auto tree = db.open_tree("t").value();
    pagecache::PageCache& cache = db.context().pagecache();
    // Cleaning steps run beside the writers the whole time; they may move pages, never change them.
    std::atomic<bool> stop{false};
    std::atomic<bool> cleaning_failed{false};
    std::thread cleaner([&] {
      while (!stop) {
        auto moved = cache.attempt_gc();
        if (!moved) cleaning_failed = true;
        if (!moved || !*moved) std::this_thread::yield();
      }
    });
    std::map<std::string, std::string> model;
    std::mt19937_64 random(7);
    churn(tree, model, random, 9000, 9000, 15);
    const std::size_t paged_out = paged_out_pages(cache);
    // Cold reads: with every page dropped first, each read pulls its whole path from the log and blobs.
    std::size_t n = 0;
    for (const auto& [key, value] : model) {
      if (n++ % 6 != 0) continue;
      {
        const ebr::Guard guard;
        std::vector<PageId> all;
        for (PageId pid = 2; pid < cache.high_water_mark(); ++pid) all.push_back(pid);
        cache.page_out(all, guard);
      }
      EXPECT_EQ(get(tree, key).value(), value);
    }
    stop = true;
    cleaner.join();
    EXPECT_FALSE(cleaning_failed);
    const auto shape = check_structure(tree);
    EXPECT_EQ(shape.entries, model);
    return std::pair(shape.entries, paged_out);
  };
  const auto [cached, none_paged_out] = run(std::nullopt);
  const auto [evicting, paged_out] = run(256);
  EXPECT_EQ(evicting, cached);
  // The small cache evicted on its own while the mix ran.
  EXPECT_EQ(none_paged_out, 0u);
  EXPECT_GT(paged_out, 0u);
}

TEST(DatabaseReopen, ContentsSurviveReopenCyclesOnSmallSegmentsAndCleaningFreesSpace) {
  TempDir dir(testing::memory_temp_base());
  const auto config = [&] { return test_config(dir.path()).segment_size(1024).cache_capacity(256).flush_every_ms(10); };
  const auto data_file = dir.path() / "db";
  std::map<std::string, std::string> model;
  std::mt19937_64 random(11);
  std::uintmax_t peak = 0;
  pagecache::Lsn written = 0;
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    auto db = config().open().value();
    pagecache::PageCache& cache = db.context().pagecache();
    // Right after an open, every blob file belongs to a fragment some page still has.
    EXPECT_EQ(blob_files(dir.path()), blobs_named(cache));
    auto tree = db.open_tree("t").value();
    EXPECT_EQ(check_structure(tree).entries, model);
    churn(tree, model, random, 1200, 1500, 30);
    EXPECT_EQ(check_structure(tree).entries, model);
    peak = std::max(peak, std::filesystem::file_size(data_file));
    written = cache.log().max_reserved_lsn();
  }
  // Drained segments are reused: far more log was written than the file ever held.
  EXPECT_GT(static_cast<std::uintmax_t>(written), 2 * peak);
  {
    auto db = config().open().value();
    auto tree = db.open_tree("t").value();
    for (const auto& [key, value] : model) ASSERT_TRUE(put(tree, key, std::nullopt));
    model = {{"tick", "start"}};
    ASSERT_TRUE(put(tree, "tick", "start"));
    pagecache::PageCache& cache = db.context().pagecache();
    // Cleaning moves the few live pages out of the segments the removals emptied, which frees them once
    // the segments holding their new copies are stable; free segments at the end of the file are cut off.
    // The ticks keep the log moving so that those segments become stable.
    for (int round = 0; round < 2000 && std::filesystem::file_size(data_file) >= peak; ++round) {
      while (cache.attempt_gc().value()) {
      }
      model["tick"] = std::to_string(round);
      ASSERT_TRUE(put(tree, "tick", model["tick"]));
      ASSERT_TRUE(cache.flush());
    }
    EXPECT_LT(std::filesystem::file_size(data_file), peak);
  }
  auto db = config().open().value();
  EXPECT_EQ(blob_files(dir.path()), blobs_named(db.context().pagecache()));
  EXPECT_EQ(check_structure(db.open_tree("t").value()).entries, model);
}

}  // namespace
}  // namespace vask
