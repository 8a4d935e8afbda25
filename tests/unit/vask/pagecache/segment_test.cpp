#include "vask/pagecache/segment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/unit/vask/support/support.hpp"
#include "vask/ebr.hpp"

namespace vask::pagecache {
namespace {

using testing::TempDir;

constexpr std::size_t kSegmentBytes = 1024;

CacheInfo at(Lsn lsn, std::uint64_t size, std::optional<Lsn> blob = std::nullopt) {
  // In these tests the log is laid out in lsn order, so a fragment's offset equals its lsn.
  const auto offset = static_cast<LogOffset>(lsn);
  return CacheInfo{0, lsn, blob ? DiskPtr::blob_at(offset, *blob) : DiskPtr::inline_at(offset), size};
}

PageState present(Lsn lsn, std::uint64_t size) { return PageState{PageState::Present{{lsn, DiskPtr::inline_at(static_cast<LogOffset>(lsn)), size}, {}}}; }

class SegmentAccounting : public ::testing::Test {
 protected:
  // Opens the accountant over a log file of `file_segments` segments (filled with 0xEE) and a snapshot.
  Result<SegmentAccountant> start(std::size_t file_segments, const Snapshot& snapshot) {
    std::filesystem::create_directories(dir_.path());
    running_.reset();
    testing::write_file(dir_.path() / "db", std::vector<std::uint8_t>(file_segments * kSegmentBytes, 0xEE));
    running_ = Config().path(dir_.path()).segment_size(kSegmentBytes).open_running().value();
    return SegmentAccountant::start(*running_, snapshot, cleaner_);
  }

  template <typename S>
  static const S& state(const SegmentAccountant& sa, std::size_t index) {
    return std::get<S>(sa.segments().at(index).state);
  }

  TempDir dir_;
  std::optional<RunningConfig> running_;
  std::shared_ptr<SegmentCleaner> cleaner_ = std::make_shared<SegmentCleaner>();
};

TEST_F(SegmentAccounting, LiveBytesAtHalfASegmentOrLessStartDraining) {
  struct Case {
    std::uint64_t rss;
    bool draining;
  };
  for (const Case c : {Case{512, true}, Case{522, true}, Case{523, false}}) {
    SCOPED_TRACE(c.rss);
    cleaner_ = std::make_shared<SegmentCleaner>();
    auto sa = start(0, Snapshot{}).value();
    ASSERT_EQ(sa.next(0).value(), 0u);
    sa.mark_link(1, at(20, c.rss));
    ASSERT_EQ(sa.next(1024).value(), 1024u);
    ASSERT_TRUE(sa.stabilize(1024));
    EXPECT_EQ(sa.segments()[0].is_draining(), c.draining) << sa.segments()[0].debug();
    EXPECT_EQ(cleaner_->pop(), c.draining ? std::optional(std::pair<PageId, LogOffset>(1, 0)) : std::nullopt);
  }
}

TEST_F(SegmentAccounting, AReplaceInTheSameSegmentCountsBytesButNotThePage) {
  auto sa = start(0, Snapshot{}).value();
  ASSERT_TRUE(sa.next(0));
  sa.mark_link(1, at(20, 100));
  ASSERT_TRUE(sa.mark_replace(1, 200, {at(20, 100)}, at(200, 50)));
  const auto& active = state<Segment::Active>(sa, 0);
  EXPECT_EQ(active.deferred_replaced_rss, 100u);
  EXPECT_TRUE(active.deferred_replaced_pids.empty());
  ASSERT_TRUE(sa.next(1024));
  ASSERT_TRUE(sa.stabilize(1024));
  // Deactivated with the page still live (50 bytes of 1024: draining), nothing counted as replaced.
  const auto& draining = state<Segment::Draining>(sa, 0);
  EXPECT_EQ(draining.max_pids, 1u);
  EXPECT_EQ(draining.replaced_pids, 0u);
}

TEST_F(SegmentAccounting, FreeSegmentsAtTheEndOfTheFileAreTruncatedAwayAndZeroedInside) {
  // Four segments on disk, pages only in the first: the free segments A < B < C are the last three;
  // freeing C truncates to C, then to B, and A stays free inside the file.
  Snapshot snapshot;
  snapshot.pt.push_back(present(20, 10));
  auto sa = start(4, snapshot).value();
  EXPECT_EQ(sa.free_offsets(), (std::set<LogOffset>{1024}));
  EXPECT_EQ(sa.tip(), 2048u);
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "db"), 2048u);
  const auto bytes = testing::read_file(dir_.path() / "db");
  EXPECT_TRUE(std::all_of(bytes.begin() + 1024, bytes.end(), [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 1024, [](auto b) { return b == 0xEE; }));

  // The free list is served first; with it empty the file grows at the tip.
  EXPECT_EQ(sa.next(4096).value(), 1024u);
  EXPECT_EQ(sa.next(5120).value(), 2048u);
  EXPECT_EQ(sa.tip(), 3072u);
}

TEST_F(SegmentAccounting, StabilizingInsideTheFirstSegmentChangesNothing) {
  auto sa = start(0, Snapshot{}).value();
  ASSERT_TRUE(sa.next(0));
  sa.mark_link(1, at(20, 10));
  ASSERT_TRUE(sa.stabilize(900));
  EXPECT_TRUE(sa.segments()[0].is_active());
}

TEST_F(SegmentAccounting, ADrainedSegmentWaitsForItsReplacementsSegmentToDeactivate) {
  auto sa = start(0, Snapshot{}).value();
  ASSERT_TRUE(sa.next(0));
  sa.mark_link(1, at(20, 100));
  ASSERT_TRUE(sa.next(1024));
  ASSERT_TRUE(sa.stabilize(1024));
  ASSERT_TRUE(sa.segments()[0].is_draining());
  ASSERT_TRUE(sa.mark_replace(1, 1044, {at(20, 100)}, at(1044, 100)));
  EXPECT_TRUE(sa.segments()[0].is_free());
  EXPECT_FALSE(sa.free_offsets().contains(0));
  ASSERT_TRUE(sa.next(2048));
  ASSERT_TRUE(sa.stabilize(2048));
  EXPECT_TRUE(sa.free_offsets().contains(0));
  EXPECT_FALSE(sa.ordering().contains(0));
}

TEST_F(SegmentAccounting, SegmentsThatNeverHeldAPageAreFreedOnceStable) {
  // Only cancelled messages in segments 0 and 1: once each is wholly stable it is freed for reuse.
  auto sa = start(0, Snapshot{}).value();
  ASSERT_EQ(sa.next(0).value(), 0u);
  ASSERT_EQ(sa.next(1024).value(), 1024u);
  ASSERT_EQ(sa.next(2048).value(), 2048u);
  ASSERT_TRUE(sa.stabilize(2048));
  EXPECT_TRUE(sa.segments()[0].is_free());
  ASSERT_EQ(sa.next(3072).value(), 0u);
  ASSERT_TRUE(sa.stabilize(4096));
  EXPECT_TRUE(sa.segments()[1].is_free());
}

TEST_F(SegmentAccounting, ReplacingABlobRemovesItUnlessTheNewFragmentNamesTheSameBlob) {
  auto sa = start(0, Snapshot{}).value();
  for (const Lsn blob : {500, 600}) testing::write_file(dir_.path() / "blobs" / std::to_string(blob), testing::bytes_of({1}));
  ASSERT_TRUE(sa.next(0));
  sa.mark_link(1, at(20, 16, 500));
  sa.mark_link(2, at(40, 16, 600));
  // Page 1 moves to an inline fragment: its blob goes once the new fragment's segment deactivates.
  ASSERT_TRUE(sa.mark_replace(1, 100, {at(20, 16, 500)}, at(100, 30)));
  // Page 2 is relocated by re-logging its blob pointer: the blob stays.
  ASSERT_TRUE(sa.mark_replace(2, 140, {at(40, 16, 600)}, at(140, 16, 600)));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "blobs" / "500"));
  ASSERT_TRUE(sa.next(1024));
  ASSERT_TRUE(sa.stabilize(1024));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "blobs" / "500"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "blobs" / "600"));
}

