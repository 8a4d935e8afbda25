/*
 * Checks how read_message classifies what lies at a log offset, both from an open file and from a
 * segment held in memory. SegmentBuilder lays out one segment in a byte vector and hands back the
 * position of each message it adds; the fixture supplies the settings, a temporary directory for
 * blobs and a way to put the segment into a real file. The tests build a segment, sometimes damage
 * a copy of it, and read at the remembered positions. Two kinds of failure are kept apart: a bad
 * message is usually a successful read whose value is LogRead::Corrupted, while an impossible
 * offset, a mismatched blob or an undecodable payload is an error result.
 */
#include "vask/pagecache/message_reader.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tests/unit/vask/support/support.hpp"
#include "vask/pagecache/blob_io.hpp"
#include "vask/pagecache/compression.hpp"

namespace vask::pagecache {
namespace {

using testing::bytes_of;
using testing::TempDir;
using testing::write_file;

// The builder's buffer and the fixture's inner_.segment_size both use this value. They have to
// agree, because the reader judges how close an offset lies to a segment boundary.
constexpr std::size_t kSegment = 1024;

// Builds log segments in memory the way the writer lays them out.
class SegmentBuilder {
 public:
  // The buffer starts out all zero, so whatever add and cap leave alone looks like space that was
  // never written.
  explicit SegmentBuilder(SegmentNumber number) : number_(number), bytes_(kSegment, 0) {
    // The lsn follows from the segment number: segment 3 starts at 3 * 1024 = 3072. It is
    // independent of where the segment is later placed in the file.
    const SegmentHeader header{.lsn = static_cast<Lsn>(number * kSegment), .max_stable_lsn = -1};
    const auto header_bytes = header.to_bytes();
    std::copy(header_bytes.begin(), header_bytes.end(), bytes_.begin());
  }

  // Appends a message and returns its position inside the segment.
  std::size_t add(MessageKind kind, PageId pid, std::span<const std::uint8_t> body,
                  std::optional<SegmentNumber> stamped = std::nullopt) {
    // Passing stamped gives the message a segment number other than the builder's own, which
    // imitates a leftover from another use of the space.
    MessageHeader header{.kind = kind, .segment_number = stamped.value_or(number_), .pid = pid, .len = body.size()};
    const std::size_t at = end_;
    const std::size_t header_len = header.serialized_size();
    serialization::Output out(bytes_.data() + at, header_len);
    header.serialize_into(out);
    std::copy(body.begin(), body.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at + header_len));
    // The checksum is computed from the serialized header and the body, so both have to be final
    // by now. It can be stored only afterwards, over the first four bytes of the header.
    const std::uint32_t crc = calculate_message_crc32(std::span(bytes_).subspan(at, header_len), body);
    serialization::Output crc_out(bytes_.data() + at, 4);
    serialization::write_u32_le(crc, crc_out);
    end_ = at + header_len + body.size();
    return at;
  }

  std::size_t end() const { return end_; }
  // Fills from the last message to the end of the segment without moving end_, so end() still
  // gives the position of the cap. Call it last: a later add would write over the cap.
  void cap() { fill_segment_tail(std::span(bytes_).subspan(end_), number_); }

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  BasedBuf based(LogOffset offset) const { return BasedBuf{bytes_, bytes_.size(), offset}; }

 private:
  SegmentNumber number_;
  std::vector<std::uint8_t> bytes_;
  // Messages begin right after the segment header, so the first add returns SEG_HEADER_LEN, not 0.
  std::size_t end_ = SEG_HEADER_LEN;
};

class MessageReading : public ::testing::Test {
 protected:
  void SetUp() override {
    // write_blob and the reader find blobs through inner_, so its path and the blobs directory
    // have to be set up before a test body runs.
    inner_.path = dir_.path();
    inner_.segment_size = kSegment;
    std::filesystem::create_directories(dir_.path() / "blobs");
  }

  // Places the segment at file offset `offset` of "db" and opens it.
  std::shared_ptr<fs::File> log_file(SegmentBuilder& segment, LogOffset offset) {
    // The zero padding puts the segment's first byte at exactly `offset`, so a message at position
    // p in the builder is found at offset + p in the file.
    std::vector<std::uint8_t> file(offset, 0);
    file.insert(file.end(), segment.bytes().begin(), segment.bytes().end());
    write_file(dir_.path() / "db", file);
    return fs::posix()->open(dir_.path() / "db", fs::OpenOptions{.read = true}).value();
  }

