/*
 * Pins the byte formats of the log: message headers, segment headers, segment tails, disk pointers
 * and compressed payloads. Most tests write a value, compare it with fixed bytes or read it back,
 * then cut or alter the bytes and check how the damage is reported. Damage shows up in different
 * ways: truncated input gives no value, an unknown message kind reads as Corrupted, a bad segment
 * header clears its ok flag, and a changed message body is noticed only by computing the crc
 * again.
 */
#include "vask/pagecache/header.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tests/unit/vask/support/support.hpp"
#include "vask/pagecache/compression.hpp"
#include "vask/pagecache/disk_pointer.hpp"

namespace vask::pagecache {
namespace {

using testing::bytes_of;

// Builds a whole message in memory. The length must be set first, since the header's encoded size
// depends on it. Serializing advances the output past the header, so the body is copied right
// behind it. The crc comes last because it covers both header and body, and it then goes into the
// first four bytes.
std::vector<std::uint8_t> message_bytes(MessageHeader header, std::span<const std::uint8_t> body) {
  header.len = body.size();
  std::vector<std::uint8_t> bytes(header.serialized_size() + body.size());
  serialization::Output out(bytes);
  header.serialize_into(out);
  std::copy(body.begin(), body.end(), out.begin());
  const std::size_t header_len = header.serialized_size();
  const std::uint32_t crc = calculate_message_crc32(std::span(bytes).first(header_len), body);
  serialization::Output crc_out(bytes.data(), 4);
  serialization::write_u32_le(crc, crc_out);
  return bytes;
}

TEST(MessageHeaderFormat, GoldenBytesOfAnInlineNodeMessage) {
  const auto body = bytes_of({0xaa, 0xbb, 0xcc});
  const auto bytes = message_bytes({.kind = MessageKind::InlineNode, .segment_number = 2, .pid = 7}, body);
  // Four crc bytes, one byte each for kind, length, segment number and pid, then three of body: 4
  // + 4 + 3 = 11.
  ASSERT_EQ(bytes.size(), 11u);
  EXPECT_EQ(std::vector(bytes.begin() + 4, bytes.begin() + 8), bytes_of({0x08, 0x03, 0x02, 0x07}));

  serialization::Input in(bytes);
  const auto header = MessageHeader::deserialize(in).value();
  // Deserializing consumes the header only and leaves the body in the input.
  EXPECT_EQ(in.size(), 3u);
  EXPECT_EQ(header.kind, MessageKind::InlineNode);
  EXPECT_EQ(header.len, 3u);
  EXPECT_EQ(header.segment_number, 2u);
  EXPECT_EQ(header.pid, 7u);
  EXPECT_EQ(header.debug().substr(header.debug().find("kind")),
            "kind: InlineNode, segment_number: SegmentNumber(2), pid: 7, len: 3 }");
}

TEST(MessageHeaderFormat, EveryChangedByteBreaksTheCrc) {
  const auto body = bytes_of({1, 2, 3, 4, 5});
  const auto bytes = message_bytes({.kind = MessageKind::InlineLink, .segment_number = 300, .pid = 70000}, body);
  // Taken from the undamaged message, because a changed length prefix could make the altered
  // header parse to a different size.
  const std::size_t header_len = bytes.size() - body.size();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto changed = bytes;
    // For the first four bytes the stored crc changes, for later ones the computed crc does.
    // Either way the two must differ, while the header itself still has to parse.
    changed[i] ^= 0x01;
    serialization::Input in(changed);
    const auto header = MessageHeader::deserialize(in);
    ASSERT_TRUE(header) << i;
    EXPECT_NE(calculate_message_crc32(std::span(changed).first(header_len), std::span(changed).subspan(header_len)),
              header->crc32)
        << "byte " << i;
  }
}

TEST(MessageHeaderFormat, ShortOrDamagedInputIsCorruption) {
  // The body is empty, so every shorter prefix cuts the header itself. The large segment number
  // and pid take several bytes, which puts some cuts inside a field.
  const auto bytes = message_bytes({.kind = MessageKind::InlineNode, .segment_number = 70000, .pid = 1ULL << 40}, {});
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    serialization::Input cut(bytes.data(), n);
    EXPECT_FALSE(MessageHeader::deserialize(cut).has_value()) << n;
  }
  for (const int byte : {12, 255}) {
    auto changed = bytes;
    // Byte 4 is the kind, directly after the crc. An unknown kind is still a successful read,
    // unlike a truncated header.
    changed[4] = static_cast<std::uint8_t>(byte);
    serialization::Input in(changed);
    EXPECT_EQ(MessageHeader::deserialize(in).value().kind, MessageKind::Corrupted);
  }
}

