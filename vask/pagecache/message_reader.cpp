/*
 * Turns the bytes at a log offset into a checked message, whether they come from the log file or
 * from a segment held in memory. `Source` hides that difference, and both `read_message` overloads
 * hand one to `read_from`, which does the checking. It tests position, length, kind, checksum and
 * segment number in that order before it interprets the payload, so later steps can rely on the
 * earlier ones. Blob messages then lead to a second read, of the blob file, whose failures are
 * sorted into missing, damaged and other errors.
 */
#include "vask/pagecache/message_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "vask/log.hpp"
#include "vask/pagecache/blob_io.hpp"
#include "vask/pagecache/compression.hpp"
#include "vask/pagecache/parallel_io.hpp"

namespace vask::pagecache {
namespace {

constexpr std::string_view kTarget = "vask::pagecache::logger";
// Holds a header of up to 32 bytes plus a payload of at least 96, so short messages need one read
// and no second one.
constexpr std::size_t kHeaderRead = 128;

// Where the message bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  // Fills the front of `window` (already zeroed) with up to its size of bytes from `lid`.
  virtual Result<void> read_front(LogOffset lid, std::span<std::uint8_t> window) const = 0;
  // Fills all of `out` from `lid`.
  virtual Result<void> read_exact(LogOffset lid, std::span<std::uint8_t> out) const = 0;
};

// Reads straight from the log file. It keeps only a reference, so the file must outlive it.
class FileSource final : public Source {
 public:
  explicit FileSource(fs::File& file) : file_(file) {}

  Result<void> read_front(LogOffset lid, std::span<std::uint8_t> window) const override {
    // Reaching the end of the file is no error here: the window is larger than many messages, and
    // what lies past the end stays zero.
    if (auto n = pread_exact_or_eof(file_, window, lid); !n) return make_unexpected(Error::io(n.error()));
    return {};
  }
  Result<void> read_exact(LogOffset lid, std::span<std::uint8_t> out) const override {
    if (auto n = pread_exact(file_, out, lid); !n) return make_unexpected(Error::io(n.error()));
    return {};
  }

 private:
  fs::File& file_;
};

// Serves reads from a segment already in memory, with the same split between a lenient front read
// and an exact one. The segment is referenced, not copied.
class BufferSource final : public Source {
 public:
  explicit BufferSource(const BasedBuf& segment) : segment_(segment) {}

  Result<void> read_front(LogOffset lid, std::span<std::uint8_t> window) const override {
    const auto available = bytes_from(lid);
    if (!available) return make_unexpected(available.error());
    const std::size_t n = std::min(window.size(), available->size());
    if (n > 0) std::memcpy(window.data(), available->data(), n);
    return {};
  }
  Result<void> read_exact(LogOffset lid, std::span<std::uint8_t> out) const override {
    const auto available = bytes_from(lid);
    if (!available) return make_unexpected(available.error());
    // Tested before the copy, so `out` is either filled completely or left untouched.
    if (available->size() < out.size()) return make_unexpected(short_buffer());
    if (!out.empty()) std::memcpy(out.data(), available->data(), out.size());
    return {};
  }

