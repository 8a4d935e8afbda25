#include "kestrova_external_utils/functions/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "kestrova_external_utils/functions/fd_io.hpp"

namespace kestrova::functions {

IoResult<Replacement> Replacement::begin(std::filesystem::path path, int flags) {
  auto sibling = path;
  sibling += ".fresh";
  const int fd = ::open(sibling.c_str(), flags | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + sibling.string()));
  return Replacement(std::move(path), std::move(sibling), fd);
}

Replacement::Replacement(Replacement&& other) noexcept
    : path_(std::move(other.path_)), sibling_(std::move(other.sibling_)), fd_(std::exchange(other.fd_, -1)) {}

Replacement::~Replacement() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(sibling_.c_str());
}

IoResult<void> Replacement::append(std::string_view bytes) {
  return write_all(fd_, bytes, "write " + sibling_.string());
}

IoResult<int> Replacement::install(int open_fd) {
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) return std::unexpected(IoError::from_errno(errno, "stat " + path_.string()));
  struct stat held {};
  if (::fstat(open_fd, &held) != 0) return std::unexpected(IoError::from_errno(errno, "fstat " + path_.string()));
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return std::unexpected(IoError::of(IoErrorKind::Other, path_.string() + " was replaced by another file"));
  }
  if (::rename(sibling_.c_str(), path_.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "rename " + sibling_.string()));
  }
  return std::exchange(fd_, -1);
}

IoResult<int> replace_open_file(const std::filesystem::path& path, int open_fd, int flags) {
  auto replacement = Replacement::begin(path, flags);
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  return replacement->install(open_fd);
}

}  // namespace kestrova::functions