TEST(MessageKinds, ChoiceWhenWriting) {
  struct Case {
    PageId pid;
    LogKind log_kind;
    bool over;
    MessageKind expected;
  };
  // A link stays a link even on the meta page, and a counter over the threshold becomes an
  // ordinary BlobNode.
  const std::vector<Case> cases = {
      {COUNTER_PAGE_ID, LogKind::Replace, false, MessageKind::Counter},
      {COUNTER_PAGE_ID, LogKind::Replace, true, MessageKind::BlobNode},
      {META_PAGE_ID, LogKind::Replace, false, MessageKind::InlineMeta},
      {META_PAGE_ID, LogKind::Replace, true, MessageKind::BlobMeta},
      {BATCH_MANIFEST_PAGE_ID, LogKind::Skip, false, MessageKind::BatchManifest},
      {9, LogKind::Free, false, MessageKind::Free},
      {9, LogKind::Replace, false, MessageKind::InlineNode},
      {9, LogKind::Replace, true, MessageKind::BlobNode},
      {9, LogKind::Link, false, MessageKind::InlineLink},
      {META_PAGE_ID, LogKind::Link, true, MessageKind::BlobLink},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_message_kind(c.pid, c.log_kind, c.over), c.expected);
  EXPECT_EQ(log_kind_of(MessageKind::Counter), LogKind::Replace);
  EXPECT_EQ(log_kind_of(MessageKind::BlobLink), LogKind::Link);
  EXPECT_EQ(log_kind_of(MessageKind::Cap), LogKind::Skip);
  EXPECT_EQ(log_kind_of(MessageKind::Corrupted), LogKind::Corrupted);
}

// Each statement runs in a child process that must die with matching error output. The pattern is
// a regular expression, hence the escaped parentheses.
TEST(MessageKindsDeathTest, FreeOverTheThresholdIsAnInternalError) {
  EXPECT_DEATH(choose_message_kind(9, LogKind::Free, true),
               "unexpected combination of PageId, LogKind, and blob status: \\(9, Free, true\\)");
  EXPECT_DEATH(choose_message_kind(9, LogKind::Skip, false), "unexpected combination");
}

// The largest inline size is a quarter of the second argument less 52: 256 / 4 - 52 = 12 and
// 524288 / 4 - 52 = 131020. One byte more goes to a blob.
TEST(BlobThreshold, Boundaries) {
  EXPECT_FALSE(over_blob_threshold(12, 256));
  EXPECT_TRUE(over_blob_threshold(13, 256));
  EXPECT_FALSE(over_blob_threshold(131020, 524288));
  EXPECT_TRUE(over_blob_threshold(131021, 524288));
}

TEST(SegmentHeaderFormat, FreshLogGoldenBytes) {
  const SegmentHeader header{.lsn = 0, .max_stable_lsn = -1};
  const auto bytes = header.to_bytes();
  // Both lsns are stored little-endian and XORed with the largest signed 64-bit value, so 0
  // becomes 0x7fff...ff and -1 becomes 0x8000...00.
  EXPECT_EQ(std::vector(bytes.begin() + 4, bytes.end()),
            bytes_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0x80}));
  const auto read = SegmentHeader::from_bytes(bytes);
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.lsn, 0);
  EXPECT_EQ(read.max_stable_lsn, -1);
  EXPECT_EQ(read.debug(), "SegmentHeader { lsn: 0, max_stable_lsn: -1, ok: true }");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto changed = bytes;
    changed[i] ^= 0x10;
    EXPECT_FALSE(SegmentHeader::from_bytes(changed).ok) << i;
  }
}