 private:
  static Error short_buffer() { return Error::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill buffer")); }

  // Returns the valid bytes from `lid` to the end. With offset 4096 and 512 valid bytes, lid 4100
  // gives 508 bytes, 4608 gives an empty span and 4609 is an error. The lower bound is tested
  // first because the unsigned subtraction would wrap.
  Result<std::span<const std::uint8_t>> bytes_from(LogOffset lid) const {
    // Limits `valid` to the vector's real size, so the span cannot run past the buffer.
    const std::size_t valid = std::min(segment_.valid, segment_.buf.size());
    if (lid < segment_.offset || lid - segment_.offset > valid) return make_unexpected(short_buffer());
    return std::span<const std::uint8_t>(segment_.buf).subspan(lid - segment_.offset, valid - (lid - segment_.offset));
  }

  const BasedBuf& segment_;
};

// Damage to the message itself comes back as the value `Corrupted`, while failed reads come back
// as errors. `expected_size` affects only how much is fetched first, and 0 means unknown.
Result<LogRead> read_from(const Source& source, LogOffset lid, SegmentNumber expected, const Inner& config,
                          BlobDamage blob_damage, std::uint64_t expected_size) {
  // With 512-byte segments, lid 1300 gives start 1024 and ceiling 1536, leaving 236 bytes for the
  // message. These bounds limit both the first read and the length check.
  const LogOffset seg_start = lid - lid % config.segment_size;
  const LogOffset ceiling = seg_start + config.segment_size;
  VASK_TRACE(kTarget, "reading message from segment: {} at lid: {}", seg_start, lid);
  // Offsets come from the log's own bookkeeping and from snapshots on disk; one that no message can start
  // at is treated as damage to whatever named it.
  if (seg_start + SEG_HEADER_LEN > lid || ceiling - lid < MAX_MSG_HEADER_LEN) {
    return make_unexpected(Error::corruption(DiskPtr::inline_at(lid)));
  }

  // A message whose size the caller knows is read with its header in one call; otherwise the header's
  // read brings the payload along only when it is short.
  std::array<std::uint8_t, kHeaderRead> small_front{};
  std::vector<std::uint8_t> large_front;
  std::span<std::uint8_t> front = small_front;
  // The hint is cut at the segment's end: 5000 with 3000 bytes left reads 3000. Hints of 128 or
  // less, including 0, stay with the stack array. `resize` zero-fills the vector, as `read_front`
  // requires.
  if (const std::uint64_t known = std::min<std::uint64_t>(expected_size, ceiling - lid); known > kHeaderRead) {
    large_front.resize(known);
    front = large_front;
  }
  if (auto read = source.read_front(lid, front); !read) return make_unexpected(read.error());
  serialization::Input header_input(front);
  auto header = MessageHeader::deserialize(header_input);
  if (!header) return make_unexpected(header.error());
  // Parsing shrinks `header_input` from the front, so the difference is the header's length: 128
  // bytes with 110 left means a header of 18.
  const std::size_t message_offset = front.size() - header_input.size();
  VASK_TRACE(kTarget, "read message header at lid {}: {}", lid, header->debug());

  // The header is at most 32 bytes and lid is at least 32 bytes before the ceiling, so this never wraps.
  if (header->len > ceiling - lid - message_offset) {
    VASK_TRACE(kTarget, "read a corrupted message with impossibly long length {}", header->debug());
    return LogRead{LogRead::Corrupted{}};
  }
  if (header->kind == MessageKind::Corrupted) {
    VASK_TRACE(kTarget, "read a corrupted message with Corrupted MessageKind: {}", header->debug());
    return LogRead{LogRead::Corrupted{}};
  }

  // Allocated only after the length check, so a damaged length cannot ask for more than the rest
  // of the segment.
  std::vector<std::uint8_t> payload(header->len);
  // With an 18-byte header and a 128-byte front, payloads up to 110 bytes are copied from memory.
  // A longer one is read again in full from its first byte, which is also how a hint that was too
  // small is made good.
  if (header->len <= front.size() - message_offset) {
    std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(message_offset), header->len, payload.begin());
  } else if (auto read = source.read_exact(lid + message_offset, payload); !read) {
    return make_unexpected(read.error());
  }

  // Computed over the header bytes as read and the payload as stored, so it has to come before
  // decompression.
  if (calculate_message_crc32(front.first(message_offset), payload) != header->crc32) {
    VASK_TRACE(kTarget, "read a message with a bad checksum with header {}", header->debug());
    return LogRead{LogRead::Corrupted{}};
  }
  // The checksum has passed, so this message is intact but was written for another segment number.
  // Accepting it would return content from a different stretch of the log.
  if (header->segment_number != expected) {
    VASK_DEBUG(kTarget, "header {} does not contain expected segment_number {}", header->debug(), expected);
    return LogRead{LogRead::Corrupted{}};
  }

