// The index write-ahead log: its bytes, its scans over damaged files, the watermarks file and the cuts.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/tasks/indexing/wal.hpp"
#include "src/tasks/indexing/wal_format.hpp"
#include "tests/unit/src/tasks/support/task_support.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::tasks::indexing {
namespace {

namespace fs = std::filesystem;
using value_types::IndexValue;

using tasks::testing::text;

// Little-endian u64 as 8 bytes.
std::string le(std::uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}
std::string bytes_of_text(std::string_view value) { return le(value.size()) + std::string(value); }

// The decoder's refusal; empty when it decoded.
template <typename T>
std::string error_of(const std::expected<T, std::string>& decoded) {
  return decoded ? std::string() : decoded.error();
}

class WalTest : public kestrova::testing::RuntimeFixture {
 protected:
  WalTest() : RuntimeFixture("kestrova_index_wal_") {}

  std::shared_ptr<IndexWal> open() {
    auto wal = IndexWal::open(dir_);
    EXPECT_TRUE(wal.has_value()) << wal.error().to_string();
    return wal ? *wal : nullptr;
  }
  std::string file(PersistentKind kind) { return read_file((dir_ / wal_file_name(kind)).string()); }
  // The file holds `expected` and then nothing but zero bytes: the space an open log allocates ahead of
  // its records.
  ::testing::AssertionResult holds(PersistentKind kind, const std::string& expected) {
    const std::string bytes = file(kind);
    if (!bytes.starts_with(expected) || bytes.find_first_not_of('\0', expected.size()) != std::string::npos) {
      return ::testing::AssertionFailure() << "the file of " << bytes.size() << " bytes does not hold the "
                                           << expected.size() << " expected ones followed by zero bytes";
    }
    return ::testing::AssertionSuccess();
  }
  void put_file(PersistentKind kind, const std::string& bytes) {
    write_file((dir_ / wal_file_name(kind)).string(), bytes);
  }
  static std::string record(std::uint64_t seq, const std::string& payload) {
    return *wal_format::frame_record(seq, payload);
  }
  // A file of the current form holding `records`.
  static std::string image(const std::string& records) { return std::string(wal_format::kFileHeader) + records; }
  // A record as files were written before the checksum: length, sequence number, payload.
  static std::string legacy_record(std::uint64_t seq, const std::string& payload) {
    return record(seq, payload).substr(0, 12) + payload;
  }
};

TEST_F(WalTest, RecordHeaderIsLittleEndianLengthThenBigEndianSequenceThenChecksum) {
  const std::string framed = record(1, std::string(20, 'x'));
  EXPECT_EQ(framed.substr(0, 12), std::string("\x14\0\0\0" "\0\0\0\0\0\0\0\x01", 12));
  EXPECT_EQ(framed.substr(12, 4), "\x3a\x7b\x7b\xc2");  // CRC-32 of the 12 bytes before it and the payload
  EXPECT_EQ(framed.size(), 36u);
  EXPECT_EQ(record(0x0102030405060708, "").substr(0, 12),
            std::string("\0\0\0\0\x01\x02\x03\x04\x05\x06\x07\x08", 12));
  EXPECT_EQ(wal_format::kFileHeader, std::string_view("KIDXWAL\x02", 8));
}

// Values are stored as the JSON text they hold: absent stays absent, text as it is, a parsed value
// compact (a string with its quotes); they come back in text form.
TEST_F(WalTest, KvPayloadGoldenBytesAndReplayForm) {
  const KvTask task{text("s"), text("k"),
                    {std::nullopt, IndexValue::raw("{\"a\": 1}"), IndexValue::parsed(5), IndexValue::parsed("abc")},
                    {Key{1}, (Key{2} << 64) | 3}};
  const std::string payload = wal_format::encode(*wal_format::to_wal_kv(task));
  const std::string expected = bytes_of_text("s") + bytes_of_text("k") + le(4) + std::string(1, '\0') + "\x01" +
                               bytes_of_text("{\"a\": 1}") + "\x01" + bytes_of_text("5") + "\x01" +
                               bytes_of_text("\"abc\"") + le(2) + le(1) + le(0) + le(3) + le(2);
  EXPECT_EQ(payload, expected);

  auto decoded = wal_format::decode_kv(payload);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const KvTask replayed = wal_format::from_wal_kv(*decoded);
  EXPECT_EQ(*replayed.store, "s");
  EXPECT_EQ(replayed.values, (std::vector<std::optional<IndexValue>>{std::nullopt, IndexValue::raw("{\"a\": 1}"),
                                                                     IndexValue::raw("5"), IndexValue::raw("\"abc\"")}));
  EXPECT_EQ(replayed.keys, task.keys);
}

// Every kind's item comes back from its file as it went in (compared through its encoding).
TEST_F(WalTest, EveryKindRoundTripsThroughItsFile) {
  auto wal = open();
  const TimestampTask stamps{text("s"), text("k"), {TimestampMap{{"t", -1}, {"u", 7}}, std::nullopt, TimestampMap{}},
                             {Key{1}, Key{2}, Key{3}}};
  const SchemaAddTask schema_add{text("s"), text("k"), {"one"}, {Key{4}, Key{5}}};
  const SchemaRemoveTask schema_remove{text("s"), text("k"), {std::nullopt, "two"}, {Key{6}, Key{7}}};
  const GlobalKeysTask global{text("s"), text("k\xC3\xA9"), {~Key{0}}};
  wal->append(PersistentKind::AddTimestamp, 1, stamps);
  wal->append(PersistentKind::RemoveTimestamp, 2, stamps);
  wal->append(PersistentKind::AddSchema, 3, schema_add);
  wal->append(PersistentKind::RemoveSchema, 4, schema_remove);
  wal->append(PersistentKind::AddGlobalKeys, 5, global);
  wal->append(PersistentKind::RemoveGlobalKeys, 6, global);

  auto encoded_scan = [&](auto sample, PersistentKind kind) {
    std::vector<std::pair<std::uint64_t, std::string>> found;
    for (const auto& numbered : IndexWal::scan<decltype(sample)>(dir_, kind, 0)) {
      found.emplace_back(numbered.seq, wal_format::encode(numbered.item));
    }
    return found;
  };
  using Found = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(encoded_scan(stamps, PersistentKind::AddTimestamp), (Found{{1, wal_format::encode(stamps)}}));
  EXPECT_EQ(encoded_scan(stamps, PersistentKind::RemoveTimestamp), (Found{{2, wal_format::encode(stamps)}}));
  EXPECT_EQ(encoded_scan(schema_add, PersistentKind::AddSchema), (Found{{3, wal_format::encode(schema_add)}}));
  EXPECT_EQ(encoded_scan(schema_remove, PersistentKind::RemoveSchema),
            (Found{{4, wal_format::encode(schema_remove)}}));
  EXPECT_EQ(encoded_scan(global, PersistentKind::AddGlobalKeys), (Found{{5, wal_format::encode(global)}}));
  EXPECT_EQ(encoded_scan(global, PersistentKind::RemoveGlobalKeys), (Found{{6, wal_format::encode(global)}}));
  EXPECT_EQ(wal->max_seq(PersistentKind::RemoveGlobalKeys), 6u);
  EXPECT_TRUE(errors().empty());
}

// A damaged payload is refused with a text, and a count in it never reserves more than the record holds
// (a count of 2^60 keys would otherwise ask for 16 EiB).
TEST_F(WalTest, DecoderRefusesDamagedPayloads) {
  const std::string names = bytes_of_text("s") + bytes_of_text("k");
  auto global_keys = [](const std::string& payload) { return error_of(wal_format::decode_global_keys(payload)); };
  auto schema_remove = [](const std::string& payload) { return error_of(wal_format::decode_schema_remove(payload)); };
  auto kv = [](const std::string& payload) { return error_of(wal_format::decode_kv(payload)); };

  EXPECT_EQ(global_keys(bytes_of_text("\xFF") + bytes_of_text("k") + le(0)), "invalid UTF-8 in a text");
  EXPECT_EQ(schema_remove(names + le(1) + "\x02"), "invalid option flag 2");
  EXPECT_EQ(schema_remove(names + le(1) + "\x01" + le(100) + "abc"),
            "a text of 100 bytes runs past the end of the record");
  EXPECT_EQ(global_keys(names + le(std::uint64_t{1} << 60)),
            "1152921504606846976 elements of a key list run past the end of the record");
  EXPECT_EQ(kv(names + le(std::uint64_t{1} << 62)),
            "4611686018427387904 elements of a value list run past the end of the record");
  EXPECT_EQ(global_keys(names), "an integer of 8 bytes runs past the end of the record");

  // Bytes after the last field are ignored.
  auto extra = wal_format::decode_global_keys(names + le(1) + le(9) + le(0) + "trailing");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->keys, std::vector<Key>{9});
}

