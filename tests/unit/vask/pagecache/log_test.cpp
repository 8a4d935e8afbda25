#include "vask/pagecache/logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/unit/vask/pagecache/log_fixture.hpp"
#include "tests/unit/vask/support/support.hpp"
#include "vask/pagecache/parallel_io.hpp"

namespace vask::pagecache {
namespace {

using testing::open_log;
using testing::TempDir;

// An item of any encoded size, to place messages at exact positions.
struct Filler {
  std::size_t size;
};

}  // namespace
}  // namespace vask::pagecache

template <>
struct vask::serialization::Codec<vask::pagecache::Filler> {
  static std::uint64_t size(const vask::pagecache::Filler& f) { return f.size; }
  static void write(const vask::pagecache::Filler& f, Output& out) {
    std::fill_n(out.begin(), f.size, std::uint8_t{0xAB});
    out = out.subspan(f.size);
  }
};

namespace vask::pagecache {
namespace {

class LogTest : public ::testing::Test {
 protected:
  Config config(std::size_t segment = 1024) {
    return Config().path(dir_.path()).segment_size(segment).flush_every_ms(std::nullopt).file_system(faulty_);
  }

  // Reserves a message of exactly `message_len` log bytes for page 1 (bodies up to 240 bytes have an
  // 8-byte header in the first segments) and completes it.
  Lsn put(Log& log, std::size_t message_len) {
    const ebr::Guard guard;
    auto reservation = log.reserve(LogKind::Replace, 1, Filler{message_len - 8}, guard);
    EXPECT_TRUE(reservation);
    const Lsn lsn = reservation->lsn();
    EXPECT_TRUE(std::move(*reservation).complete());
    return lsn;
  }

  LogRead read_at(Log& log, LogOffset lid, SegmentNumber segment) {
    return read_message(*log.config().file, lid, segment, *log.config()).value();
  }

