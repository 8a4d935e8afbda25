// EmbedWal: the write-ahead log of live embedding work, in one directory: "add_embed.wal" and
// "remove_embed.wal" hold one frame per live task (format.hpp), appended before the task is queued;
// "watermarks.bin" holds the two applied watermarks. At start-up the frames above the watermarks are read
// back and queued again; a file starts over without the frames of applied tasks (try_truncate_applied).
// Frames are not synced: they survive a crash of the process, not of the machine.
// A file never keeps a torn frame in front of later ones: opening cuts a torn tail back to the last whole
// frame, and a failed append cuts its partial frame off again (record_log.hpp, which logs those failures).
// Thread-safety: appends may come from any number of threads (one lock per file); persist_watermarks and
// try_truncate_applied are the consumer's; recover_all and load_watermarks only read files. All block
// on file I/O.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "kestrova_external_utils/functions/io_error.hpp"
#include "kestrova_external_utils/functions/record_log.hpp"
#include "src/semantic/tasks/items.hpp"

namespace kestrova::semantic::embed_wal {

inline constexpr std::string_view kAddFileName = "add_embed.wal";
inline constexpr std::string_view kRemoveFileName = "remove_embed.wal";
inline constexpr std::string_view kWatermarksFileName = "watermarks.bin";

struct RecoveredTasks {
  std::vector<tasks::AddTask> adds;        // above the add watermark, in file order
  std::vector<tasks::RemoveTask> removes;  // above the remove watermark, in file order
  // The largest of the two watermarks and every sequence number returned.
  std::uint64_t highest_seq = 0;
};

class EmbedWal {
 public:
  // Creates the directory (and its parents) and opens both record files for reading and appending,
  // creating missing ones; a torn tail is cut (logged). The error is that of the step that failed.
  // `compact_bytes`: see try_truncate_applied.
  static functions::IoResult<std::shared_ptr<EmbedWal>> open(
      std::filesystem::path directory, off_t compact_bytes = functions::RecordLog::kDefaultCompactBytes);

  EmbedWal(const EmbedWal&) = delete;
  EmbedWal& operator=(const EmbedWal&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Writes one frame at the end of its file. Failures are logged ("embed WAL serialize seq={}: {}",
  // "embed WAL append {file} seq={}: {}") and leave the file as it was before the call.
  void append_add(const tasks::AddTask& task);
  void append_remove(const tasks::RemoveTask& task);

  // The tasks above the watermarks. A file that cannot be read gives nothing; a frame that does not
  // decode is logged ("embed WAL recover {file} seq={}: {}") and skipped; a frame running past the end
  // of its file is logged ("embed WAL {file}: truncated record at offset {}") and ends that file.
  RecoveredTasks recover_all(const tasks::Watermarks& marks) const;
  // (0, 0) when "watermarks.bin" is missing, unreadable or not exactly 16 bytes long.
  tasks::Watermarks load_watermarks() const;
  // Replaces "watermarks.bin" through "watermarks.bin.tmp" and a rename. Logs nothing.
  functions::IoResult<void> persist_watermarks(const tasks::Watermarks& marks) const;
  // Empties a file when it holds frames and the highest sequence written to it since it was opened (or
  // last emptied) is at or below its kind's watermark; tested under the file's lock, so a frame appended
  // meanwhile is never dropped unapplied. A file at least `compact_bytes` long whose first half or more
  // holds only frames at or below the watermark keeps just the frames after them (the log notes where
  // frames start about every 1/64 of `compact_bytes`, with the highest sequence in front of each, as
  // frames of one kind need not be written in sequence order). Either way the file is replaced by a new
  // one of the same name, so appends go on while the old file's blocks are freed. A failure is logged
  // ("embed WAL truncate {}: {}").
  void try_truncate_applied(const tasks::Watermarks& marks);

  // The highest sequence number written to the file since it was opened or last emptied; 0 when none.
  std::uint64_t max_seq_add() const { return add_->max_seq(); }

 private:
  explicit EmbedWal(std::filesystem::path directory) : dir_(std::move(directory)) {}
  static void append(functions::RecordLog& file, std::uint64_t seq, std::string_view payload);

  std::filesystem::path dir_;
  std::unique_ptr<functions::RecordLog> add_;
  std::unique_ptr<functions::RecordLog> remove_;
};

}  // namespace kestrova::semantic::embed_wal