TEST_F(WalTest, TornFilesReplayTheirWholeRecords) {
  const GlobalKeysTask item{text("s"), text("k"), {Key{1}}};
  const std::string one = record(1, wal_format::encode(item));
  const std::string two = record(2, wal_format::encode(item));

  // A header cut short ends the file silently; so does a file header cut short.
  put_file(PersistentKind::AddGlobalKeys, image(one + two + two.substr(0, 5)));
  EXPECT_EQ(IndexWal::scan<GlobalKeysTask>(dir_, PersistentKind::AddGlobalKeys, 0).size(), 2u);
  put_file(PersistentKind::RemoveGlobalKeys, image("").substr(0, 5));
  EXPECT_TRUE(IndexWal::scan<GlobalKeysTask>(dir_, PersistentKind::RemoveGlobalKeys, 0).empty());
  EXPECT_TRUE(logs().empty());

  // A payload cut short is reported and ends the file.
  put_file(PersistentKind::AddKv, image(std::string("\x64\0\0\0", 4) + std::string(12, '\0') + std::string(40, 'x')));
  EXPECT_TRUE(IndexWal::scan<KvTask>(dir_, PersistentKind::AddKv, 0).empty());
  EXPECT_EQ(errors(), std::vector<std::string>{"WAL add_kv.wal: truncated record at offset 8 (need 100 bytes, have 40)"});

  // Missing files give nothing.
  EXPECT_TRUE(IndexWal::scan<SchemaAddTask>(dir_ / "absent", PersistentKind::AddSchema, 0).empty());
}

