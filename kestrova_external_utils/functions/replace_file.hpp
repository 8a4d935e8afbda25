// Starting an append-only log file over, empty or with the part of it still needed. Cutting the file
// frees its blocks inside the cut, so the appenders that wait for the file's lock (and the kernel's lock
// on the file) wait for that too, and a file system that discards freed blocks can take seconds to free a
// large file. Instead the file is replaced, by a rename, with a new file of the same name: the old file's
// blocks are freed when its last descriptor is closed, which the caller does once no appender waits for
// it. Blocking; call from a thread that may block. One Replacement is used by one thread at a time.
#pragma once

#include <filesystem>
#include <string_view>

#include "kestrova_external_utils/functions/io_error.hpp"

namespace kestrova::functions {

// The calls that make a replacement durable: the new file's bytes reach the device before the rename
// can, and the directory is synced after it, so a power loss leaves the old file or the whole new one,
// never a new name over bytes that were lost. Tests put recorders in their place.
struct ReplacementSteps {
  int (*sync_file)(int fd);
  int (*rename)(const char* from, const char* to);
  IoResult<void> (*sync_directory)(const std::filesystem::path& directory);
};
// fsync, rename and sync_directory (atomic_file.hpp).
ReplacementSteps system_replacement_steps();

// A new file to take the place of `path`: written whole as the sibling "<name>.fresh" first, so readers by
// path see the old file or the new one, never a part; removed again unless installed. It is durable once
// install and then sync_directory have returned.
class Replacement {
 public:
  // Creates (or empties) the sibling, opened with `flags` (O_CREAT and O_TRUNC are added).
  static IoResult<Replacement> begin(std::filesystem::path path, int flags,
                                     ReplacementSteps steps = system_replacement_steps());
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  IoResult<void> append(std::string_view bytes);
  // Syncs what was appended so far. Install syncs again; calling this first, outside any lock that
  // appenders wait for, leaves install only the bytes appended since to sync.
  IoResult<void> sync();
  // Syncs the new file, then renames it over `path` and hands over its descriptor, when `path` still
  // names the file `open_fd` has open; otherwise (it was removed or replaced meanwhile) or when a step
  // fails, nothing changes. `open_fd` stays open for the caller to close.
  IoResult<int> install(int open_fd);
  // Syncs the directory after a successful install, which makes the rename durable. Kept apart so the
  // caller can make it after letting go of its lock.
  IoResult<void> sync_directory() const;

 private:
  Replacement(std::filesystem::path path, std::filesystem::path sibling, int fd, ReplacementSteps steps)
      : path_(std::move(path)), sibling_(std::move(sibling)), fd_(fd), steps_(steps) {}

  std::filesystem::path path_;
  std::filesystem::path sibling_;
  int fd_ = -1;  // -1 once installed or moved from
  ReplacementSteps steps_;
};

}  // namespace kestrova::functions