  TempDir dir_;
  Inner inner_;
};

TEST_F(MessageReading, EveryOutcomeFromFileAndFromMemory) {
  SegmentBuilder segment(3);
  const auto node = segment.add(MessageKind::InlineNode, 7, bytes_of({1, 2, 3}));
  const auto big = segment.add(MessageKind::InlineLink, 8, std::vector<std::uint8_t>(300, 4));
  const auto canceled = segment.add(MessageKind::Canceled, 9, bytes_of({5}));
  std::vector<std::uint8_t> manifest(8);
  serialization::Output out(manifest);
  serialization::write_i64_le(4000, out);
  const auto batch = segment.add(MessageKind::BatchManifest, BATCH_MANIFEST_PAGE_ID, manifest);
  std::vector<std::uint8_t> pointer(8);
  serialization::Output pointer_out(pointer);
  serialization::write_i64_le(3100, pointer_out);
  // The blob is stored under 3100, the number held in the pointer message, which is how the read
  // of that message finds its payload.
  ASSERT_TRUE(blob_io::write_blob(inner_, MessageKind::BlobNode, 3100, bytes_of({9, 9})));
  const auto blob = segment.add(MessageKind::BlobNode, 10, pointer);
  // The pointer is little-endian: 0x10 + 0x27 * 256 = 10000. No blob is written under that number,
  // so the message itself is intact but its target is missing.
  const auto dangling = segment.add(MessageKind::BlobLink, 11, bytes_of({0x10, 0x27, 0, 0, 0, 0, 0, 0}));
  // Stamped 4 inside segment 3. Its checksum is valid, so the segment number is what gives it
  // away.
  const auto wrong_segment = segment.add(MessageKind::InlineNode, 12, bytes_of({1}), 4);
  ASSERT_GT(wrong_segment, 0u);
  const auto cap = segment.end();
  segment.cap();

  // Segment 3 is placed in the third slot, at 2048, although its lsn is 3072. Offset and segment
  // number therefore differ, and the reader has to be told the expected number separately.
  const LogOffset base = 2 * kSegment;
  auto file = log_file(segment, base);
  const BasedBuf memory = segment.based(base);
  // Both overloads have to give the same outcome for each message, so one set of expectations
  // serves the two.
  for (const bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "file" : "memory");
    auto read = [&](std::size_t at) {
      return from_file ? read_message(*file, base + at, 3, inner_).value()
                       : read_message(memory, base + at, 3, inner_).value();
    };
    const auto inline_read = read(node);
    ASSERT_TRUE(inline_read.is<LogRead::Inline>()) << inline_read.debug();
    EXPECT_EQ(inline_read.as<LogRead::Inline>().payload, bytes_of({1, 2, 3}));
    // The total counts header and body: 8 + 3 = 11. The canceled message below has a one-byte
    // body, which gives 8 + 1 = 9.
    EXPECT_EQ(inline_read.as<LogRead::Inline>().total, 11u);
    EXPECT_EQ(read(big).as<LogRead::Inline>().payload.size(), 300u);
    EXPECT_EQ(read(canceled).as<LogRead::Canceled>().total, 9u);
    EXPECT_EQ(read(batch).as<LogRead::BatchManifest>().last_lsn, 4000);
    const auto blob_read = read(blob);
    ASSERT_TRUE(blob_read.is<LogRead::Blob>()) << blob_read.debug();
    EXPECT_EQ(blob_read.as<LogRead::Blob>().payload, bytes_of({9, 9}));
    EXPECT_EQ(blob_read.as<LogRead::Blob>().pointer, 3100);
    EXPECT_EQ(read(dangling).as<LogRead::DanglingBlob>().pointer, 10000);
    EXPECT_TRUE(read(wrong_segment).is<LogRead::Corrupted>());
    EXPECT_EQ(read(cap).as<LogRead::Cap>().segment_number, 3u);
  }
}

TEST_F(MessageReading, DamagedMessagesAreCorruptedNotErrors) {
  SegmentBuilder segment(0);
  const auto at = segment.add(MessageKind::InlineNode, 7, bytes_of({1, 2, 3}));
  auto& bytes = segment.bytes();
  // A length that runs past the segment end.
  auto too_long = bytes;
  too_long[at + 5] = 0xf9;
  too_long[at + 6] = 0x10;
  // Each entry damages its own copy of the valid segment, so one kind of damage cannot hide
  // another. The header takes 8 bytes here, which makes at + 9 the second byte of the body.
  const std::vector<std::vector<std::uint8_t>> damaged = {
      too_long,
      [&] { auto b = bytes; b[at + 9] ^= 1; return b; }(),  // body byte
      [&] { auto b = bytes; b[at] ^= 1; return b; }(),      // crc byte
      [&] { auto b = bytes; b[at + 4] = 0; return b; }(),   // kind Corrupted
      [&] { auto b = bytes; b[at + 4] = 200; return b; }(), // unknown kind
  };
  for (const auto& b : damaged) {
    const BasedBuf memory{b, b.size(), 0};
    const auto result = read_message(memory, at, 0, inner_);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is<LogRead::Corrupted>()) << result->debug();
  }
  // A zeroed region (never written) is no message either.
  const BasedBuf memory = segment.based(0);
  // Position 200 lies well past the single 11-byte message that follows the segment header, so the
  // bytes there are still zero.
  EXPECT_TRUE(read_message(memory, 200, 0, inner_)->is<LogRead::Corrupted>());
}

