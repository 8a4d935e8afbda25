// Starting an append-only log file over, empty or with the part of it still needed. Cutting the file
// frees its blocks inside the cut, so the appenders that wait for the file's lock (and the kernel's lock
// on the file) wait for that too, and a file system that discards freed blocks can take seconds to free a
// large file. Instead the file is replaced, by a rename, with a new file of the same name: the old file's
// blocks are freed when its last descriptor is closed, which the caller does once no appender waits for
// it. Blocking; call from a thread that may block.
#pragma once

#include <filesystem>
#include <string_view>

#include "kestrova_external_utils/functions/io_error.hpp"

namespace kestrova::functions {

// Replaces the file at `path`, which `open_fd` has open, with a new file that holds exactly `contents`,
// opened with `flags` (O_CREAT and O_TRUNC are added), and returns the new descriptor; `open_fd` stays
// open for the caller to close. Fails, changing nothing, when `path` no longer names the file `open_fd`
// has open (it was removed or replaced meanwhile) or a step fails. The new file is written whole as the
// sibling "<name>.fresh" first, so readers by path see the old file or the new one, never a part.
IoResult<int> replace_open_file(const std::filesystem::path& path, int open_fd, int flags,
                                std::string_view contents = {});

}  // namespace kestrova::functions