// A record whose bytes changed fails its checksum: the walk stops there, so neither it nor anything
// after it is read, even where its length still leads to a well-formed neighbour.
TEST_F(WalTest, ADamagedRecordEndsTheFile) {
  const GlobalKeysTask item{text("s"), text("k"), {Key{1}}};
  const std::string one = record(1, wal_format::encode(item));
  std::string two = record(2, wal_format::encode(item));
  two.back() ^= 0x01;
  put_file(PersistentKind::AddGlobalKeys, image(one + two + record(3, wal_format::encode(item))));
  const auto found = IndexWal::scan<GlobalKeysTask>(dir_, PersistentKind::AddGlobalKeys, 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].seq, 1u);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rfind("WAL add_global_keys.wal: damaged record at offset " + std::to_string(8 + one.size()) +
                                  " (checksum ",
                              0),
            0u)
      << errors()[0];

  // Opening cuts the damaged tail off, so the next record follows the sound ones.
  auto wal = open();
  EXPECT_TRUE(holds(PersistentKind::AddGlobalKeys, image(one)));
  wal->append(PersistentKind::AddGlobalKeys, 4, item);
  EXPECT_TRUE(holds(PersistentKind::AddGlobalKeys, image(one + record(4, wal_format::encode(item)))));
}

// Files written before the checksum are still read, and opening rewrites them in the current form, so
// that the records appended after them are checksummed like the rest.
TEST_F(WalTest, LegacyFilesAreReadAndRewrittenWhenOpened) {
  const SchemaAddTask item{text("s"), text("k"), {"a"}, {Key{1}}};
  const std::string payload = wal_format::encode(item);
  put_file(PersistentKind::AddSchema, legacy_record(1, payload) + legacy_record(2, payload) + "\x05\0");
  auto before = IndexWal::scan<SchemaAddTask>(dir_, PersistentKind::AddSchema, 1);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].seq, 2u);

  auto wal = open();
  wal->append(PersistentKind::AddSchema, 3, item);
  EXPECT_TRUE(holds(PersistentKind::AddSchema, image(record(1, payload) + record(2, payload) + record(3, payload))));
  EXPECT_EQ(IndexWal::scan<SchemaAddTask>(dir_, PersistentKind::AddSchema, 0).size(), 3u);
  EXPECT_TRUE(errors().empty());
}

