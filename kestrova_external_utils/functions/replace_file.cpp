/*
 * Builds the successor of a file in a sibling and swaps it in by rename. The calls run in the
 * order begin, append as often as needed, sync if wanted, install and, once that succeeds,
 * sync_directory. fd_ carries the state between them: while it is not -1 the object owns the
 * sibling, and its destructor closes and unlinks it.
 */
#include "kestrova_external_utils/functions/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/functions/fd_io.hpp"

namespace kestrova::functions {

ReplacementSteps system_replacement_steps() {
  return {.sync_file = ::fsync, .rename = std::rename, .sync_directory = functions::sync_directory};
}

IoResult<Replacement> Replacement::begin(std::filesystem::path path, int flags, ReplacementSteps steps) {
  auto sibling = path;
  sibling += ".fresh";
  // O_TRUNC drops the bytes of a sibling left behind by a run that ended before its destructor, so
  // they cannot get into the new file.
  const int fd = ::open(sibling.c_str(), flags | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + sibling.string()));
  return Replacement(std::move(path), std::move(sibling), fd, steps);
}

Replacement::Replacement(Replacement&& other) noexcept
    : path_(std::move(other.path_)),
      sibling_(std::move(other.sibling_)),
      fd_(std::exchange(other.fd_, -1)),
      steps_(other.steps_) {}

Replacement::~Replacement() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(sibling_.c_str());
}

IoResult<void> Replacement::append(std::string_view bytes) {
  return write_all(fd_, bytes, "write " + sibling_.string());
}

IoResult<void> Replacement::sync() {
  if (steps_.sync_file(fd_) != 0) return std::unexpected(IoError::from_errno(errno, "sync " + sibling_.string()));
  return {};
}

IoResult<int> Replacement::install(int open_fd) {
  if (auto synced = sync(); !synced) return std::unexpected(std::move(synced.error()));
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) return std::unexpected(IoError::from_errno(errno, "stat " + path_.string()));
  struct stat held {};
  if (::fstat(open_fd, &held) != 0) return std::unexpected(IoError::from_errno(errno, "fstat " + path_.string()));
  // The rename would discard whatever `path` names by now, so device and inode must match those of
  // the caller's open file.
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return std::unexpected(IoError::of(IoErrorKind::Other, path_.string() + " was replaced by another file"));
  }
  if (steps_.rename(sibling_.c_str(), path_.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "rename " + sibling_.string()));
  }
  return std::exchange(fd_, -1);
}

IoResult<void> Replacement::sync_directory() const { return steps_.sync_directory(path_.parent_path()); }

}  // namespace kestrova::functions