  TempDir dir_;
  std::shared_ptr<testing::FaultyFileSystem> faulty_ = std::make_shared<testing::FaultyFileSystem>();
};

TEST_F(LogTest, ValuesReadBackBeforeAndAfterReopenAndCanceledOnesNever) {
  std::map<PageId, IVec> expected;
  {
    auto open = open_log(config()).value();
    testing::Pages pages(*open.log, 8);
    for (PageId pid = 2; pid < 8; ++pid) {
      // Pages 6 and 7 hold blobs (items over a quarter segment).
      const std::size_t size = pid >= 6 ? 400 : 20 + pid * 10;
      for (std::uint64_t seq = 0; seq < 3; ++seq) {
        ASSERT_TRUE(pages.write(pid, testing::value_of(pid, seq, size)));
        expected[pid] = testing::value_of(pid, seq, size);
      }
      ASSERT_TRUE(pages.write(pid, testing::value_of(pid, 99, size), testing::Pages::Outcome::Abort));
      ASSERT_TRUE(pages.write(pid, testing::value_of(pid, 98, size), testing::Pages::Outcome::Drop));
    }
    ASSERT_TRUE(open.log->flush());
    for (const auto& [pid, value] : expected) {
      const auto [published, info] = *pages.current(pid);
      EXPECT_EQ(testing::read_value(*open.log, pid, info.lsn, info.pointer).value(), value);
    }
    open.close();
  }
  auto reopened = open_log(config()).value();
  ASSERT_EQ(reopened.snapshot.pt.size(), 8u);
  for (const auto& [pid, value] : expected) {
    const auto& present = std::get<PageState::Present>(reopened.snapshot.pt[pid].value);
    EXPECT_TRUE(present.frags.empty());
    EXPECT_EQ(testing::read_value(*reopened.log, pid, present.base.lsn, present.base.pointer).value(), value) << pid;
  }
  // Pages never written are gaps.
  EXPECT_TRUE(reopened.snapshot.pt[0].is_gap());
  reopened.close();
}

TEST_F(LogTest, SlotPlacementAtTheEndOfASegment) {
  struct Case {
    std::size_t free_before;
    std::size_t message;
    bool same_segment;
  };
  // With 40 bytes free a 30-byte message fits; with 31 free the buffer counts as full (fewer than 32).
  for (const Case c : {Case{40, 30, true}, Case{31, 30, false}, Case{32, 32, true}, Case{64, 40, true}}) {
    SCOPED_TRACE(c.free_before);
    TempDir dir;
    auto open = open_log(Config().path(dir.path()).segment_size(1024).flush_every_ms(std::nullopt)).value();
    std::size_t used = SEG_HEADER_LEN;
    while (1024 - used - c.free_before > 200) {
      put(*open.log, 188);
      used += 188;
    }
    put(*open.log, 1024 - used - c.free_before);
    const Lsn lsn = put(*open.log, c.message);
    if (c.same_segment) {
      EXPECT_EQ(lsn, static_cast<Lsn>(1024 - c.free_before));
    } else {
      EXPECT_EQ(lsn, 1024 + static_cast<Lsn>(SEG_HEADER_LEN));
    }
    ASSERT_TRUE(open.log->flush());
    open.close();
  }
}

TEST_F(LogTest, DroppedReservationIsACanceledMessageWithAValidCrc) {
  auto open = open_log(config()).value();
  {
    const ebr::Guard guard;
    auto reservation = open.log->reserve(LogKind::Replace, 5, IVec(std::string_view("dropped")), guard).value();
    EXPECT_EQ(reservation.lsn(), static_cast<Lsn>(SEG_HEADER_LEN));
  }
  ASSERT_TRUE(open.log->flush());
  // 8-byte header, then the 8-byte body (length 7 and the text).
  const LogRead read = read_at(*open.log, SEG_HEADER_LEN, 0);
  ASSERT_TRUE(read.is<LogRead::Canceled>()) << read.debug();
  EXPECT_EQ(read.as<LogRead::Canceled>().total, 16u);
  open.close();
}

TEST_F(LogTest, RewriteBlobPointerLogsTheOldPointerWithoutTouchingBlobs) {
  auto open = open_log(config()).value();
  const auto blobs_before = std::distance(std::filesystem::directory_iterator(dir_.path() / "blobs"), {});
  LogOffset node_at = 0;
  LogOffset meta_at = 0;
  {
    const ebr::Guard guard;
    auto node = open.log->rewrite_blob_pointer(7, 4242, guard).value();
    auto meta = open.log->rewrite_blob_pointer(META_PAGE_ID, 4242, guard).value();
    EXPECT_EQ(node.log_size(), 16u);
    EXPECT_EQ(node.pointer(), DiskPtr::blob_at(node.pointer().offset, 4242));
    node_at = node.pointer().offset;
    meta_at = meta.pointer().offset;
    ASSERT_TRUE(std::move(node).complete());
    // Aborting a re-pointing reservation leaves the blob alone: nothing is removed or created.
    ASSERT_TRUE(std::move(meta).abort());
  }
  ASSERT_TRUE(open.log->flush());
  std::vector<std::uint8_t> bytes(16);
  ASSERT_TRUE(pread_exact(*open.log->config().file, bytes, node_at));
  // crc, kind 9 (BlobNode), len 8, segment 0, pid 7, then 4242 little-endian.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end()),
            testing::bytes_of({9, 8, 0, 7, 0x92, 0x10, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(pread_exact(*open.log->config().file, bytes, meta_at));
  EXPECT_EQ(bytes[4], static_cast<std::uint8_t>(MessageKind::Canceled));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() / "blobs"), {}), blobs_before);
  open.close();
}

TEST_F(LogTest, AbortingABlobReservationRemovesItsBlob) {
  auto open = open_log(config()).value();
  {
    const ebr::Guard guard;
    auto reservation = open.log->reserve(LogKind::Replace, 3, Filler{500}, guard).value();
    ASSERT_TRUE(reservation.pointer().is_blob());
    const auto blob = dir_.path() / "blobs" / std::to_string(reservation.pointer().blob_lsn);
    EXPECT_TRUE(std::filesystem::exists(blob));
    ASSERT_TRUE(std::move(reservation).abort());
    EXPECT_FALSE(std::filesystem::exists(blob));
  }
  open.close();
}

TEST_F(LogTest, AFailedBlobWriteReleasesItsSlotAsCanceled) {
  auto open = open_log(config()).value();
  faulty_->fail_writes_on(dir_.path() / "blobs");
  {
    const ebr::Guard guard;
    auto failed = open.log->reserve(LogKind::Replace, 3, Filler{500}, guard);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<Error::Io>());
  }
  // The slot was claimed and released: its buffer is written, and a flush does not hang on it.
  ASSERT_TRUE(open.log->flush());
  const LogRead read = read_at(*open.log, SEG_HEADER_LEN, 0);
  EXPECT_TRUE(read.is<LogRead::Canceled>()) << read.debug();
  open.close();
}

TEST_F(LogTest, ABlobAndItsDirectoryAreSyncedBeforeTheMessageIsWritten) {
  auto open = open_log(config()).value();
  faulty_->record_journal(true);
  {
    const ebr::Guard guard;
    auto reservation = open.log->reserve(LogKind::Replace, 3, Filler{500}, guard).value();
    const std::string blob = std::to_string(reservation.pointer().blob_lsn);
    ASSERT_TRUE(std::move(reservation).complete());
    ASSERT_TRUE(open.log->flush());
    const auto journal = faulty_->journal();
    const auto position = [&](const std::string& event) {
      return std::find(journal.begin(), journal.end(), event) - journal.begin();
    };
    EXPECT_LT(position("sync " + blob), position("sync_dir blobs"));
    EXPECT_LT(position("sync_dir blobs"), position("write db"));
    EXPECT_LT(position("write db"), static_cast<std::ptrdiff_t>(journal.size()));
  }
  open.close();
}

