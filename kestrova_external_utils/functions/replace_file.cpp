#include "kestrova_external_utils/functions/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestrova::functions {

IoResult<int> replace_open_file(const std::filesystem::path& path, int open_fd, int flags, std::string_view contents) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return std::unexpected(IoError::from_errno(errno, "stat " + path.string()));
  struct stat held {};
  if (::fstat(open_fd, &held) != 0) return std::unexpected(IoError::from_errno(errno, "fstat " + path.string()));
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return std::unexpected(IoError::of(IoErrorKind::Other, path.string() + " was replaced by another file"));
  }
  auto sibling = path;
  sibling += ".fresh";
  const int fd = ::open(sibling.c_str(), flags | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + sibling.string()));
  const auto give_up = [&](int error, const std::string& step) {
    ::close(fd);
    ::unlink(sibling.c_str());
    return std::unexpected(IoError::from_errno(error, step + " " + sibling.string()));
  };
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return give_up(n < 0 ? errno : EIO, "write");
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::rename(sibling.c_str(), path.c_str()) != 0) return give_up(errno, "rename");
  return fd;
}

}  // namespace kestrova::functions