// An append cut short by a failed write is cut off again: the next record follows the last whole one, and
// recovery reads every record written whole. Here the file-size limit fails it: the log cannot allocate
// space ahead of its records under it, so it writes each record with a system call, which the limit
// stops part-way.
TEST_F(WalTest, AFailedAppendLeavesNoTornRecord) {
  auto wal = open();
  const GlobalKeysTask item{text("s"), text("k"), {Key{1}, Key{2}, Key{3}}};
  const std::string one = record(1, wal_format::encode(item));
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = image(one).size() + 20;  // the second record stops 20 bytes in
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  wal->append(PersistentKind::AddGlobalKeys, 1, item);
  const std::string first = file(PersistentKind::AddGlobalKeys);
  wal->append(PersistentKind::AddGlobalKeys, 2, item);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  ASSERT_EQ(first, image(one));

  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rfind("WAL append add_global_keys.wal seq=2: ", 0), 0u) << errors()[0];
  EXPECT_TRUE(holds(PersistentKind::AddGlobalKeys, image(one)));
  EXPECT_EQ(wal->max_seq(PersistentKind::AddGlobalKeys), 1u);

  wal->append(PersistentKind::AddGlobalKeys, 3, item);
  const auto found = IndexWal::scan<GlobalKeysTask>(dir_, PersistentKind::AddGlobalKeys, 0);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].seq, 1u);
  EXPECT_EQ(found[1].seq, 3u);
  EXPECT_EQ(found[1].item.keys, item.keys);
  EXPECT_EQ(errors().size(), 1u);
}

// Records at or below the watermark are not decoded, so damage there is not reported; damage above it is
// reported and skipped, and the records after it still count.
TEST_F(WalTest, ScanDecodesOnlyAboveTheWatermark) {
  const SchemaAddTask item{text("s"), text("k"), {"a"}, {Key{1}}};
  put_file(PersistentKind::AddSchema,
           image(record(3, "junk") + record(4, "junk") + record(5, wal_format::encode(item))));
  const auto found = IndexWal::scan<SchemaAddTask>(dir_, PersistentKind::AddSchema, 3);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].seq, 5u);
  const auto lines = errors();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WAL recover add_schema.wal seq=4: ", 0), 0u) << lines[0];
}

// Opening cuts a torn tail, so records appended afterwards are readable.
TEST_F(WalTest, OpenCutsATornTail) {
  const GlobalKeysTask item{text("s"), text("k"), {Key{1}}};
  const std::string whole = record(1, wal_format::encode(item));
  fs::create_directories(dir_);
  put_file(PersistentKind::RemoveGlobalKeys, image(whole + whole.substr(0, 20)));
  auto wal = open();
  EXPECT_TRUE(holds(PersistentKind::RemoveGlobalKeys, image(whole)));
  wal->append(PersistentKind::RemoveGlobalKeys, 2, item);
  const auto found = IndexWal::scan<GlobalKeysTask>(dir_, PersistentKind::RemoveGlobalKeys, 0);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].seq, 2u);
}