TEST_F(LogTest, AtMost127WritersHoldSlotsInOneBuffer) {
  auto open = open_log(config(4096)).value();
  std::vector<Reservation> held;
  {
    const ebr::Guard guard;
    for (int i = 0; i < 127; ++i) held.push_back(open.log->reserve(LogKind::Replace, 2, Filler{1}, guard).value());
  }
  std::atomic<bool> reserved{false};
  std::thread late([&] {
    const ebr::Guard guard;
    auto reservation = open.log->reserve(LogKind::Replace, 2, Filler{1}, guard).value();
    reserved = true;
    ASSERT_TRUE(std::move(reservation).complete());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(reserved.load());
  {
    const ebr::Guard guard;
    EXPECT_EQ(iobuf_header::n_writers(open.log->iobufs().current(guard)->header.load()), 127u);
  }
  ASSERT_TRUE(std::move(held.back()).complete());
  late.join();
  EXPECT_TRUE(reserved.load());
  for (std::size_t i = 0; i + 1 < held.size(); ++i) ASSERT_TRUE(std::move(held[i]).complete());
  ASSERT_TRUE(open.log->flush());
  open.close();
}

TEST_F(LogTest, AGlobalErrorFailsReservationsAndFlushesAtOnce) {
  auto open = open_log(config()).value();
  open.log->config().inner.set_global_error(Error::unsupported("stop"));
  {
    const ebr::Guard guard;
    const auto refused = open.log->reserve(LogKind::Replace, 2, Filler{3}, guard);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Unsupported: stop");
  }
  const auto flushed = open.log->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().display(), "Unsupported: stop");
  open.close();
}

// With the device full the log goes on in the segments it allocated beforehand; when those are used up a
// new segment is refused to reservations with the no-space error, without stopping the log: what was
// reserved is still written and read back, and reservations succeed again once space returns.
TEST_F(LogTest, AFullDeviceRefusesNewSegmentsUntilSpaceReturns) {
  auto open = open_log(config()).value();
  faulty_->device_full = true;
  struct Written {
    Lsn lsn;
    DiskPtr pointer;
    IVec value;
  };
  std::vector<Written> written;
  std::optional<Error> refused;
  for (std::uint64_t seq = 0; seq < 1000 && !refused; ++seq) {
    const ebr::Guard guard;
    const IVec value = testing::value_of(2, seq, 100);
    auto reservation = open.log->reserve(LogKind::Replace, 2, value, guard);
    if (!reservation) {
      refused = reservation.error();
      break;
    }
    written.push_back({reservation->lsn(), reservation->pointer(), value});
    ASSERT_TRUE(std::move(*reservation).complete());
  }
  ASSERT_TRUE(refused) << "no reservation was refused";
  ASSERT_TRUE(refused->is<Error::Io>() && refused->as<Error::Io>().error.is_no_space()) << refused->display();
  EXPECT_GT(written.size(), 8u * 1024 / 116) << "the allocated segments were not used";
  EXPECT_FALSE(open.log->config().inner.global_error());
  ASSERT_TRUE(open.log->flush());
  for (const Written& w : written) EXPECT_EQ(testing::read_value(*open.log, 2, w.lsn, w.pointer).value(), w.value);

  faulty_->device_full = false;
  const Lsn later = put(*open.log, 100);
  EXPECT_GT(later, written.back().lsn);
  ASSERT_TRUE(open.log->flush());
  open.close();
}

TEST_F(LogTest, BatchManifestsAndCompression) {
  auto open = open_log(Config().path(dir_.path()).segment_size(1024).flush_every_ms(std::nullopt).use_compression(true)).value();
  auto guard = std::make_optional<ebr::Guard>();
  auto manifest = open.log->begin_batch(*guard).value();
  const LogOffset manifest_at = manifest.pointer().offset;
  auto item = open.log->reserve(LogKind::Replace, 4, IVec(std::string(100, 'x')), *guard).value();
  const auto item_at = item.pointer();
  const Lsn item_lsn = item.lsn();
  ASSERT_TRUE(std::move(item).complete());
  ASSERT_TRUE(std::move(manifest).mark_writebatch(open.log->max_reserved_lsn()));
  ASSERT_TRUE(open.log->flush());
  // The manifest is stored plainly; the item as a compressed byte string that reads back whole.
  const LogRead manifest_read = read_at(*open.log, manifest_at, 0);
  ASSERT_TRUE(manifest_read.is<LogRead::BatchManifest>()) << manifest_read.debug();
  EXPECT_EQ(manifest_read.as<LogRead::BatchManifest>().last_lsn, open.log->max_reserved_lsn());
  EXPECT_EQ(testing::read_value(*open.log, 4, item_lsn, item_at).value(), IVec(std::string(100, 'x')));
  EXPECT_LT(read_at(*open.log, item_at.offset, 0).as<LogRead::Inline>().total, 60u);

  // A batch that reserved nothing after its manifest is cancelled and records no batch.
  auto empty = open.log->begin_batch(*guard).value();
  const LogOffset empty_at = empty.pointer().offset;
  ASSERT_TRUE(std::move(empty).mark_writebatch(empty.lsn()));
  ASSERT_TRUE(open.log->flush());
  EXPECT_TRUE(read_at(*open.log, empty_at, 0).is<LogRead::Canceled>());
  guard.reset();
  open.close();
}

TEST_F(LogTest, AThreadHoldingAnOpenSlotNeverWaitsOnItItself) {
  auto open = open_log(config(4096)).value();
  Log& log = *open.log;
  put(log, 20);
  auto guard = std::make_optional<ebr::Guard>();
  // The batch's manifest holds its sealed buffer back until the batch closes.
  auto manifest = log.begin_batch(*guard).value();
  auto later = log.reserve(LogKind::Replace, 4, IVec("later"), *guard).value();
  const auto later_at = later.pointer();
  const Lsn later_lsn = later.lsn();
  ASSERT_TRUE(std::move(later).complete());

  // A write made after the manifest reads back: its own buffer is sealed, written and synced.
  EXPECT_EQ(testing::read_value(log, 4, later_lsn, later_at).value(), IVec("later"));
  // A flush makes durable what lies below the held buffer and returns instead of waiting for it.
  ASSERT_TRUE(log.flush());
  EXPECT_EQ(log.stable_lsn(), manifest.lsn() - 1);

  // A fragment sharing a buffer with a slot this thread holds cannot become durable first: refused.
  auto neighbour = log.reserve(LogKind::Replace, 5, IVec("neighbour"), *guard).value();
  const auto neighbour_at = neighbour.pointer();
  const Lsn neighbour_lsn = neighbour.lsn();
  ASSERT_TRUE(std::move(neighbour).complete());
  auto open_slot = log.reserve(LogKind::Replace, 6, IVec("open"), *guard).value();
  const auto refused = log.read(5, neighbour_lsn, neighbour_at);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Error::ReportableBug>()) << refused.error().display();
  ASSERT_TRUE(std::move(open_slot).complete());
  EXPECT_EQ(testing::read_value(log, 5, neighbour_lsn, neighbour_at).value(), IVec("neighbour"));

  // Once the batch closes, everything becomes durable.
  ASSERT_TRUE(std::move(manifest).mark_writebatch(log.max_reserved_lsn()));
  ASSERT_TRUE(log.flush());
  EXPECT_GE(log.stable_lsn(), log.max_reserved_lsn());
  guard.reset();
  open.close();
}

