/*
 * Repeats write, pwrite or pread until the whole request is done or a call fails. Both writers
 * share write_every_byte and differ only in the system call they hand it. A failure can come after
 * part of the bytes were already transferred.
 */
#include "kestrova_external_utils/functions/fd_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestrova::functions {
namespace {

// Repeats `write(bytes, written so far)` until every byte is taken.
template <typename Write>
IoResult<void> write_every_byte(std::string_view bytes, std::string_view context, Write write) {
  // Needed by pwrite, which does not move the file position; write_all ignores it because write
  // advances the position itself.
  off_t written = 0;
  while (!bytes.empty()) {
    const ssize_t n = write(bytes, written);
    if (n < 0) {
      // An interrupted call transferred nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, context));
    }
    // Without this exit, a call that takes no byte would repeat forever.
    if (n == 0) return std::unexpected(IoError::of(IoErrorKind::WriteZero, std::string(context)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written += n;
  }
  return {};
}

}  // namespace

IoResult<void> write_all(int fd, std::string_view bytes, std::string_view context) {
  return write_every_byte(bytes, context,
                          [fd](std::string_view rest, off_t) { return ::write(fd, rest.data(), rest.size()); });
}

IoResult<void> write_all_at(int fd, std::string_view bytes, off_t offset, std::string_view context) {
  return write_every_byte(bytes, context, [fd, offset](std::string_view rest, off_t written) {
    return ::pwrite(fd, rest.data(), rest.size(), offset + written);
  });
}

IoResult<void> read_exactly_at(int fd, std::span<char> bytes, off_t offset, std::string_view context) {
  // An empty span succeeds without any system call.
  while (!bytes.empty()) {
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, context));
    }
    if (n == 0) return std::unexpected(IoError::of(IoErrorKind::UnexpectedEof, std::string(context)));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

}  // namespace kestrova::functions