// A crash leaves the space an open log allocates ahead of its records in the file, as zero bytes: the
// scan ends at it and opening cuts it off, both without a word, and the next record follows the last one.
// Closing the log cuts the file back to its records. The record's key ends in zero bytes, which stay.
TEST_F(WalTest, SpaceAllocatedAheadOfTheRecordsIsNoTornRecord) {
  const auto kind = PersistentKind::AddGlobalKeys;
  const GlobalKeysTask item{text("s"), text("k"), {Key{1}}};
  const std::string one = image(record(1, wal_format::encode(item)));
  std::string crashed;
  {
    auto wal = open();
    wal->append(kind, 1, item);
    crashed = file(kind);
  }
  ASSERT_GT(crashed.size(), one.size());
  ASSERT_TRUE(crashed.starts_with(one));
  EXPECT_EQ(file(kind), one);

  const auto scanned = [&] {
    std::vector<std::uint64_t> seqs;
    for (const auto& read : IndexWal::scan<GlobalKeysTask>(dir_, kind, 0)) seqs.push_back(read.seq);
    return seqs;
  };
  // Left behind: a record and the space after it; only space, by a crash before the first record.
  for (const auto& [left, kept] : {std::pair{crashed, one}, std::pair{std::string(crashed.size(), '\0'), std::string()}}) {
    put_file(kind, left);
    const auto before = scanned();
    EXPECT_EQ(before.size(), kept.empty() ? 0u : 1u);
    auto wal = open();
    EXPECT_EQ(file(kind), kept);
    wal->append(kind, 2, item);
    auto after = before;
    after.push_back(2);
    EXPECT_EQ(scanned(), after);
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(WalTest, OpenFailsWhereTheDirectoryCannotBe) {
  write_file((dir_ / "file").string(), "x");
  auto wal = IndexWal::open(dir_ / "file" / "wal");
  ASSERT_FALSE(wal.has_value());
  EXPECT_FALSE(wal.error().to_string().empty());
}

TEST_F(WalTest, WatermarksFileIsSixtyFourBigEndianBytes) {
  auto wal = open();
  const Watermarks marks{1, 2, 3, 4, 5, 6, 7, 0x0102030405060708};
  fs::create_directories(dir_);
  write_file((dir_ / "watermarks.bin.tmp").string(), "left by a crash");
  ASSERT_TRUE(wal->persist_watermarks(marks));
  const std::string bytes = read_file((dir_ / "watermarks.bin").string());
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_EQ(bytes.substr(56), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_FALSE(fs::exists(dir_ / "watermarks.bin.tmp"));
  EXPECT_EQ(IndexWal::read_watermarks(dir_), marks);

  for (const std::size_t size : {63u, 65u, 0u}) {
    write_file((dir_ / "watermarks.bin").string(), std::string(size, '\x01'));
    EXPECT_EQ(IndexWal::read_watermarks(dir_), Watermarks{}) << size;
  }
  EXPECT_EQ(IndexWal::read_watermarks(dir_ / "absent"), Watermarks{});
}

// A clean stop counts for the one start after it: taken once, it is gone, so a kill during the run that
// follows is not taken for a clean stop; looking at it leaves it. A directory never used has none.
TEST_F(WalTest, ACleanStopIsTakenOnce) {
  EXPECT_FALSE(IndexWal::take_clean_stop(dir_ / "absent"));
  EXPECT_FALSE(IndexWal::clean_stop_marked(dir_ / "absent"));
  auto wal = open();
  EXPECT_FALSE(IndexWal::take_clean_stop(dir_));
  ASSERT_TRUE(wal->mark_clean_stop());
  EXPECT_TRUE(IndexWal::clean_stop_marked(dir_));
  EXPECT_TRUE(IndexWal::take_clean_stop(dir_));
  EXPECT_FALSE(IndexWal::clean_stop_marked(dir_));
  EXPECT_FALSE(IndexWal::take_clean_stop(dir_));
  EXPECT_TRUE(logs().empty());
}

TEST_F(WalTest, AFileIsCutOnlyWhenEverythingWrittenToItIsApplied) {
  auto wal = open();
  const GlobalKeysTask item{text("s"), text("k"), {Key{1}}};
  Watermarks marks{};

  wal->try_truncate_applied(marks);  // nothing written since opening: nothing to cut
  wal->append(PersistentKind::AddGlobalKeys, 7, item);
  marks[index_of(PersistentKind::AddGlobalKeys)] = 6;
  wal->try_truncate_applied(marks);
  EXPECT_FALSE(file(PersistentKind::AddGlobalKeys).empty());

  marks[index_of(PersistentKind::AddGlobalKeys)] = 7;
  wal->try_truncate_applied(marks);
  EXPECT_TRUE(file(PersistentKind::AddGlobalKeys).empty());
  EXPECT_EQ(wal->max_seq(PersistentKind::AddGlobalKeys), 0u);

  // The next record starts the file again, behind a new file header.
  wal->append(PersistentKind::AddGlobalKeys, 8, item);
  EXPECT_TRUE(holds(PersistentKind::AddGlobalKeys, image(record(8, wal_format::encode(item)))));

  // A file removed behind the log's back is reported, and kept for the next try.
  fs::remove(dir_ / "add_global_keys.wal");
  marks[index_of(PersistentKind::AddGlobalKeys)] = 8;
  wal->try_truncate_applied(marks);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rfind("WAL truncate add_global_keys.wal: ", 0), 0u) << errors()[0];
  EXPECT_EQ(wal->max_seq(PersistentKind::AddGlobalKeys), 8u);
}

// Under a steady load the indexer never catches up with a whole file: once the file is long enough, and
// its applied records fill at least half of it, only the records from the last noted start before the
// unapplied ones are kept, and appends go on behind them.
TEST_F(WalTest, ALongFileWhoseFirstHalfIsAppliedKeepsOnlyItsTail) {
  auto opened = IndexWal::open(dir_, 4096);  // a record start noted about every 64 bytes
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto wal = *opened;
  const auto kind = PersistentKind::AddGlobalKeys;
  const GlobalKeysTask item{text("s"), text("k"), {Key{1}}};
  std::string all_records;
  for (std::uint64_t seq = 1; seq <= 200; ++seq) {
    wal->append(kind, seq, item);
    all_records += record(seq, wal_format::encode(item));
  }
  ASSERT_TRUE(holds(kind, image(all_records)));
  ASSERT_GE(image(all_records).size(), 4096u);
  Watermarks marks{};
  const auto tail_after = [&](std::uint64_t watermark) {
    std::vector<std::uint64_t> seqs;
    for (const auto& read : IndexWal::scan<GlobalKeysTask>(dir_, kind, watermark)) seqs.push_back(read.seq);
    return seqs;
  };

  // Less than half applied: left as it is.
  marks[index_of(kind)] = 50;
  wal->try_truncate_applied(marks);
  EXPECT_TRUE(holds(kind, image(all_records)));

  marks[index_of(kind)] = 150;
  const auto unapplied = tail_after(150);
  ASSERT_EQ(unapplied.size(), 50u);
  wal->try_truncate_applied(marks);
  const std::string kept = file(kind);
  EXPECT_LT(kept.size(), image(all_records).size() / 2);
  ASSERT_TRUE(kept.starts_with(wal_format::kFileHeader));
  EXPECT_TRUE(all_records.ends_with(kept.substr(wal_format::kFileHeader.size())));  // whole records
  EXPECT_EQ(tail_after(150), unapplied);
  EXPECT_EQ(wal->max_seq(kind), 200u);
  EXPECT_FALSE(fs::exists(dir_ / "add_global_keys.wal.fresh"));

  wal->append(kind, 201, item);
  EXPECT_TRUE(holds(kind, kept + record(201, wal_format::encode(item))));
  EXPECT_EQ(tail_after(200), std::vector<std::uint64_t>{201});

  // Everything applied: empty, as a short file would be.
  marks[index_of(kind)] = 201;
  wal->try_truncate_applied(marks);
  EXPECT_TRUE(file(kind).empty());
  EXPECT_EQ(wal->max_seq(kind), 0u);
}

// Appends that land while a compaction copies the kept records are kept too: replay after many
// compactions under a running appender finds every unapplied record once.
TEST_F(WalTest, CompactionsUnderARunningAppenderLoseNoRecord) {
  auto opened = IndexWal::open(dir_, 4096);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto wal = *opened;
  const auto kind = PersistentKind::AddGlobalKeys;
  const GlobalKeysTask item{text("s"), text("k"), {Key{1}}};
  constexpr std::uint64_t kRecords = 20000;
  std::atomic<std::uint64_t> appended{0};
  std::thread appender([&] {
    for (std::uint64_t seq = 1; seq <= kRecords; ++seq) {
      wal->append(kind, seq, item);
      appended.store(seq);
    }
  });
  Watermarks marks{};
  std::size_t passes = 0;
  while (appended.load() < kRecords) {
    marks[index_of(kind)] = appended.load() > 20 ? appended.load() - 20 : 0;
    wal->try_truncate_applied(marks);
    ++passes;
  }
  appender.join();
  EXPECT_GT(passes, 0u);
  marks[index_of(kind)] = kRecords - 20;
  wal->try_truncate_applied(marks);
  EXPECT_LT(wal_format::iter_records(file(kind), "add_global_keys.wal").whole_bytes, 4096u);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t seq = marks[index_of(kind)] + 1; seq <= kRecords; ++seq) expected.push_back(seq);
  std::vector<std::uint64_t> replayed;
  for (const auto& read : IndexWal::scan<GlobalKeysTask>(dir_, kind, marks[index_of(kind)])) replayed.push_back(read.seq);
  EXPECT_EQ(replayed, expected);
  EXPECT_TRUE(errors().empty()) << errors().front();
}

// A payload the 32-bit length cannot frame is refused and nothing reaches the file. The payload is a
// mapping of untouched pages, so it costs no memory.
TEST_F(WalTest, PayloadTooLongToFrameIsRefused) {
  auto wal = open();
  const std::size_t length = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  void* pages = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  wal->append_bytes(PersistentKind::AddKv, 3, std::string_view(static_cast<const char*>(pages), length));
  ::munmap(pages, length);
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "WAL serialize seq=3: a payload of 4294967296 bytes is longer than a record can hold"});
  EXPECT_TRUE(file(PersistentKind::AddKv).empty());
  EXPECT_EQ(wal->max_seq(PersistentKind::AddKv), 0u);
}

}  // namespace
}  // namespace kestrova::tasks::indexing