  // Counts stored bytes, before any decompression, so it is the distance in the log to the end of
  // this message.
  const auto total = static_cast<std::uint32_t>(message_offset + header->len);
  switch (header->kind) {
    case MessageKind::Canceled:
      VASK_TRACE(kTarget, "read failed of len {}", header->len);
      return LogRead{LogRead::Canceled{total}};
    // A `Cap` carries no total, only the number of its segment.
    case MessageKind::Cap:
      VASK_TRACE(kTarget, "read pad in segment number {}", header->segment_number);
      return LogRead{LogRead::Cap{header->segment_number}};
    case MessageKind::BatchManifest:
      // A manifest body is always 8 bytes; any other length is damage that passed the CRC.
      if (payload.size() != 8) return LogRead{LogRead::Corrupted{}};
      return LogRead{LogRead::BatchManifest{serialization::load_i64_le(payload.data()), total}};
    case MessageKind::BlobMeta:
    case MessageKind::BlobNode:
    case MessageKind::BlobLink: {
      if (payload.size() != 8) return LogRead{LogRead::Corrupted{}};
      const Lsn pointer = serialization::load_i64_le(payload.data());
      auto blob = blob_io::read_blob(pointer, config);
      // Two things count as damage: a Corruption error from the blob read, and a blob of another
      // kind. Under `AsError` both fall through to the checks below and become errors.
      const bool damaged = (!blob && blob.error().is<Error::Corruption>()) || (blob && blob->first != header->kind);
      if (damaged && blob_damage == BlobDamage::AsMissing) {
        VASK_DEBUG(kTarget, "damaged blob {} in segment number {} counts as missing", pointer, header->segment_number);
        return LogRead{LogRead::DanglingBlob{*header, pointer, total}};
      }
      if (!blob) {
        const Error& error = blob.error();
        // A missing file is a dangling blob in both modes. Other failures, such as a failed read,
        // are passed on, so they are not mistaken for a lost blob.
        if (error.is<Error::Io>() && error.as<Error::Io>().error.kind() == IoErrorKind::NotFound) {
          VASK_DEBUG(kTarget, "underlying blob file not found for blob {} in segment number {}", pointer,
                     header->segment_number);
          return LogRead{LogRead::DanglingBlob{*header, pointer, total}};
        }
        VASK_DEBUG(kTarget, "failed to read blob: {}", error.debug());
        return make_unexpected(error);
      }
      // The blob names the kind of the message that owns it; a different kind means the file is not
      // this message's blob.
      if (blob->first != header->kind) return make_unexpected(Error::corruption(DiskPtr::blob_at(lid, pointer)));
      VASK_TRACE(kTarget, "read a successful blob message for blob {} in segment number {}", pointer,
                 header->segment_number);
      return LogRead{LogRead::Blob{*header, std::move(blob->second), pointer, total}};
    }
    case MessageKind::Free:
    case MessageKind::Counter:
    case MessageKind::InlineMeta:
    case MessageKind::InlineNode:
    case MessageKind::InlineLink:
      VASK_TRACE(kTarget, "read a successful inline message");
      // `Log::reserve` compresses every item but batch manifests when the option is on, so these
      // kinds are unpacked here and the manifest case above is not.
      if (config.use_compression) {
        auto plain = maybe_decompress(payload);
        // The checksum matched, so bytes that do not decompress are reported as an error, not as a
        // torn message.
        if (!plain) return make_unexpected(Error::corruption(DiskPtr::inline_at(lid)));
        payload = std::move(*plain);
      }
      return LogRead{LogRead::Inline{*header, std::move(payload), total}};
    // Already returned before the payload was read; the case keeps the switch complete.
    case MessageKind::Corrupted:
      break;
  }
  return LogRead{LogRead::Corrupted{}};
}

}  // namespace

std::string LogRead::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Inline>) {
          return fmt::format("Inline({}, {}, {})", v.header.debug(), bytes_debug(v.payload), v.total);
        } else if constexpr (std::is_same_v<V, Blob>) {
          return fmt::format("Blob({}, {}, {}, {})", v.header.debug(), bytes_debug(v.payload), v.pointer, v.total);
        } else if constexpr (std::is_same_v<V, Canceled>) {
          return fmt::format("Canceled({})", v.total);
        } else if constexpr (std::is_same_v<V, Cap>) {
          return fmt::format("Cap(SegmentNumber({}))", v.segment_number);
        } else if constexpr (std::is_same_v<V, Corrupted>) {
          return "Corrupted";
        } else if constexpr (std::is_same_v<V, DanglingBlob>) {
          return fmt::format("DanglingBlob({}, {}, {})", v.header.debug(), v.pointer, v.total);
        } else {
          // The last branch takes whatever the others did not match, so a new alternative in the
          // variant needs its own branch before it.
          return fmt::format("BatchManifest({}, {})", v.last_lsn, v.total);
        }
      },
      value);
}

Result<LogRead> read_message(fs::File& file, LogOffset lid, SegmentNumber expected, const Inner& config,
                             std::uint64_t expected_size) {
  // The temporary source lives until the call returns, which is enough because the result owns its
  // payload.
  return read_from(FileSource(file), lid, expected, config, BlobDamage::AsError, expected_size);
}

Result<LogRead> read_message(const BasedBuf& segment, LogOffset lid, SegmentNumber expected, const Inner& config,
                             BlobDamage blob_damage) {
  // The hint is 0 because the bytes are already in memory, and a second fetch is just a copy.
  return read_from(BufferSource(segment), lid, expected, config, blob_damage, 0);
}

}  // namespace vask::pagecache
