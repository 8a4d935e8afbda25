// `DiskPtr`, the address of one stored message: inline in the log at an offset, or in a blob file named
// by an lsn (with the offset of the message that points to it). Stored form: byte 0 then the varint
// offset, or byte 1, the varint offset and the blob lsn as 8 bytes little-endian. Plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vask/pagecache/types.hpp"

namespace vask {
class Error;
}

namespace vask::pagecache {

struct DiskPtr {
  enum class Kind : std::uint8_t { Inline = 0, Blob = 1 };

  static DiskPtr inline_at(LogOffset offset) { return DiskPtr{Kind::Inline, offset, 0}; }
  static DiskPtr blob_at(LogOffset offset, Lsn blob) { return DiskPtr{Kind::Blob, offset, blob}; }

  bool is_inline() const { return kind == Kind::Inline; }
  bool is_blob() const { return kind == Kind::Blob; }

  std::uint64_t serialized_size() const;
  // `out` holds at least serialized_size() bytes; it is advanced past the encoding.
  void serialize_into(std::span<std::uint8_t>& out) const;
  // Reads one pointer from the front of `in` and advances it; damaged or short input is Corruption.
  static std::expected<DiskPtr, Error> deserialize(std::span<const std::uint8_t>& in);

  // Inline(100) or Blob(100, 7); the display form is the same.
  std::string debug() const;

  friend bool operator==(const DiskPtr&, const DiskPtr&) = default;

  Kind kind = Kind::Inline;
  LogOffset offset = 0;
  // The lsn naming the blob file; 0 and unused for an inline pointer.
  Lsn blob_lsn = 0;
};

}  // namespace vask::pagecache