TEST_F(MessageReading, OffsetsNoMessageCanStartAtAreCorruption) {
  SegmentBuilder segment(0);
  const BasedBuf memory = segment.based(0);
  // The first two offsets fall inside the segment header. The last two leave 31 bytes and 1 byte
  // before the segment end, too little for the reader to accept a message start. These are errors,
  // not LogRead::Corrupted values.
  for (const LogOffset lid : {LogOffset{0}, LogOffset{19}, LogOffset{kSegment - 31}, LogOffset{kSegment - 1}}) {
    const auto result = read_message(memory, lid, 0, inner_);
    ASSERT_FALSE(result) << lid;
    EXPECT_EQ(result.error().display(),
              "Read corrupted data at file offset Some(Inline(" + std::to_string(lid) + ")) backtrace ()");
  }
  // Outside the bytes held in memory.
  const BasedBuf later = segment.based(kSegment);
  const auto outside = read_message(later, 20, 0, inner_);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "IO error: failed to fill buffer");
}

TEST_F(MessageReading, ImpossibleBlobAndManifestBodiesAreNotFatal) {
  SegmentBuilder segment(0);
  // A manifest body and a blob pointer are each one 8-byte integer. Bodies of 2 and 3 bytes carry
  // valid checksums, so their length is what makes them Corrupted.
  const auto manifest = segment.add(MessageKind::BatchManifest, BATCH_MANIFEST_PAGE_ID, bytes_of({1, 2}));
  const auto blob = segment.add(MessageKind::BlobNode, 5, bytes_of({1, 2, 3}));
  std::vector<std::uint8_t> pointer(8);
  serialization::Output out(pointer);
  serialization::write_i64_le(77, out);
  // The blob exists under 77 but was written as BlobMeta, while the message pointing to it says
  // BlobNode. That disagreement is an error naming both the message offset and the blob, unlike
  // the short bodies, which are plain Corrupted values.
  ASSERT_TRUE(blob_io::write_blob(inner_, MessageKind::BlobMeta, 77, bytes_of({1})));
  const auto other_kind = segment.add(MessageKind::BlobNode, 6, pointer);
  const BasedBuf memory = segment.based(0);
  EXPECT_TRUE(read_message(memory, manifest, 0, inner_)->is<LogRead::Corrupted>());
  EXPECT_TRUE(read_message(memory, blob, 0, inner_)->is<LogRead::Corrupted>());
  const auto mismatch = read_message(memory, other_kind, 0, inner_);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(),
            "Read corrupted data at file offset Some(Blob(" + std::to_string(other_kind) + ", 77)) backtrace ()");
}

TEST_F(MessageReading, CompressedInlinePayloadIsDecompressed) {
  inner_.use_compression = true;
  const std::vector<std::uint8_t> plain(400, 'z');
  SegmentBuilder segment(0);
  const auto at = segment.add(MessageKind::InlineNode, 7, serialization::serialize(compress(plain, 5)));
  // The message checksum covers these bytes as they are, so the message passes as intact and the
  // failure comes from decoding the payload. It surfaces as a Corruption error.
  const auto garbled = segment.add(MessageKind::InlineNode, 8, bytes_of({0x02, 0xde, 0xad}));
  const BasedBuf memory = segment.based(0);
  EXPECT_EQ(read_message(memory, at, 0, inner_)->as<LogRead::Inline>().payload, plain);
  EXPECT_TRUE(read_message(memory, garbled, 0, inner_).error().is<Error::Corruption>());
}

