/*
 * Converts log headers between structs and bytes, and classifies the messages behind them. A
 * writer picks a kind with choose_message_kind after testing the size against the blob threshold,
 * serializes the header with its crc field still unset, then computes the crc over body and header
 * and patches it in; fill_segment_tail goes through these same steps. A reader goes the other way:
 * it deserializes the header, maps the kind byte to a kind and reduces that to a log kind. Damaged
 * input comes back as a value or an error, while misuse by a caller stops the process.
 */
#include "vask/pagecache/header.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vask/crc32.hpp"
#include "vask/fatal.hpp"
#include "vask/log.hpp"

namespace vask::pagecache {
namespace {

// Every bit but the sign bit, so XORing twice gives the lsn back. Lsn 0 is stored as
// 0x7FFFFFFFFFFFFFFF, which keeps a zeroed region of the file from decoding as lsn 0.
constexpr std::uint64_t kLsnMask = 0x7FFFFFFFFFFFFFFFULL;

std::string pid_debug(PageId pid) { return std::to_string(pid); }

}  // namespace

MessageKind message_kind_from_byte(std::uint8_t byte) {
  // The enumerators run from 0 to 11 without a gap, so past this test the cast below yields a
  // named kind. A new kind has to raise this limit as well.
  if (byte > 11) {
    VASK_DEBUG("vask::pagecache", "encountered unexpected message kind byte {}", byte);
    return MessageKind::Corrupted;
  }
  return static_cast<MessageKind>(byte);
}

std::string_view message_kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::Corrupted: return "Corrupted";
    case MessageKind::Canceled: return "Canceled";
    case MessageKind::Cap: return "Cap";
    case MessageKind::BatchManifest: return "BatchManifest";
    case MessageKind::Free: return "Free";
    case MessageKind::Counter: return "Counter";
    case MessageKind::InlineMeta: return "InlineMeta";
    case MessageKind::BlobMeta: return "BlobMeta";
    case MessageKind::InlineNode: return "InlineNode";
    case MessageKind::BlobNode: return "BlobNode";
    case MessageKind::InlineLink: return "InlineLink";
    case MessageKind::BlobLink: return "BlobLink";
  }
  // The switch has no default, which lets the compiler warn about an unhandled enumerator; this
  // line serves values outside the enumeration.
  return "Corrupted";
}

std::string_view log_kind_name(LogKind kind) {
  switch (kind) {
    case LogKind::Replace: return "Replace";
    case LogKind::Link: return "Link";
    case LogKind::Free: return "Free";
    case LogKind::Skip: return "Skip";
    case LogKind::Corrupted: return "Corrupted";
  }
  return "Corrupted";
}

// Inline and blob forms of a kind collapse into one log kind, so a caller that needs to know where
// the value lies must keep the message kind. Corrupted leaves the switch to be logged.
LogKind log_kind_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::Counter:
    case MessageKind::InlineMeta:
    case MessageKind::BlobMeta:
    case MessageKind::InlineNode:
    case MessageKind::BlobNode: return LogKind::Replace;
    case MessageKind::InlineLink:
    case MessageKind::BlobLink: return LogKind::Link;
    case MessageKind::Free: return LogKind::Free;
    case MessageKind::Canceled:
    case MessageKind::Cap:
    case MessageKind::BatchManifest: return LogKind::Skip;
    case MessageKind::Corrupted: break;
  }
  VASK_DEBUG("vask::pagecache", "encountered unexpected message kind byte {}", message_kind_name(kind));
  return LogKind::Corrupted;
}

// The tests run from special pages to general ones, and the order matters: a Replace of the meta
// page would otherwise be stored as a plain node. A Link gets the ordinary link kinds whatever its
// page. What falls through to the fatal call is a Free over the threshold, a Skip that is not a
// small batch manifest, or Corrupted.
MessageKind choose_message_kind(PageId pid, LogKind log_kind, bool over) {
  if (pid == COUNTER_PAGE_ID && log_kind == LogKind::Replace && !over) return MessageKind::Counter;
  if (pid == META_PAGE_ID && log_kind == LogKind::Replace) return over ? MessageKind::BlobMeta : MessageKind::InlineMeta;
  if (pid == BATCH_MANIFEST_PAGE_ID && log_kind == LogKind::Skip && !over) return MessageKind::BatchManifest;
  if (log_kind == LogKind::Free && !over) return MessageKind::Free;
  if (log_kind == LogKind::Replace) return over ? MessageKind::BlobNode : MessageKind::InlineNode;
  if (log_kind == LogKind::Link) return over ? MessageKind::BlobLink : MessageKind::InlineLink;
  fatal(fmt::format(
      "internal error: entered unreachable code: unexpected combination of PageId, LogKind, and blob status: "
      "({}, {}, {})",
      pid_debug(pid), log_kind_name(log_kind), over));
}

bool over_blob_threshold(std::uint64_t serialized_size, std::size_t segment_size) {
  // The arithmetic is signed because a segment below 80 bytes makes the limit negative, where an
  // unsigned one would wrap to a huge value. With 512-byte segments the limit is 128 - 20 = 108,
  // so 76 serialized bytes stay inline (76 + 32 = 108) and 77 go to a blob.
  const auto max_buf_size = static_cast<std::int64_t>(segment_size / 4) - 20;
  return static_cast<std::int64_t>(serialized_size + MAX_MSG_HEADER_LEN) > max_buf_size;
}

