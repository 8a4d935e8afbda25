/*
 * Swaps the file at a path for a new empty one by renaming a ".empty" sibling over it, so whoever
 * holds the old file open keeps its content.
 */
#include "kestrova_external_utils/functions/empty_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova::functions {

IoResult<int> replace_with_empty_file(const std::filesystem::path& path, int open_fd, int flags) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return std::unexpected(IoError::from_errno(errno, "stat " + path.string()));
  struct stat held {};
  if (::fstat(open_fd, &held) != 0) return std::unexpected(IoError::from_errno(errno, "fstat " + path.string()));
  // Device and inode together identify a file; a mismatch is refused before anything is created.
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return std::unexpected(IoError::of(IoErrorKind::Other, path.string() + " was replaced by another file"));
  }
  auto sibling = path;
  sibling += ".empty";
  const int fd = ::open(sibling.c_str(), flags | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + sibling.string()));
  if (::rename(sibling.c_str(), path.c_str()) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    const int error = errno;
    ::close(fd);
    ::unlink(sibling.c_str());
    return std::unexpected(IoError::from_errno(error, "rename " + sibling.string()));
  }
  // The descriptor follows the file through the rename and passes to the caller; open_fd stays
  // open.
  return fd;
}

}  // namespace kestrova::functions
