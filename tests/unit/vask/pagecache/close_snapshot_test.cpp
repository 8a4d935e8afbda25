#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <thread>
#include <filesystem>
#include <map>
#include <string>

#include "tests/unit/vask/support/faulty_file_system.hpp"
#include "tests/unit/vask/support/support.hpp"
#include "tests/unit/vask/support/trees.hpp"
#include "vask/db.hpp"
#include "vask/iter.hpp"
#include "vask/pagecache/snapshot.hpp"

namespace vask::pagecache {
namespace {

using testing::get;
using testing::key_of;
using testing::put;
using testing::TempDir;

using Records = std::map<std::string, std::string>;

std::string value_for(int i, int round) {
  // Every seventh value is large enough to be stored as a blob of its own.
  return std::string(i % 7 == 0 ? 700 : 40, static_cast<char>('a' + (i + round) % 26)) + std::to_string(round);
}

std::vector<std::string> snapshot_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("snap.")) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CloseSnapshot : public ::testing::TestWithParam<bool> {
 protected:
  Config config(const std::filesystem::path& path) const {
    return Config()
        .path(path)
        .segment_size(4096)
        .use_compression(GetParam())
        .flush_every_ms(std::nullopt)
        .file_system(faulty_);
  }

  // Inserts, overwrites and removes in tree "t" (mirrored in `model_`) and fills and drops another tree,
  // so leaves split, pages are freed, blobs are stored and replaced, and segments are cleaned and reused.
  void churn(Db& db, int round) {
    auto tree = db.open_tree("t").value();
    for (int i = 0; i < 1500; ++i) {
      ASSERT_TRUE(put(tree, key_of(i), value_for(i, round)));
      model_[key_of(i)] = value_for(i, round);
    }
    for (int i = round % 3; i < 1500; i += 3) {
      ASSERT_TRUE(tree.remove(testing::bytes(key_of(i))));
      model_.erase(key_of(i));
    }
    auto dropped = db.open_tree("dropped").value();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(put(dropped, key_of(i), value_for(i, round)));
    ASSERT_TRUE(db.drop_tree("dropped").value());
  }

  void expect_model(const Db& db) const {
    auto tree = db.open_tree("t").value();
    std::size_t listed = 0;
    for (auto entries = tree.iter(); auto entry = entries.next();) {
      ASSERT_TRUE(*entry) << (*entry).error().display();
      ++listed;
    }
    EXPECT_EQ(listed, model_.size());
    for (const auto& [key, value] : model_) EXPECT_EQ(get(tree, key).value(), value) << key;
  }

  TempDir dir_{testing::memory_temp_base()};
  std::shared_ptr<testing::FaultyFileSystem> faulty_ = std::make_shared<testing::FaultyFileSystem>();
  Records model_;
};

// The snapshot a clean close leaves is the one a replay of the whole log builds: same pages, same
// fragments, same place to continue; and opening from it replays nothing.
TEST_P(CloseSnapshot, ACleanCloseLeavesWhatAReplayOfTheWholeLogBuilds) {
  for (int round = 0; round < 3; ++round) {
    auto db = config(dir_.path()).open().value();
    churn(db, round);
  }
  const auto closed = snapshot_names(dir_.path());
  ASSERT_EQ(closed.size(), 1u);

  TempDir replayed{testing::memory_temp_base()};
  std::filesystem::copy(dir_.path(), replayed.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove(replayed.path() / closed.front());
  const Snapshot from_log = read_snapshot_or_default(config(replayed.path()).open_running().value()).value();
  const Snapshot from_close = read_snapshot_or_default(config(dir_.path()).open_running().value()).value();
  EXPECT_EQ(from_close.pt, from_log.pt);
  EXPECT_EQ(from_close.recovered_coords(4096), from_log.recovered_coords(4096));
  EXPECT_EQ(snapshot_names(dir_.path()), closed) << "opening after a clean close replayed log records";

  auto db = config(dir_.path()).open().value();
  expect_model(db);
  EXPECT_EQ(snapshot_names(dir_.path()), closed);
}

// A table of tens of thousands of pages is walked in several runs side by side at close; the runs
// together leave the snapshot a replay of the whole log builds, and every record reads back after it.
TEST_P(CloseSnapshot, ATableWalkedInSeveralRunsLeavesWhatAReplayBuilds) {
  // The walk does not look at the stored bytes; compressing 150,000 writes would only make it slow.
  if (GetParam()) GTEST_SKIP();
  {
    auto db = config(dir_.path()).segment_size(1 << 20).open().value();
    auto tree = db.open_tree("t").value();
    for (int i = 0; i < 150000; ++i) {
      ASSERT_TRUE(put(tree, key_of(i), std::to_string(i)));
      if (i % 5 == 0) model_[key_of(i)] = std::to_string(i);
    }
    for (int i = 0; i < 150000; ++i) {
      if (i % 5 != 0) {
        ASSERT_TRUE(tree.remove(testing::bytes(key_of(i))));
      }
    }
  }
  const auto closed = snapshot_names(dir_.path());
  ASSERT_EQ(closed.size(), 1u);

  TempDir replayed{testing::memory_temp_base()};
  std::filesystem::copy(dir_.path(), replayed.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove(replayed.path() / closed.front());
  const auto running = [&](const std::filesystem::path& path) {
    return config(path).segment_size(1 << 20).open_running().value();
  };
  const Snapshot from_log = read_snapshot_or_default(running(replayed.path())).value();
  const Snapshot from_close = read_snapshot_or_default(running(dir_.path())).value();
  ASSERT_GE(from_close.pt.size(), 2u << 12) << "walked in one run";
  EXPECT_EQ(from_close.pt, from_log.pt);
  EXPECT_EQ(from_close.recovered_coords(1 << 20), from_log.recovered_coords(1 << 20));

  auto db = config(dir_.path()).segment_size(1 << 20).open().value();
  expect_model(db);
}

// A power cut instead of a close: the snapshot of the previous clean close plus the log since then hold
// every write flushed before the cut.
TEST_P(CloseSnapshot, APowerCutKeepsEveryFlushedWrite) {
  {
    auto db = config(dir_.path()).open().value();
    churn(db, 0);
  }
  {
    auto db = config(dir_.path()).open().value();
    churn(db, 1);
    auto tree = db.open_tree("t").value();
    ASSERT_TRUE(tree.flush());
    // Written after the last flush: may or may not survive.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(put(tree, key_of(5000 + i), "late"));
    faulty_->crash(11);
  }
  faulty_->revive();
  auto db = config(dir_.path()).open().value();
  auto tree = db.open_tree("t").value();
  for (int i = 0; i < 50; ++i) {
    const auto late = get(tree, key_of(5000 + i)).value();
    if (late) model_[key_of(5000 + i)] = *late;
  }
  expect_model(db);
}

// A close whose snapshot is torn halfway leaves the previous snapshot in force: the next open replays the
// log since it, finds everything and removes the torn file.
TEST_P(CloseSnapshot, ATornSnapshotFallsBackToThePreviousOneAndTheLog) {
  {
    auto db = config(dir_.path()).open().value();
    churn(db, 0);
  }
  const auto previous = snapshot_names(dir_.path());
  ASSERT_EQ(previous.size(), 1u);
  {
    testing::LogCapture log;
    {
      auto db = config(dir_.path()).open().value();
      churn(db, 1);
      faulty_->tear_writes_ending(".generating");
    }
    EXPECT_TRUE(log.contains(log::Level::Warn, "the snapshot at close was not written"));
  }
  const auto torn = snapshot_names(dir_.path());
  ASSERT_EQ(torn.size(), 2u);
  EXPECT_EQ(torn.front(), previous.front());
  EXPECT_TRUE(torn.back().ends_with(".generating"));

  faulty_ = std::make_shared<testing::FaultyFileSystem>();
  auto db = config(dir_.path()).open().value();
  expect_model(db);
  const auto after = snapshot_names(dir_.path());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after.front(), previous.front()) << "the replay since the previous snapshot was not recorded";
}

// Removes `path` while the open database may still delete one of its blob files in the background: a
// file gone between the listing and its removal fails one pass, so a few bounded passes are made.
void remove_beside_the_engine(const std::filesystem::path& path) {
  std::error_code error;
  for (int pass = 0; pass < 10; ++pass) {
    std::filesystem::remove_all(path, error);
    if (!error) return;
  }
  FAIL() << "could not remove " << path << ": " << error.message();
}

// A database whose directory is removed while it is open (its keyspace dropped) closes without
// making the directory again.
TEST_P(CloseSnapshot, ARemovedDirectoryIsNotMadeAgainAtClose) {
  const std::filesystem::path path = dir_.path() / "dropped";
  {
    testing::LogCapture log;
    {
      auto db = config(path).open().value();
      churn(db, 0);
      remove_beside_the_engine(path);
    }
    EXPECT_FALSE(log.contains(log::Level::Warn, "the snapshot at close was not written"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Snapshots written by the flusher while writers run: a power cut keeps every write acknowledged before
// the last flush, and the open after it starts from one of them instead of the whole log.
TEST_P(CloseSnapshot, SnapshotsTakenWhileWritersRunKeepEveryFlushedWrite) {
  constexpr int kWriters = 3;
  std::array<std::atomic<int>, kWriters> done{};
  std::array<int, kWriters> acknowledged{};
  std::string opened_from;
  {
    auto db = config(dir_.path()).flush_every_ms(2).snapshot_after_log_bytes(16 * 1024).open().value();
    auto tree = db.open_tree("t").value();
    opened_from = snapshot_names(dir_.path()).empty() ? "" : snapshot_names(dir_.path()).back();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 20000 && !stop; ++i) {
          // Overwrites and removals beside the inserts, so pages split, shrink and move meanwhile.
          if (!put(tree, key_of(t * 100000 + i), value_for(i, t))) return;
          if (i % 5 == 4 && !tree.remove(testing::bytes(key_of(t * 100000 + i - 2)))) return;
          done[t].store(i + 1);
        }
      });
    }
    std::set<std::string> seen;
    for (int polls = 0; polls < 5000 && seen.size() < 4; ++polls) {
      for (const auto& name : snapshot_names(dir_.path())) seen.insert(name);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(seen.size(), 4u) << "the flusher wrote too few snapshots while the writers ran";
    for (int t = 0; t < kWriters; ++t) acknowledged[t] = done[t].load();
    ASSERT_TRUE(tree.flush());
    faulty_->crash(5);
    stop = true;
    for (auto& writer : writers) writer.join();
  }
  faulty_->revive();
  ASSERT_FALSE(snapshot_names(dir_.path()).empty());
  EXPECT_NE(snapshot_names(dir_.path()).back(), opened_from);
  auto db = config(dir_.path()).open().value();
  auto tree = db.open_tree("t").value();
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < acknowledged[t]; ++i) {
      // The removal of a key comes two steps after it: for the last ones it may have landed or not.
      if (i % 5 == 2 && i + 2 >= acknowledged[t]) continue;
      const bool removed = i % 5 == 2;
      const auto stored = get(tree, key_of(t * 100000 + i)).value();
      if (removed) {
        EXPECT_FALSE(stored) << t << " " << i;
      } else {
        EXPECT_EQ(stored, value_for(i, t)) << t << " " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Compression, CloseSnapshot, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Compressed" : "Plain"; });

}  // namespace
}  // namespace vask::pagecache
