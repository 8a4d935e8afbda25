/*
 * Writes a small log, closes it, in some tests damages a file, then reopens it and checks the
 * snapshot and page values that recovery rebuilds. The usual path is write_and_close, an edit of
 * the closed files, open_log and value_in. Edits come between close and open because recovery runs
 * inside open_log, and the places write_and_close returns tell a test which bytes or blobs to hit.
 * The snapshot encoding is checked separately, without a log.
 */
#include <gtest/gtest.h>

#include "tests/unit/vask/pagecache/log_fixture.hpp"
#include "tests/unit/vask/support/support.hpp"
#include "vask/pagecache/iterator.hpp"
#include "vask/pagecache/snapshot.hpp"

namespace vask::pagecache {
namespace {

using testing::open_log;
using testing::Pages;
using testing::TempDir;
using testing::value_of;

class Recovery : public ::testing::Test {
 protected:
  Config config() const {
    return Config().path(dir_.path()).segment_size(1024).flush_every_ms(std::nullopt).file_system(faulty_);
  }

  // Writes the values in order on a fresh log (value sizes above 204 bytes go to blobs) and closes it
  // cleanly. Returns where each write landed.
  std::vector<CacheInfo> write_and_close(const std::vector<std::pair<PageId, IVec>>& writes) {
    auto open = open_log(config()).value();
    Pages pages(*open.log, 16);
    std::vector<CacheInfo> landed;
    for (const auto& [pid, value] : writes) {
      EXPECT_TRUE(pages.write(pid, value));
      // Read straight after its write, because a later write to the same page moves current(). So
      // landed[i] belongs to writes[i] even when a page appears twice.
      landed.push_back(pages.current(pid)->second);
    }
    EXPECT_TRUE(open.log->flush());
    open.close();
    return landed;
  }

  std::vector<std::string> snapshot_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("snap.")) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The value the reopened log holds for a page, or nothing.
  static std::optional<IVec> value_in(testing::OpenLog& open, PageId pid) {
    if (pid >= open.snapshot.pt.size() || !open.snapshot.pt[pid].is_present()) return std::nullopt;
    // Only the base fragment is read; frags are not applied. A failed read does not come back as
    // nothing, so tests that expect one call read() on the log instead.
    const auto& base = std::get<PageState::Present>(open.snapshot.pt[pid].value).base;
    return testing::read_value(*open.log, pid, base.lsn, base.pointer).value();
  }

  // Flips one bit, so a second call on the same offset undoes it. Call it only while the log is
  // closed, as it rewrites the whole file.
  void flip_byte(LogOffset at) {
    auto bytes = testing::read_file(dir_.path() / "db");
    bytes[at] ^= 0x40;
    testing::write_file(dir_.path() / "db", bytes);
  }

