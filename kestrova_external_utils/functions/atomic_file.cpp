/*
 * Replaces files so that a reader of the path finds either the old content or the new, not a
 * partial write. Content goes to a sibling file that is then renamed over the target; the durable
 * variant also takes a per-path lock, creates missing parent directories, and syncs the file
 * before the rename and the directory after it. The unsynced variant does only the write and the
 * rename.
 */
#include "kestrova_external_utils/functions/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "kestrova_external_utils/functions/fd_io.hpp"

namespace kestrova::functions {
namespace {

// Makes different spellings of a path share one lock: "data/../a" and "a" give the same key.
// Symbolic links are not resolved, so a link and its target get separate locks.
std::filesystem::path lock_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// Closes a descriptor on every exit path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so a failing close is reported (it can carry a delayed write error).
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor can't close a descriptor number that may
    // since have been reused.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Writes the content to the temporary sibling and renames it over `path`; the sibling is removed again when
// a step fails.
IoResult<void> write_then_rename(const std::filesystem::path& path,
                                 const std::function<IoResult<void>(const ContentSink&)>& fill, mode_t mode,
                                 bool sync) {
  const auto tmp = temporary_sibling(path);
  const std::string name = tmp.string();
  // The steps run in a lambda so that every early return reaches the one clean-up below, with the
  // descriptor already closed.
  auto written = [&]() -> IoResult<void> {
    Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno, "create " + name));
    const ContentSink sink = [&](std::string_view bytes) { return write_all(fd.get(), bytes, "write " + name); };
    if (auto filled = fill(sink); !filled) return filled;
    // Must come before the rename; otherwise a crash could leave the final name pointing at
    // content that never reached the disk.
    if (sync && ::fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno, "sync " + name));
    if (fd.close() != 0) return std::unexpected(IoError::from_errno(errno, "close " + name));
    if (std::rename(name.c_str(), path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno, "rename " + name));
    return {};
  }();
  if (!written) {
    // A failed removal is ignored so that the caller gets the error of the step that failed first.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
  }
  return written;
}

}  // namespace

IoResult<void> sync_directory(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  Fd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno, "open directory " + name));
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno, "sync directory " + name));
  return {};
}

// The lock lasts as long as the returned object, so the caller must keep it. The mutex is
// recursive, which lets a thread holding it for a read and change call write_file_atomically on
// the same path.
std::unique_lock<std::recursive_mutex> lock_file(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::filesystem::path, std::unique_ptr<std::recursive_mutex>> registry;
  std::recursive_mutex* file_mutex;
  {
    // Guards only the map lookup and is released before waiting on the file's mutex, so one busy
    // file doesn't hold up the others.
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[lock_key(path)];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    file_mutex = slot.get();  // entries are never removed, so the mutex outlives this scope
  }
  return std::unique_lock(*file_mutex);
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  auto tmp = path;
  // Appends to the whole name, so "a.txt" becomes "a.txt.tmp" in the same directory, where a
  // rename can replace the target in one step.
  tmp += ".tmp";
  return tmp;
}

IoResult<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_file_atomically(path, [&](const ContentSink& sink) { return sink(bytes); }, mode);
}

// fill runs with the file's lock held. An error from the final directory sync comes after the
// rename, so the new content is then already in place.
IoResult<void> write_file_atomically(const std::filesystem::path& path,
                                     const std::function<IoResult<void>(const ContentSink&)>& fill, mode_t mode) {
  auto guard = lock_file(path);
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value(), "create directory " + parent.string()));
  }
  if (auto written = write_then_rename(path, fill, mode, true); !written) return written;
  // The rename is only durable once the directory entry is on disk.
  return sync_directory(parent);
}

// Takes no lock and expects the parent directory to exist. Callers must keep writers of one path
// apart, since they share one temporary name.
IoResult<void> replace_file_unsynced(const std::filesystem::path& path, std::string_view bytes) {
  return write_then_rename(path, [&](const ContentSink& sink) { return sink(bytes); }, 0666, false);
}

}  // namespace kestrova::functions