TEST_F(SegmentAccounting, ASnapshotNamingASegmentPastTheFileIsCorruption) {
  Snapshot snapshot;
  snapshot.pt.push_back(present(5 * kSegmentBytes + 20, 10));
  const auto started = start(2, snapshot);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().is<Error::Corruption>());

  // A gap names no segment at all.
  Snapshot gaps;
  gaps.pt.push_back(PageState{PageState::Free{}});
  gaps.pt.push_back(present(20, 10));
  EXPECT_TRUE(start(1, gaps));
}

TEST(SegmentCleaning, PopServesSegmentsInOffsetOrderAndDropsEmptiedOnes) {
  SegmentCleaner cleaner;
  cleaner.add_pids(2048, {9});
  cleaner.add_pids(1024, {4, 3});
  EXPECT_EQ(cleaner.pop(), (std::pair<PageId, LogOffset>(3, 1024)));
  EXPECT_EQ(cleaner.pop(), (std::pair<PageId, LogOffset>(4, 1024)));
  EXPECT_EQ(cleaner.pop(), std::nullopt);
  EXPECT_EQ(cleaner.pop(), (std::pair<PageId, LogOffset>(9, 2048)));
}

TEST(SegmentCleaning, AnInactiveSegmentHandsOnOnlyThePagesNotReplacedSince) {
  LivePids pids({3, 5, 8, 13});
  pids.remove(5);
  pids.remove(5);
  pids.remove(7);
  pids.remove(13);
  EXPECT_EQ(pids.live(), (std::set<PageId>{3, 8}));
  pids.remove(3);
  pids.remove(8);
  EXPECT_TRUE(pids.live().empty());
  EXPECT_TRUE(LivePids().live().empty());
}

// Ids are kept as offsets from the first, narrow while they span less than 2^32: either form gives back
// exactly its ids, and an absent id never removes one that shares its low 32 bits. Each case: the
// first, second and last id.
TEST(SegmentCleaning, LiveIdsRoundTripInTheirNarrowAndWideForms) {
  constexpr PageId kSpan = PageId{1} << 32;
  const std::vector<std::vector<PageId>> cases{
      {3, 5, 13},
      {10, 11, 10 + kSpan - 1},  // the widest narrow span
      {10, 11, 10 + kSpan},      // the narrowest wide span
      {0, PAGE_ID_LIMIT - 2, PAGE_ID_LIMIT - 1},
  };
  for (const auto& ids : cases) {
    SCOPED_TRACE(ids.back());
    LivePids pids(ids);
    EXPECT_EQ(pids.remaining(), ids);
    std::vector<PageId> absent{ids.front() + kSpan, ids[1] + kSpan, ids.back() + 1};
    if (ids.front() > 0) absent.push_back(ids.front() - 1);
    for (const PageId pid : absent) {
      if (std::find(ids.begin(), ids.end(), pid) == ids.end()) pids.remove(pid);
    }
    EXPECT_EQ(pids.remaining(), ids);
    pids.remove(ids[1]);
    EXPECT_EQ(pids.remaining(), (std::vector<PageId>{ids.front(), ids.back()}));
  }
}

}  // namespace
}  // namespace vask::pagecache
