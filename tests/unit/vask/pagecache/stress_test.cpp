#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/unit/vask/pagecache/log_fixture.hpp"
#include "tests/unit/vask/support/support.hpp"
#include "vask/concurrency_control.hpp"
#include "vask/flusher.hpp"

namespace vask::pagecache {
namespace {

using testing::open_log;
using testing::OpenLog;
using testing::Pages;
using testing::TempDir;
using testing::value_of;

constexpr std::size_t kThreads = 8;
constexpr std::size_t kPagesPerThread = 12;

// Every completed write: which value of which page landed at which lsn.
struct Written {
  PageId pid;
  std::uint64_t seq;
  Lsn lsn;
};

class Journal {
 public:
  void add(Written written) {
    std::lock_guard lock(mutex_);
    writes_.push_back(written);
  }
  std::vector<Written> all() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Written> writes_;
};

// Value sizes: mostly inline, some over the blob threshold of a 1 KiB segment.
std::size_t size_for(std::mt19937_64& random) { return random() % 5 == 0 ? 300 : 20 + random() % 120; }

// One writer's mix on its own pages: completed, aborted and dropped writes, and batches of completed
// writes. Stops at `rounds` or when `stop` is set or a write fails (after a crash).
// With `fresh_pages` every write goes to a page of its own (threads interleave their page ids): nothing
// is ever replaced, so no segment is freed and reused and file offsets follow lsns.
// With `flush_every` a writer also flushes the log itself every so many rounds, so segments are
// deactivated, drained and relocated while the writes go on however the threads are scheduled.
struct Mix {
  bool batches = true;
  bool fresh_pages = false;
  std::size_t flush_every = 0;
};

void writer(Pages& pages, Log& log, Journal& journal, std::size_t thread, std::size_t rounds,
            const std::atomic<bool>& stop, std::uint64_t seed, Mix mix = {}) {
  std::mt19937_64 random(seed + thread);
  std::uint64_t seq = 1;
  const PageId first = 2 + thread * kPagesPerThread;
  std::uint64_t fresh = 0;
  auto one = [&](Pages::Outcome outcome) {
    const PageId pid = mix.fresh_pages ? 2 + (fresh++) * 4 + thread : first + random() % kPagesPerThread;
    const std::uint64_t this_seq = seq++;
    auto written = pages.write(pid, value_of(pid, this_seq, size_for(random)), outcome);
    if (!written) return false;
    if (*written) journal.add({pid, this_seq, **written});
    return true;
  };
  for (std::size_t round = 0; round < rounds && !stop.load(); ++round) {
    if (mix.flush_every != 0 && round % mix.flush_every == mix.flush_every - 1 && !log.flush()) return;
    const auto choice = random() % 10;
    if (choice < 6) {
      if (!one(Pages::Outcome::Complete)) return;
    } else if (choice == 6) {
      if (!one(Pages::Outcome::Abort)) return;
    } else if (choice == 7 || !mix.batches) {
      if (!one(Pages::Outcome::Drop)) return;
    } else {
      // Batches run one at a time under the exclusive side of the concurrency control, as the trees'
      // batches do.
      const auto exclusive = concurrency_control::write();
      const ebr::Guard guard;
      auto manifest = log.begin_batch(guard);
      if (!manifest) return;
      for (int i = 0; i < 3; ++i) {
        if (!one(Pages::Outcome::Complete)) return;
      }
      if (!std::move(*manifest).mark_writebatch(log.max_reserved_lsn())) return;
    }
  }
}

std::optional<std::pair<std::uint64_t, Lsn>> recovered(OpenLog& open, PageId pid) {
  if (pid >= open.snapshot.pt.size() || !open.snapshot.pt[pid].is_present()) return std::nullopt;
  const auto& base = std::get<PageState::Present>(open.snapshot.pt[pid].value).base;
  auto value = testing::read_value(*open.log, pid, base.lsn, base.pointer);
  EXPECT_TRUE(value) << "pid " << pid << ": " << value.error().display();
  if (!value) return std::nullopt;
  EXPECT_EQ(*value, value_of(pid, testing::seq_of(*value), value->size())) << "pid " << pid;
  return std::pair(testing::seq_of(*value), base.lsn);
}

Config config_for(const std::filesystem::path& path, std::shared_ptr<fs::FileSystem> file_system) {
  return Config().path(path).segment_size(1024).flush_every_ms(std::nullopt).file_system(std::move(file_system));
}

TEST(LogStress, ConcurrentWritersOnSmallSegmentsReadBackBeforeAndAfterReopen) {
  TempDir dir;
  const Config config = config_for(dir.path(), fs::posix());
  Journal journal;
  std::map<PageId, IVec> last;
  {
    auto open = open_log(config).value();
    Pages pages(*open.log, 2 + kThreads * kPagesPerThread);
    // The flusher seals, relocates pages out of draining segments (so segments are freed and reused)
    // and syncs, while the writers run.
    Flusher flusher("log flusher", open.log->shared_iobufs(), 2, [&] { return pages.clean_step(); });
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { writer(pages, *open.log, journal, t, 300, stop, 7, Mix{.flush_every = 100}); });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(open.log->flush());
    // The flusher may not have come round on a loaded machine: what is left to relocate moves now.
    for (int step = 0; step < 100000 && pages.clean_step().value(); ++step) {
    }
    ASSERT_TRUE(open.log->flush());
    EXPECT_GT(pages.relocations(), 0u);
    for (PageId pid = 2; pid < pages.size(); ++pid) {
      const auto current = pages.current(pid);
      if (!current) continue;
      last.emplace(pid, current->first);
      EXPECT_EQ(testing::read_value(*open.log, pid, current->second.lsn, current->second.pointer).value(),
                current->first);
    }
    open.close();
  }
  auto reopened = open_log(config).value();
  for (PageId pid = 0; pid < 2 + kThreads * kPagesPerThread; ++pid) {
    const auto found = last.find(pid);
    const auto value = recovered(reopened, pid);
    if (found == last.end()) {
      EXPECT_FALSE(value) << pid;
    } else {
      ASSERT_TRUE(value) << pid;
      EXPECT_EQ(value->first, testing::seq_of(found->second)) << pid;
    }
  }
  reopened.close();
}

// After recovery the pages hold the replay of a prefix of the completed writes: some lsn L such that
// every page holds its last completed write below L. Returns L.
Lsn expect_prefix(OpenLog& open, const std::vector<Written>& writes, std::size_t pages) {
  std::map<PageId, std::pair<std::uint64_t, Lsn>> found;
  Lsn horizon = -1;
  for (PageId pid = 2; pid < pages; ++pid) {
    if (auto value = recovered(open, pid)) {
      found.emplace(pid, *value);
      horizon = std::max(horizon, value->second);
    }
  }
  // Relocations re-log a value at a later lsn; compare values, not positions.
  std::map<PageId, std::uint64_t> expected;
  std::map<PageId, Lsn> expected_lsn;
  for (const Written& w : writes) {
    if (w.lsn <= horizon && (!expected_lsn.contains(w.pid) || expected_lsn[w.pid] < w.lsn)) {
      expected[w.pid] = w.seq;
      expected_lsn[w.pid] = w.lsn;
    }
  }
  for (PageId pid = 2; pid < pages; ++pid) {
    const auto got = found.contains(pid) ? std::optional(found[pid].first) : std::nullopt;
    const auto want = expected.contains(pid) ? std::optional(expected[pid]) : std::nullopt;
    EXPECT_EQ(got, want) << "pid " << pid << " horizon " << horizon;
  }
  return horizon;
}

TEST(LogCrash, PowerCutsUnderConcurrentWritesAndFlushesKeepAPrefixAndEveryReturnedFlush) {
  const std::size_t page_count = 2 + 4 * kPagesPerThread;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    TempDir dir;
    auto faulty = std::make_shared<testing::FaultyFileSystem>();
    Journal journal;
    // Writes completed before the last flush that returned.
    std::vector<Written> covered;
    {
      auto open = open_log(config_for(dir.path(), faulty)).value();
      Pages pages(*open.log, page_count);
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] { writer(pages, *open.log, journal, t, 400, stop, seed * 100); });
      }
      std::thread flusher([&] {
        while (!stop.load()) {
          const auto before = journal.all();
          if (!open.log->flush()) return;
          if (!stop.load()) covered = before;
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + seed * 7));
      stop = true;
      faulty->crash(seed);
      for (auto& thread : threads) thread.join();
      flusher.join();
      open.close();
    }
    faulty->revive();
    auto reopened = open_log(config_for(dir.path(), faulty)).value();
    const auto writes = journal.all();
    expect_prefix(reopened, writes, page_count);
    for (const Written& w : covered) {
      const auto value = recovered(reopened, w.pid);
      ASSERT_TRUE(value) << w.pid;
      EXPECT_GE(value->first, w.seq) << "a flushed write of page " << w.pid << " was lost";
    }
    reopened.close();
  }
}

