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

// A new file to take the place of `path`: written whole as the sibling "<name>.fresh" first, so readers by
// path see the old file or the new one, never a part; removed again unless installed.
class Replacement {
 public:
  // Creates (or empties) the sibling, opened with `flags` (O_CREAT and O_TRUNC are added).
  static IoResult<Replacement> begin(std::filesystem::path path, int flags);
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  IoResult<void> append(std::string_view bytes);
  // Renames the new file over `path` and hands over its descriptor, when `path` still names the file
  // `open_fd` has open; otherwise (it was removed or replaced meanwhile) or when a step fails, nothing
  // changes. `open_fd` stays open for the caller to close.
  IoResult<int> install(int open_fd);

 private:
  Replacement(std::filesystem::path path, std::filesystem::path sibling, int fd)
      : path_(std::move(path)), sibling_(std::move(sibling)), fd_(fd) {}

  std::filesystem::path path_;
  std::filesystem::path sibling_;
  int fd_ = -1;  // -1 once installed or moved from
};

// An empty Replacement, installed at once.
IoResult<int> replace_open_file(const std::filesystem::path& path, int open_fd, int flags);

}  // namespace kestrova::functions