TEST_F(LogTest, AWriteTaskEndingAbnormallyFailsFlushesInsteadOfHangingThem) {
  auto open = open_log(config()).value();
  put(*open.log, 20);
  faulty_->throw_on_write = true;
  const auto flushed = open.log->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().display(),
            "Unexpected bug has happened: a log write task ended abnormally. PLEASE REPORT THIS BUG!");
  open.close();
}

TEST(StabilityIntervals, OutOfOrderRangesAndBatches) {
  // Ranges completing out of order wait until the prefix reaches them.
  StabilityIntervals intervals(-1);
  EXPECT_EQ(intervals.mark_fsync(100, 199), -1);
  EXPECT_EQ(intervals.mark_fsync(200, 299), -1);
  EXPECT_EQ(intervals.mark_fsync(0, 99), 299);
  EXPECT_TRUE(intervals.fsynced_ranges.empty());

  // An open batch holds publication at its manifest; reaching its low mark publishes low - 1; reaching
  // its high mark removes it.
  StabilityIntervals batch(99);
  batch.batches.emplace(150, 400);
  EXPECT_EQ(batch.mark_fsync(200, 299), 99);
  EXPECT_EQ(batch.mark_fsync(100, 199), 149);
  EXPECT_EQ(batch.mark_fsync(300, 450), 450);
  EXPECT_TRUE(batch.batches.empty());

  // A batch wholly above the durable prefix does not hold back what lies below it.
  StabilityIntervals above(99);
  above.batches.emplace(300, 500);
  EXPECT_EQ(above.mark_fsync(100, 199), 199);
  EXPECT_EQ(above.mark_fsync(200, 299), 299);
  EXPECT_EQ(above.mark_fsync(400, 500), 299);
  EXPECT_EQ(above.mark_fsync(300, 399), 500);
  EXPECT_TRUE(above.batches.empty());
}

}  // namespace
}  // namespace vask::pagecache
