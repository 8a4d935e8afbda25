// Crash-safe whole-file saves: the bytes go to a temporary sibling ("<name>.tmp"), which is synced, renamed
// over the target, and the directory is synced, so a crash leaves either the old file or the new one,
// never a truncated mix. One in-process lock per file orders writers and read-change-save sequences.
// Blocking; call from a thread that may block (the blocking pool, start-up), never from a runtime worker.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include <sys/types.h>

#include "kestrova_external_utils/functions/io_error.hpp"

namespace kestrova::functions {

// The lock of the file at `path` (one per lexically normal absolute path). It is recursive, so a caller
// holding it across read, change and save may call `write_file_atomically`, which takes it too.
std::unique_lock<std::recursive_mutex> lock_file(const std::filesystem::path& path);

// The sibling that a save writes before the rename: the target's name with ".tmp" appended.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Syncs a directory, so renames, creations and removals in it survive a crash.
IoResult<void> sync_directory(const std::filesystem::path& dir);

// Replaces the file at `path` with exactly `bytes`, creating missing parent directories. `mode` is the
// permission of a newly written file (before the umask). On failure the target keeps its previous content
// and the temporary sibling is removed.
IoResult<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                     mode_t mode = 0666);

// Hands the new content of a streamed save to the temporary file, in pieces of any size.
using ContentSink = std::function<IoResult<void>(std::string_view bytes)>;
// write_file_atomically for content too large to hold at once: `fill` passes the content to the sink
// piece by piece; its first failure (or the sink's) fails the save, which then leaves the target as it was.
IoResult<void> write_file_atomically(const std::filesystem::path& path,
                                     const std::function<IoResult<void>(const ContentSink&)>& fill,
                                     mode_t mode = 0666);

// Replaces the file at `path` with exactly `bytes` through the same sibling and rename, without the syncs:
// a reader by path sees the old file or the new one whole, but a crash of the machine may leave either,
// or neither. For small files rewritten often whose loss only repeats work. Takes no lock: one writer
// per file.
IoResult<void> replace_file_unsynced(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrova::functions