TEST(SegmentTail, ZerosBelow32BytesCapMessageFrom32) {
  // The 0xee filling makes any byte that is left unwritten show up.
  std::vector<std::uint8_t> tail(31, 0xee);
  fill_segment_tail(tail, 3);
  EXPECT_EQ(tail, std::vector<std::uint8_t>(31, 0));

  for (const std::size_t size : {32, 100}) {
    std::vector<std::uint8_t> cap(size, 0xee);
    fill_segment_tail(cap, 3);
    serialization::Input in(cap);
    const auto header = MessageHeader::deserialize(in).value();
    EXPECT_EQ(header.kind, MessageKind::Cap);
    EXPECT_EQ(header.pid, CAP_PID);
    // The length leaves out 32 bytes for the header: a tail of 32 gives 0, one of 100 gives 68.
    EXPECT_EQ(header.len, size - 32);
    const std::size_t header_len = cap.size() - in.size();
    EXPECT_EQ(calculate_message_crc32(std::span(cap).first(header_len), std::span(cap).subspan(header_len, header.len)),
              header.crc32);
    // Everything from offset 16 on must be zero, including any bytes past the end of the message's
    // body, which its crc does not cover.
    EXPECT_TRUE(std::all_of(cap.begin() + 4 + 1 + 9 + 2, cap.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(DiskPointer, GoldenFormsAndDamagedInput) {
  const auto blob = DiskPtr::blob_at(100, 7);
  const auto blob_bytes = serialization::serialize(blob);
  // Tag 1, the offset 100 as a one-byte varint, then the blob lsn in eight fixed little-endian
  // bytes.
  EXPECT_EQ(blob_bytes, bytes_of({0x01, 0x64, 0x07, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(blob.debug(), "Blob(100, 7)");
  const auto inline_ptr = DiskPtr::inline_at(70000);
  const auto inline_bytes = serialization::serialize(inline_ptr);
  // Tag 0, then 70000 = 0x011170 as the prefix 0xfa and three little-endian bytes.
  EXPECT_EQ(inline_bytes, bytes_of({0x00, 0xfa, 0x70, 0x11, 0x01}));
  EXPECT_EQ(inline_ptr.debug(), "Inline(70000)");

  for (const auto& bytes : {blob_bytes, inline_bytes}) {
    serialization::Input in(bytes);
    const auto read = DiskPtr::deserialize(in).value();
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(serialization::serialize(read), bytes);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      serialization::Input cut(bytes.data(), n);
      EXPECT_FALSE(DiskPtr::deserialize(cut).has_value()) << n;
    }
  }
  // An unknown tag is an error here, even though a complete offset follows it.
  const auto bad_tag = bytes_of({0x02, 0x00});
  serialization::Input in(bad_tag);
  EXPECT_FALSE(DiskPtr::deserialize(in).has_value());
}

TEST(Compression, RoundTripAndDamagedStreams) {
  std::vector<std::uint8_t> plain(5000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i % 13);
  const auto stored = serialization::serialize(compress(plain, 5));
  EXPECT_EQ(maybe_decompress(stored).value(), plain);

  EXPECT_FALSE(maybe_decompress({}).has_value());                         // no length frame
  EXPECT_FALSE(maybe_decompress(bytes_of({0x03, 1, 2, 3})).has_value());  // not a zstd stream
  // Starts at one byte because the empty input was checked above.
  for (std::size_t n = 1; n < stored.size(); ++n) {
    EXPECT_FALSE(maybe_decompress(std::span(stored).first(n)).has_value()) << n;
  }
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    auto changed = stored;
    // The mask lies between 1 and 255, never 0, so the chosen byte really changes. The fixed seed
    // repeats the same damage on each run. The result is ignored because a changed stream may or
    // may not be refused; the call only has to return.
    changed[random() % changed.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
    (void)maybe_decompress(changed);
  }
}

}  // namespace
}  // namespace vask::pagecache
