// Byte layouts of the log file "db": the 20-byte segment header, the message header (crc, kind, then the
// varints len, segment number and pid), the message kinds and log kinds, the choice of kind when writing,
// the blob threshold, the end-of-segment filler and the two CRC rules. Fixed-width integers are
// little-endian. Reader and writer both use these definitions and nothing else. Stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "vask/error.hpp"
#include "vask/pagecache/types.hpp"
#include "vask/serialization.hpp"

namespace vask::pagecache {

inline constexpr std::size_t SEG_HEADER_LEN = 20;
// 4 + 1 + 3 * 9: no message starts with fewer bytes than this left before its segment's end.
inline constexpr std::size_t MAX_MSG_HEADER_LEN = 32;
// The smallest message header: crc and kind.
inline constexpr std::size_t MIN_MSG_HEADER_LEN = 5;

enum class MessageKind : std::uint8_t {
  Corrupted = 0,
  Canceled = 1,
  Cap = 2,
  BatchManifest = 3,
  Free = 4,
  Counter = 5,
  InlineMeta = 6,
  BlobMeta = 7,
  InlineNode = 8,
  BlobNode = 9,
  InlineLink = 10,
  BlobLink = 11,
};

// Bytes above 11 read as Corrupted (logged at debug level).
MessageKind message_kind_from_byte(std::uint8_t byte);
std::string_view message_kind_name(MessageKind kind);

enum class LogKind : std::uint8_t { Replace = 0, Link = 1, Free = 2, Skip = 3, Corrupted = 4 };

std::string_view log_kind_name(LogKind kind);
// The reader's classification of a stored kind.
LogKind log_kind_of(MessageKind kind);

// The kind a writer stores for (page id, log kind, over the blob threshold). An impossible combination is
// an engine defect and stops the process.
MessageKind choose_message_kind(PageId pid, LogKind log_kind, bool over_blob_threshold);

// Whether an item of this serialized size goes to a blob file: size + 32 > segment_size / 4 - 20.
bool over_blob_threshold(std::uint64_t serialized_size, std::size_t segment_size);

struct SegmentHeader {
  Lsn lsn = 0;
  Lsn max_stable_lsn = 0;
  // Set by a reader: the stored crc matched.
  bool ok = false;

  // crc (complement of the CRC-32 of bytes 4..20), then both lsns XORed with 0x7FFFFFFFFFFFFFFF.
  std::array<std::uint8_t, SEG_HEADER_LEN> to_bytes() const;
  static SegmentHeader from_bytes(std::span<const std::uint8_t, SEG_HEADER_LEN> bytes);

  std::string debug() const;
};

struct MessageHeader {
  std::uint32_t crc32 = 0;
  MessageKind kind = MessageKind::Corrupted;
  SegmentNumber segment_number = 0;
  PageId pid = 0;
  std::uint64_t len = 0;

  std::uint64_t serialized_size() const;
  void serialize_into(serialization::Output& out) const;
  // Fewer than 5 bytes or a short varint is Corruption without a position.
  static Result<MessageHeader> deserialize(serialization::Input& in);

  std::string debug() const;
};

// The value stored in a message's crc field: the complement of the CRC-32 of the body followed by the
// header from its kind byte on. `header` is the serialized header (at least 5 bytes).
std::uint32_t calculate_message_crc32(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body);

// Fills the unused tail of a segment: fewer than 32 bytes are zeroed; otherwise a Cap message covering
// the tail exactly (body len = tail - 32, then zero slack).
void fill_segment_tail(std::span<std::uint8_t> tail, SegmentNumber segment_number);

}  // namespace vask::pagecache
