/*
 * Converts a log or blob address to and from its compact byte form. Sizing, writing and reading
 * must agree on one field order: kind byte, varint offset, then eight lsn bytes for a blob only.
 */
#include "vask/pagecache/disk_pointer.hpp"

#include <fmt/format.h>

#include "vask/error.hpp"
#include "vask/fatal.hpp"
#include "vask/serialization.hpp"

namespace vask::pagecache {

std::uint64_t DiskPtr::serialized_size() const {
  return 1 + serialization::varint_size(offset) + (is_blob() ? 8 : 0);
}

void DiskPtr::serialize_into(std::span<std::uint8_t>& out) const {
  if (out.empty()) fatal("serialization buffer smaller than the encoded size");
  out[0] = static_cast<std::uint8_t>(kind);
  out = out.subspan(1);
  serialization::write_varint(offset, out);
  if (is_blob()) serialization::write_i64_le(blob_lsn, out);
}

std::expected<DiskPtr, Error> DiskPtr::deserialize(std::span<const std::uint8_t>& in) {
  // The kind byte is checked before the cast, so only 0 and 1 become a Kind.
  if (in.empty() || in[0] > 1) return make_unexpected(Error::corruption());
  const auto kind = static_cast<Kind>(in[0]);
  // Parsing advances a copy, and `in` moves only once every field has been read. On an error the
  // caller's span still starts at the kind byte.
  serialization::Input rest = in.subspan(1);
  auto offset = serialization::read_varint(rest);
  if (!offset) return make_unexpected(offset.error());
  if (kind == Kind::Inline) {
    in = rest;
    return DiskPtr::inline_at(*offset);
  }
  auto blob = serialization::read_i64_le(rest);
  if (!blob) return make_unexpected(blob.error());
  in = rest;
  return DiskPtr::blob_at(*offset, *blob);
}

std::string DiskPtr::debug() const {
  return is_inline() ? fmt::format("Inline({})", offset) : fmt::format("Blob({}, {})", offset, blob_lsn);
}

}  // namespace vask::pagecache