// Without a size, a message whose payload fits the header's read takes one read and a longer one two;
// with the size of its slot any message takes one, and a size that is wrong only costs the second read.
TEST_F(MessageReading, FileReadsPerMessageWithAndWithoutItsSize) {
  // Counts read_at calls and forwards them to the real file, so the number of reads can be checked
  // along with the contents. The sync, resize, allocate and lock calls just report success.
  struct CountingFile final : fs::File {
    explicit CountingFile(std::shared_ptr<fs::File> inner) : inner(std::move(inner)) {}
    IoResult<std::size_t> read_at(std::span<std::uint8_t> b, std::uint64_t o) override {
      ++reads;
      return inner->read_at(b, o);
    }
    IoResult<std::size_t> write_at(std::span<const std::uint8_t> b, std::uint64_t o) override { return inner->write_at(b, o); }
    IoResult<void> sync_all() override { return {}; }
    IoResult<void> sync_range(std::uint64_t, std::uint64_t) override { return {}; }
    IoResult<void> set_len(std::uint64_t) override { return {}; }
    IoResult<void> allocate(std::uint64_t, std::uint64_t) override { return {}; }
    IoResult<fs::Metadata> metadata() override { return inner->metadata(); }
    IoResult<void> try_lock_exclusive() override { return {}; }
    std::shared_ptr<fs::File> inner;
    int reads = 0;
  };
  SegmentBuilder segment(0);
  const std::vector<std::uint8_t> small_body(120, 1);
  std::vector<std::uint8_t> large_body(300);
  // Neighbouring bytes differ, so a second read that lands at the wrong place in the payload would
  // show up in the comparison.
  for (std::size_t i = 0; i < large_body.size(); ++i) large_body[i] = static_cast<std::uint8_t>(i);
  const auto small = segment.add(MessageKind::InlineNode, 7, small_body);
  const auto large = segment.add(MessageKind::InlineNode, 7, large_body);
  // Messages lie back to back, so the distance from a message's start to the builder's end right
  // after adding it is its full size, header included.
  const std::size_t large_size = segment.end() - large;
  const auto last = segment.add(MessageKind::InlineNode, 7, large_body);
  const std::size_t last_size = segment.end() - last;
  CountingFile file(log_file(segment, 0));
  struct Case {
    std::size_t at;
    std::uint64_t size;
    const std::vector<std::uint8_t>* body;
    int reads;
  };
  const Case cases[] = {
      {small, 0, &small_body, 1},
      {large, 0, &large_body, 2},
      {large, large_size, &large_body, 1},
      // Larger than the message: the neighbour's bytes come along and are left alone.
      {large, large_size + 64, &large_body, 1},
      {large, large_size - 1, &large_body, 2},
      // Larger than what is left of the segment.
      {last, last_size + kSegment, &large_body, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "at " << c.at << " size " << c.size);
    file.reads = 0;
    const auto read = read_message(file, c.at, 0, inner_, c.size);
    ASSERT_TRUE(read && read->is<LogRead::Inline>());
    EXPECT_EQ(read->as<LogRead::Inline>().payload, *c.body);
    // The reported total is the message's real size, whatever size was passed in.
    EXPECT_EQ(read->as<LogRead::Inline>().total, c.at == small ? large - small : c.at == large ? large_size : last_size);
    EXPECT_EQ(file.reads, c.reads);
  }
}

TEST_F(MessageReading, EveryTruncationAndRandomMutationIsHandled) {
  SegmentBuilder segment(1);
  std::vector<std::size_t> starts;
  starts.push_back(segment.add(MessageKind::InlineNode, 7, std::vector<std::uint8_t>(200, 3)));
  // A page id this large cannot fit the single byte that small ids take, so this message has a
  // longer header than the others.
  starts.push_back(segment.add(MessageKind::InlineLink, 1ULL << 50, bytes_of({1})));
  std::vector<std::uint8_t> pointer(8);
  serialization::Output out(pointer);
  serialization::write_i64_le(55, out);
  ASSERT_TRUE(blob_io::write_blob(inner_, MessageKind::BlobNode, 55, bytes_of({4, 4})));
  starts.push_back(segment.add(MessageKind::BlobNode, 9, pointer));
  segment.cap();
  const auto valid = segment.bytes();

  // A segment cut short at every length: the reader never reads past what it holds.
  for (std::size_t cut = 0; cut <= valid.size(); ++cut) {
    // The buffer holds exactly `cut` bytes, from none up to the full segment. The outcome is not
    // checked, since it varies with the cut; what matters is that each read returns.
    const BasedBuf memory{std::vector<std::uint8_t>(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut)),
                          cut, kSegment};
    for (const std::size_t at : starts) (void)read_message(memory, kSegment + at, 1, inner_);
  }
  // A fixed seed makes the sequence of mutations the same on each run, so a failure can be
  // repeated.
  std::mt19937 random(3);
  for (int round = 0; round < 3000; ++round) {
    auto bytes = valid;
    // The limit is drawn anew at each check. It is at least 1 and at most 3, so a round overwrites
    // one to three bytes, starting after the segment header.
    for (int f = 0; f < 1 + static_cast<int>(random() % 3); ++f) {
      bytes[SEG_HEADER_LEN + random() % 260] = static_cast<std::uint8_t>(random());
    }
    const BasedBuf memory{bytes, bytes.size(), kSegment};
    for (const std::size_t at : starts) {
      const auto result = read_message(memory, kSegment + at, 1, inner_);
      if (!result) {
        // The whole segment is in memory, so a damaged length has to be rejected before it is
        // followed. An IO error would mean the reader asked for bytes outside the buffer.
        EXPECT_FALSE(result.error().is<Error::Io>()) << result.error().display();
      }
    }
  }
}

}  // namespace
}  // namespace vask::pagecache