class AppendOnlyLog : public ::testing::Test {
 protected:
  // Writes on a fresh log from several threads, each value to a page of its own.
  void write(std::size_t rounds, bool batches) {
    auto open = open_log(config_for(dir_.path(), fs::posix())).value();
    Pages pages(*open.log, kPages);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back(
          [&, t] { writer(pages, *open.log, journal_, t, rounds, stop, 42, Mix{.batches = batches, .fresh_pages = true}); });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(open.log->flush());
    open.close();
    original_ = testing::read_file(dir_.path() / "db");
    std::filesystem::copy(dir_.path(), backup_.path() / "log", std::filesystem::copy_options::recursive);
  }

  // Puts back the log, its blobs and no snapshot, as written; an opening in between may have removed
  // blobs beyond where it found the log to end.
  void restore() {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::copy(backup_.path() / "log", dir_.path(), std::filesystem::copy_options::recursive);
  }

  // Up to three writes a round in four threads.
  static constexpr std::size_t kPages = 2 + 4 * 3 * 150;
  TempDir dir_;
  TempDir backup_;
  Journal journal_;
  std::vector<std::uint8_t> original_;
};

TEST_F(AppendOnlyLog, CutAtRandomOffsetsRecoversAPrefix) {
  write(150, true);
  std::mt19937_64 random(9);
  for (int cut = 0; cut < 8; ++cut) {
    const std::size_t length = random() % original_.size();
    SCOPED_TRACE(length);
    restore();
    auto bytes = original_;
    bytes.resize(length);
    testing::write_file(dir_.path() / "db", bytes);
    auto open = open_log(config_for(dir_.path(), fs::posix())).value();
    expect_prefix(open, journal_.all(), kPages);
    open.close();
  }
}

