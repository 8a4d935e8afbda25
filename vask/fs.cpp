/*
 * Implements the file layer directly on Linux system calls. The file system object opens a path
 * and hands out a shared File that owns the descriptor; reads, writes, syncs and the lock then go
 * through that descriptor until the last owner drops it. Failures come back as values built from
 * errno or a std::error_code. Reads and writes make a single system call each, so short counts and
 * EINTR reach the caller.
 */
#include "vask/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vask::fs {
namespace {

// Must be called straight after the failing call, before anything else can overwrite errno.
std::unexpected<IoError> last_os_error() { return std::unexpected(IoError::from_os(errno)); }

// Sole owner of the descriptor, which is why copying is deleted: a second copy would close the
// same number again, perhaps after the system had reused it for another file.
class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  IoResult<std::size_t> read_at(std::span<std::uint8_t> buffer, std::uint64_t offset) override {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) return last_os_error();
    return static_cast<std::size_t>(n);
  }

  IoResult<std::size_t> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) return last_os_error();
    return static_cast<std::size_t>(n);
  }

  IoResult<void> sync_all() override {
    if (::fsync(fd_) != 0) return last_os_error();
    return {};
  }

  IoResult<void> sync_range(std::uint64_t offset, std::uint64_t length) override {
    // The first wait matters for pages already being written with older contents: they must finish
    // before they can be submitted again with the newer data.
    const unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), flags) == 0) return {};
    // These codes are taken to mean that the range call does not work for this kernel or file, so
    // the whole file is synced instead. Other codes, such as EIO, are real failures and are
    // returned.
    if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != ESPIPE) return last_os_error();
    return sync_all();
  }

  IoResult<void> set_len(std::uint64_t length) override {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return last_os_error();
    return {};
  }

  IoResult<void> allocate(std::uint64_t offset, std::uint64_t length) override {
    // KEEP_SIZE leaves the length reported by metadata() unchanged even when the range runs past
    // the end of the file.
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(length)) != 0) {
      return last_os_error();
    }
    return {};
  }

  IoResult<Metadata> metadata() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_os_error();
    return Metadata{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
  }

  IoResult<void> try_lock_exclusive() override {
    // The lock belongs to this open file description, so a second open of the same file conflicts
    // even within one process. A held lock fails with EWOULDBLOCK, which becomes the WouldBlock
    // kind.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return last_os_error();
    return {};
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  IoResult<std::shared_ptr<File>> open(const std::filesystem::path& path, const OpenOptions& options) override {
    int flags = O_CLOEXEC;
    if (options.read && options.write) {
      flags |= O_RDWR;
    } else if (options.write) {
      flags |= O_WRONLY;
    } else {
      // Also taken when neither read nor write is set.
      flags |= O_RDONLY;
    }
    // create_new wins over create. O_EXCL makes the existence check and the creation one atomic
    // step, so of two racing callers only one succeeds.
    if (options.create_new) {
      flags |= O_CREAT | O_EXCL;
    } else if (options.create) {
      flags |= O_CREAT;
    }
    if (options.truncate) flags |= O_TRUNC;
    int fd = -1;
    // A signal can interrupt open before it yields a descriptor, so it is simply tried again.
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    return std::make_shared<PosixFile>(fd);
  }

  IoResult<Metadata> metadata(const std::filesystem::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_os_error();
    return Metadata{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
  }

  IoResult<void> create_dir_all(const std::filesystem::path& path) override {
    std::error_code ec;
    // A directory that already exists is not an error.
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(IoError::from_os(ec.value()));
    return {};
  }

  IoResult<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return last_os_error();
    std::vector<std::filesystem::path> entries;
    while (true) {
      // readdir returns null both at the end and on failure; only errno tells them apart, so it is
      // cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back(path / name);
    }
    // Saved first because closedir may change errno.
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return std::unexpected(IoError::from_os(error));
    return entries;
  }

  IoResult<void> remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_os_error();
    return {};
  }

  IoResult<void> remove_dir_all(const std::filesystem::path& path) override {
    std::error_code ec;
    // A missing path counts as success here, whereas remove_file reports NotFound.
    std::filesystem::remove_all(path, ec);
    if (ec) return std::unexpected(IoError::from_os(ec.value()));
    return {};
  }

  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    return {};
  }

  IoResult<void> sync_dir(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    const int rc = ::fsync(fd);
    // Keeps the fsync result's errno from being overwritten by close.
    const int error = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(IoError::from_os(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<FileSystem> posix() {
  // Initialisation of a local static is thread-safe, so concurrent first calls get the same
  // instance.
  static const std::shared_ptr<FileSystem> instance = std::make_shared<PosixFileSystem>();
  return instance;
}

}  // namespace vask::fs