  TempDir dir_;
  std::shared_ptr<testing::FaultyFileSystem> faulty_ = std::make_shared<testing::FaultyFileSystem>();
};

TEST(SnapshotFile, NameAndEncodingRoundTrip) {
  // 600000 is 0x927C0, padded to 16 hex digits. The fixed width makes name order match lsn order.
  EXPECT_EQ(snapshot_file_name(600000), "snap.00000000000927C0");
  EXPECT_EQ(snapshot_file_name(0), "snap.0000000000000000");
  Snapshot snapshot{1234, 2048, {}};
  PageState::Present present{{20, DiskPtr::inline_at(20), 30}, {}};
  // The base and 254 fragments make 255, the largest count that fits in the single count byte
  // checked below.
  for (int i = 0; i < 254; ++i) present.frags.push_back({100 + i, DiskPtr::blob_at(100 + i, 7), 16});
  snapshot.pt = {PageState{PageState::Free{}}, PageState{present}, PageState{PageState::Free{90, DiskPtr::inline_at(90)}}};
  std::vector<std::uint8_t> bytes(snapshot.serialized_size());
  serialization::Output out(bytes);
  snapshot.serialize_into(out);
  EXPECT_TRUE(out.empty());
  // The stable lsn (8 bytes), the active segment (2-byte varint), the gap (11 bytes), then the count byte.
  EXPECT_EQ(bytes[8 + 2 + 11], 255);
  serialization::Input in(bytes);
  EXPECT_EQ(Snapshot::deserialize(in).value(), snapshot);

  // Encoded from pieces, each the states of a run of pages, the bytes are the same wherever runs end.
  for (std::size_t end = 0; end <= snapshot.pt.size(); ++end) {
    // With end at 0 the first piece stays empty, with 3 the second does, and 1 and 2 split the
    // three pages between them.
    std::vector<std::vector<std::uint8_t>> pieces(2);
    for (std::size_t pid = 0; pid < snapshot.pt.size(); ++pid) append_page_state(snapshot.pt[pid], pieces[pid < end ? 0 : 1]);
    EXPECT_EQ(encode_snapshot(1234, 2048, pieces), bytes) << end;
  }
}

TEST_F(Recovery, AnEmptyDirectoryWritesNoSnapshotAndACleanReopenWritesOne) {
  {
    testing::LogCapture capture;
    auto open = open_log(config()).value();
    EXPECT_TRUE(capture.contains(log::Level::Trace, "db is empty, returning default snapshot"));
    EXPECT_EQ(open.snapshot, Snapshot{});
    open.close();
  }
  EXPECT_TRUE(snapshot_names().empty());
  write_and_close({{2, value_of(2, 1, 40)}, {3, value_of(3, 1, 300)}});
  faulty_->record_journal(true);
  auto open = open_log(config()).value();
  const Lsn stable = *open.snapshot.stable_lsn;
  // The renamed snapshot is durable in its directory before anything else happens to the files.
  const auto journal = faulty_->journal();
  const auto renamed = std::find(journal.begin(), journal.end(), "rename " + snapshot_file_name(stable));
  ASSERT_NE(renamed, journal.end());
  EXPECT_EQ(*(renamed + 1), "sync_dir " + dir_.path().filename().string());
  EXPECT_EQ(snapshot_names(), std::vector<std::string>{snapshot_file_name(stable)});
  // The offset is the active segment's start plus the stable lsn's place within its 1024 bytes:
  // segment 0 with lsn 150 would give 150.
  EXPECT_EQ(open.snapshot.recovered_coords(1024), (std::pair<std::optional<LogOffset>, std::optional<Lsn>>(
                                                      *open.snapshot.active_segment + stable % 1024, stable)));
  EXPECT_EQ(value_in(open, 3), value_of(3, 1, 300));
  open.close();
  // Reopening without writes keeps the same snapshot file.
  auto again = open_log(config()).value();
  EXPECT_EQ(again.snapshot.stable_lsn, stable);
  EXPECT_EQ(snapshot_names(), std::vector<std::string>{snapshot_file_name(stable)});
  again.close();
}

TEST_F(Recovery, AHalfWrittenLastMessageEndsTheLogAndTheRestOfItsSegmentIsZeroed) {
  const auto landed = write_and_close({{2, value_of(2, 1, 40)}, {2, value_of(2, 2, 40)}});
  // Messages have an 8-byte header, so byte 20 lies in the body of the second write. The flip
  // stands for a write that stopped midway.
  flip_byte(landed[1].pointer.offset + 20);
  auto open = open_log(config()).value();
  EXPECT_EQ(value_in(open, 2), value_of(2, 1, 40));
  EXPECT_EQ(open.snapshot.stable_lsn, landed[1].lsn);
  EXPECT_EQ(open.snapshot.active_segment, 0u);
  const auto bytes = testing::read_file(dir_.path() / "db");
  // An lsn works as a file offset here because the segment at offset 0 also starts at lsn 0.
  EXPECT_TRUE(std::all_of(bytes.begin() + landed[1].lsn, bytes.begin() + 1023, [](auto b) { return b == 0; }));
  open.close();
}

TEST_F(Recovery, ALogEndingInTheRedZoneContinuesAtTheNextSegment) {
  // 20 header bytes and five messages of 8 + 192 bytes leave 4 bytes: inside the last 32.
  std::vector<std::pair<PageId, IVec>> writes;
  // 191 value bytes stay under the blob limit and take 192 in the log, so the five messages end at
  // 20 + 5 * 200 = 1020.
  for (PageId pid = 2; pid < 7; ++pid) writes.emplace_back(pid, IVec(std::vector<std::uint8_t>(191, pid)));
  const auto landed = write_and_close(writes);
  ASSERT_EQ(landed.back().lsn + static_cast<Lsn>(landed.back().log_size), 1024 - 4);
  auto open = open_log(config()).value();
  // The 4 bytes left are too few to go on at 1020, so the stable lsn skips to 1024, and no segment
  // is active.
  EXPECT_EQ(open.snapshot.stable_lsn, 1024);
  EXPECT_EQ(open.snapshot.active_segment, std::nullopt);
  EXPECT_EQ(open.snapshot.recovered_coords(1024).second, 1024);
  open.close();
}

TEST_F(Recovery, ATornBatchIsDroppedWhole) {
  CacheInfo second_item;
  {
    auto open = open_log(config()).value();
    Pages pages(*open.log, 8);
    ASSERT_TRUE(pages.write(2, value_of(2, 1, 40)));
    ASSERT_TRUE(pages.write(3, value_of(3, 1, 40)));
    {
      const ebr::Guard guard;
      // Opened before the two writes and sealed after them with the highest lsn reserved, so the
      // batch spans both.
      auto manifest = open.log->begin_batch(guard).value();
      ASSERT_TRUE(pages.write(2, value_of(2, 2, 40)));
      ASSERT_TRUE(pages.write(3, value_of(3, 2, 40)));
      second_item = pages.current(3)->second;
      ASSERT_TRUE(std::move(manifest).mark_writebatch(open.log->max_reserved_lsn()));
    }
    ASSERT_TRUE(open.log->flush());
    open.close();
  }
  // Only the second item is damaged. Page 2's new value is intact in the log, yet it must go too,
  // or half a batch would survive.
  flip_byte(second_item.pointer.offset + 12);
  auto open = open_log(config()).value();
  EXPECT_EQ(value_in(open, 2), value_of(2, 1, 40));
  EXPECT_EQ(value_in(open, 3), value_of(3, 1, 40));
  open.close();
}

TEST_F(Recovery, OnlyWellNamedSnapshotsAreReadAndLeftoversAreRemoved) {
  write_and_close({{2, value_of(2, 1, 40)}});
  // This reopen puts a finished snapshot on disk; write_and_close leaves none when it starts from
  // an empty directory.
  auto first = open_log(config()).value();
  const Lsn stable = *first.snapshot.stable_lsn;
  first.close();
  // A partial newer snapshot and an unrelated file sharing the prefix.
  testing::write_file(dir_.path() / (snapshot_file_name(stable + 5000) + ".generating"), testing::bytes_of({1, 2, 3}));
  testing::write_file(dir_.path() / "snap.notes", testing::bytes_of({4}));
  auto open = open_log(config()).value();
  EXPECT_EQ(open.snapshot.stable_lsn, stable);
  EXPECT_EQ(value_in(open, 2), value_of(2, 1, 40));
  // By its lsn, 5000 ahead, the .generating file would be the newest, yet it is ignored and
  // deleted, while snap.notes stays. Digits sort before letters, hence this order.
  EXPECT_EQ(snapshot_names(), (std::vector<std::string>{snapshot_file_name(stable), "snap.notes"}));
  open.close();
}

TEST_F(Recovery, MissingOrDamagedBlobsFailTheirPagesOnly) {
  const auto landed = write_and_close({{2, value_of(2, 1, 300)},
                                       {3, value_of(3, 1, 300)},
                                       {4, value_of(4, 1, 300)},
                                       {4, value_of(4, 2, 40)}});
  std::filesystem::remove(dir_.path() / "blobs" / std::to_string(landed[0].pointer.blob_lsn));
  auto damaged = testing::read_file(dir_.path() / "blobs" / std::to_string(landed[1].pointer.blob_lsn));
  damaged.back() ^= 1;
  testing::write_file(dir_.path() / "blobs" / std::to_string(landed[1].pointer.blob_lsn), damaged);
  // landed[2] is page 4's first version, held in a blob; landed[3] is 40 bytes and inline, so
  // losing this file must not matter.
  std::filesystem::remove(dir_.path() / "blobs" / std::to_string(landed[2].pointer.blob_lsn));

  auto open = open_log(config()).value();
  // Page 2 stays on its missing blob and fails loudly; page 3's damaged blob counts as missing, not as
  // the end of the log; page 4 was replaced after its blob.
  const auto& page2 = std::get<PageState::Present>(open.snapshot.pt[2].value).base;
  const auto read2 = open.log->read(2, page2.lsn, page2.pointer);
  ASSERT_FALSE(read2);
  EXPECT_EQ(read2.error().as<Error::Io>().error.kind(), IoErrorKind::NotFound);
  const auto& page3 = std::get<PageState::Present>(open.snapshot.pt[3].value).base;
  EXPECT_FALSE(open.log->read(3, page3.lsn, page3.pointer));
  EXPECT_EQ(value_in(open, 4), value_of(4, 2, 40));
  open.close();
}

TEST_F(Recovery, AReadErrorFailsTheOpenAndChangesNothing) {
  write_and_close({{2, value_of(2, 1, 40)}, {3, value_of(3, 1, 300)}});
  const auto before = testing::read_file(dir_.path() / "db");
  // The paths fail in turn, each on its own file system object so that faults do not add up. The
  // second pass relies on the first having left the files unchanged.
  for (const auto& failing : {dir_.path() / "db", dir_.path() / "blobs"}) {
    SCOPED_TRACE(failing.string());
    auto faulty = std::make_shared<testing::FaultyFileSystem>();
    faulty->fail_reads_on(failing);
    const auto opened =
        open_log(Config().path(dir_.path()).segment_size(1024).flush_every_ms(std::nullopt).file_system(faulty));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is<Error::Io>()) << opened.error().display();
    // A failed read must not pass for the end of the log: recovery would then zero the rest of the
    // segment and lose good messages.
    EXPECT_EQ(testing::read_file(dir_.path() / "db"), before);
    EXPECT_TRUE(snapshot_names().empty());
  }
}