std::array<std::uint8_t, SEG_HEADER_LEN> SegmentHeader::to_bytes() const {
  std::array<std::uint8_t, SEG_HEADER_LEN> bytes{};
  // The first four bytes are left for the crc, which can be computed once both lsns are in place.
  serialization::Output out = std::span(bytes).subspan(4);
  serialization::write_i64_le(static_cast<std::int64_t>(static_cast<std::uint64_t>(lsn) ^ kLsnMask), out);
  serialization::write_i64_le(static_cast<std::int64_t>(static_cast<std::uint64_t>(max_stable_lsn) ^ kLsnMask), out);
  const std::uint32_t crc = ~crc32(std::span(bytes).subspan(4));
  out = std::span(bytes).first(4);
  serialization::write_u32_le(crc, out);
  return bytes;
}

// Decoding does not fail on a bad crc: the lsns are filled in either way, and a caller must look
// at `ok` before using them.
SegmentHeader SegmentHeader::from_bytes(std::span<const std::uint8_t, SEG_HEADER_LEN> bytes) {
  SegmentHeader header;
  header.lsn = static_cast<Lsn>(static_cast<std::uint64_t>(serialization::load_i64_le(bytes.data() + 4)) ^ kLsnMask);
  header.max_stable_lsn =
      static_cast<Lsn>(static_cast<std::uint64_t>(serialization::load_i64_le(bytes.data() + 12)) ^ kLsnMask);
  header.ok = serialization::load_u32_le(bytes.data()) == ~crc32(bytes.subspan(4));
  return header;
}

std::string SegmentHeader::debug() const {
  return fmt::format("SegmentHeader {{ lsn: {}, max_stable_lsn: {}, ok: {} }}", lsn, max_stable_lsn, ok);
}

// Must agree byte for byte with serialize_into, since fill_segment_tail uses it to find where the
// body starts. Three one-byte varints give 5 + 3 = 8 bytes.
std::uint64_t MessageHeader::serialized_size() const {
  return MIN_MSG_HEADER_LEN + serialization::varint_size(len) + serialization::varint_size(segment_number) +
         serialization::varint_size(pid);
}

void MessageHeader::serialize_into(serialization::Output& out) const {
  serialization::write_u32_le(crc32, out);
  // The kind byte is stored directly rather than through a serialization helper, so it needs its
  // own bounds check.
  if (out.empty()) fatal("serialization buffer smaller than the encoded size");
  out[0] = static_cast<std::uint8_t>(kind);
  out = out.subspan(1);
  serialization::write_varint(len, out);
  serialization::write_varint(segment_number, out);
  serialization::write_varint(pid, out);
}

Result<MessageHeader> MessageHeader::deserialize(serialization::Input& in) {
  if (in.size() < MIN_MSG_HEADER_LEN) return make_unexpected(Error::corruption());
  // Parsing advances a copy, so `in` keeps its position when a varint turns out to be short.
  serialization::Input rest = in;
  MessageHeader header;
  // The size check above guarantees the four crc bytes and the kind byte, hence the unchecked
  // dereference here and the index below. An unknown kind byte is no error at this point; it
  // yields a header of kind Corrupted.
  header.crc32 = *serialization::read_u32_le(rest);
  header.kind = message_kind_from_byte(rest[0]);
  rest = rest.subspan(1);
  auto len = serialization::read_varint(rest);
  if (!len) return make_unexpected(len.error());
  auto segment_number = serialization::read_varint(rest);
  if (!segment_number) return make_unexpected(segment_number.error());
  auto pid = serialization::read_varint(rest);
  if (!pid) return make_unexpected(pid.error());
  header.len = *len;
  header.segment_number = *segment_number;
  header.pid = *pid;
  in = rest;
  return header;
}

std::string MessageHeader::debug() const {
  return fmt::format("MessageHeader {{ crc32: {}, kind: {}, segment_number: SegmentNumber({}), pid: {}, len: {} }}",
                     crc32, message_kind_name(kind), segment_number, pid, len);
}

std::uint32_t calculate_message_crc32(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body) {
  if (header.size() < 4) fatal("message header shorter than its crc field");
  // The crc of the body is continued over the header, so the order body then header is part of the
  // format. Skipping four bytes leaves out the crc field itself, whose content therefore does not
  // affect the result.
  const std::uint32_t crc = crc32_update(crc32(body), header.subspan(4));
  return ~crc;
}

void fill_segment_tail(std::span<std::uint8_t> tail, SegmentNumber segment_number) {
  std::fill(tail.begin(), tail.end(), std::uint8_t{0});
  if (tail.size() < MAX_MSG_HEADER_LEN) return;
  // The body length assumes the largest header, though the real one is usually shorter. A tail of
  // 100 bytes gets len 68; with an 8-byte header the message ends at byte 76 and 24 zero bytes
  // follow.
  MessageHeader header{.kind = MessageKind::Cap,
                       .segment_number = segment_number,
                       .pid = CAP_PID,
                       .len = tail.size() - MAX_MSG_HEADER_LEN};
  serialization::Output out = tail;
  header.serialize_into(out);
  const std::size_t header_len = header.serialized_size();
  const std::uint32_t crc = calculate_message_crc32(tail.first(header_len), tail.subspan(header_len, header.len));
  // serialize_into has moved `out` past the header, so it is pointed back at the crc field.
  out = tail.first(4);
  serialization::write_u32_le(crc, out);
}

}  // namespace vask::pagecache