TEST_F(AppendOnlyLog, FlippedBytesKeepRealValuesAndEverythingBeforeTheDamagedSegment) {
  // Without batches: a batch reaching into the damaged segment would rightly drop its earlier writes.
  write(150, false);
  std::mt19937_64 random(11);
  for (int flip = 0; flip < 8; ++flip) {
    restore();
    const std::size_t at = random() % original_.size();
    SCOPED_TRACE(at);
    auto bytes = original_;
    bytes[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
    testing::write_file(dir_.path() / "db", bytes);
    auto open = open_log(config_for(dir_.path(), fs::posix())).value();
    const std::size_t damaged_segment = at / 1024;
    const auto writes = journal_.all();
    std::map<PageId, Written> last_before;
    std::map<PageId, bool> later;
    for (const Written& w : writes) {
      if (static_cast<std::size_t>(w.lsn) / 1024 < damaged_segment) {
        if (!last_before.contains(w.pid) || last_before[w.pid].lsn < w.lsn) last_before[w.pid] = w;
      } else {
        later[w.pid] = true;
      }
    }
    for (PageId pid = 2; pid < kPages; ++pid) {
      const auto value = recovered(open, pid);
      if (!value) continue;
      // A value the page really had.
      EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                              [&](const Written& w) { return w.pid == pid && w.seq == value->first; }));
    }
    for (const auto& [pid, w] : last_before) {
      if (later.contains(pid)) continue;
      const auto value = recovered(open, pid);
      ASSERT_TRUE(value) << pid;
      EXPECT_EQ(value->first, w.seq) << pid;
    }
    open.close();
  }
}

}  // namespace
}  // namespace vask::pagecache