TEST_F(Recovery, UnreferencedBlobsBelowTheStableLsnAreRemovedAtOpen) {
  // The blob of page 2's first version was replaced; its removal waited for a deactivation that never
  // came before the close.
  const auto landed = write_and_close({{2, value_of(2, 1, 300)}, {2, value_of(2, 2, 40)}, {5, value_of(5, 1, 300)}});
  const auto replaced = dir_.path() / "blobs" / std::to_string(landed[0].pointer.blob_lsn);
  // Shows that the close left the blob behind, so its absence below is the work of the open.
  ASSERT_TRUE(std::filesystem::exists(replaced));
  auto open = open_log(config()).value();
  EXPECT_FALSE(std::filesystem::exists(replaced));
  EXPECT_EQ(value_in(open, 5), value_of(5, 1, 300));
  // Pages 0, 1, 3 and 4 were never written: stored as gaps, which a further reopen accepts.
  EXPECT_TRUE(open.snapshot.pt[3].is_gap());
  open.close();
  auto again = open_log(config()).value();
  EXPECT_EQ(value_in(again, 2), value_of(2, 2, 40));
  again.close();
}

TEST_F(Recovery, ADamagedSnapshotFileFailsTheOpen) {
  write_and_close({{2, value_of(2, 1, 40)}});
  open_log(config()).value().close();
  const auto path = dir_.path() / snapshot_names().at(0);
  auto bytes = testing::read_file(path);
  bytes[3] ^= 1;
  testing::write_file(path, bytes);
  const auto opened = open_log(config());
  ASSERT_FALSE(opened);
  // The damage is reported, not bypassed by rebuilding the pages from the log, which is itself
  // intact.
  EXPECT_TRUE(opened.error().is<Error::Corruption>());
}

}  // namespace
}  // namespace vask::pagecache
