// The engine's one narrow file layer: opening files, positional reads and writes, syncs, length changes,
// the exclusive lock, and directory listing, creation and removal. Everything the engine stores goes
// through it, so tests can put a faulty implementation in its place (cut writes short, drop syncs, flip
// bytes). The POSIX implementation is stateless and every method may be called from any thread; a File's
// positional operations never use a shared file position.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "vask/io_error.hpp"

namespace vask::fs {

struct OpenOptions {
  bool read = false;
  bool write = false;
  // Create when missing (permission bits 0o666 less the umask).
  bool create = false;
  // Fail with AlreadyExists when the file exists.
  bool create_new = false;
  bool truncate = false;
};

struct Metadata {
  bool is_dir = false;
  std::uint64_t size = 0;
};

class File {
 public:
  virtual ~File() = default;

  // One positional read; returns the bytes read (0 at end of file). May be short; Interrupted is retried
  // by the callers' loops.
  virtual IoResult<std::size_t> read_at(std::span<std::uint8_t> buffer, std::uint64_t offset) = 0;
  // One positional write; returns the bytes written. May be short.
  virtual IoResult<std::size_t> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) = 0;
  // Data and metadata to the device.
  virtual IoResult<void> sync_all() = 0;
  // A range to the device (wait before, write, wait after); a whole-file sync where unsupported.
  virtual IoResult<void> sync_range(std::uint64_t offset, std::uint64_t length) = 0;
  virtual IoResult<void> set_len(std::uint64_t length) = 0;
  // Reserves the device's blocks for the range without changing the file's length, so later writes
  // inside it cannot run out of space. Unsupported where the file system cannot reserve.
  virtual IoResult<void> allocate(std::uint64_t offset, std::uint64_t length) = 0;
  virtual IoResult<Metadata> metadata() = 0;
  // An exclusive advisory lock on the whole file without waiting; held until this File is closed.
  virtual IoResult<void> try_lock_exclusive() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual IoResult<std::shared_ptr<File>> open(const std::filesystem::path& path, const OpenOptions& options) = 0;
  virtual IoResult<Metadata> metadata(const std::filesystem::path& path) = 0;
  // Creates the directory and its missing parents (0o777 less the umask).
  virtual IoResult<void> create_dir_all(const std::filesystem::path& path) = 0;
  // The entries of a directory as full paths, in listing order, without "." and "..".
  virtual IoResult<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& path) = 0;
  virtual IoResult<void> remove_file(const std::filesystem::path& path) = 0;
  virtual IoResult<void> remove_dir_all(const std::filesystem::path& path) = 0;
  virtual IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Makes the directory's entries (files created, renamed or removed in it) durable.
  virtual IoResult<void> sync_dir(const std::filesystem::path& path) = 0;
};

// The process-wide POSIX implementation.
std::shared_ptr<FileSystem> posix();

}  // namespace vask::fs
