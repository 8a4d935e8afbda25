/*
 * Each loop calls the file layer again after a short transfer, moving the span and the offset on
 * together until the span is empty. Interrupted calls are retried with nothing advanced, and other
 * errors end the loop at once, leaving the bytes already transferred in place.
 */
#include "vask/pagecache/parallel_io.hpp"

namespace vask::pagecache {

IoResult<void> pread_exact(fs::File& file, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  while (!buffer.empty()) {
    auto n = file.read_at(buffer, offset);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    // A 4096-byte request at offset 8192 that yields 1000 bytes continues with 3096 bytes at
    // offset 9192.
    buffer = buffer.subspan(*n);
    offset += *n;
  }
  return {};
}

IoResult<std::size_t> pread_exact_or_eof(fs::File& file, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  std::size_t total = 0;
  while (!buffer.empty()) {
    auto n = file.read_at(buffer, offset);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    buffer = buffer.subspan(*n);
    offset += *n;
    total += *n;
  }
  return total;
}

IoResult<void> pwrite_all(fs::File& file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    auto n = file.write_at(bytes, offset);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    // Without this check a file that accepts nothing would keep the loop spinning.
    if (*n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(*n);
    offset += *n;
  }
  return {};
}

}  // namespace vask::pagecache
