// RecordLog: one append-only file of numbered records, written by any number of threads and started over
// by one consumer as the records it holds are applied. Callers frame the records and read the file back
// themselves; the log keeps where the file ends, the highest number written to it, and where records
// start (about every 1/64 of `compact_bytes`, each with the highest number written in front of it), so
// that it can drop the applied front of a long file: under a steady load the consumer never catches up
// with a whole file. A started-over file is a new file, synced, renamed over the old one, and the
// directory synced after it (replace_file.hpp).
// Appends are copied into a shared mapping of file space the log allocates ahead of its records, a
// window at a time: an append is then a memory copy, with no system call, and its bytes are in the page
// cache, where they survive a crash of the process, once it returns. Until the log is closed, when the
// file is cut back to its records, that space reads as zero bytes after the last record; after a crash it
// is still there, and readers take it for the end of the records (is_reserved_space). Where space cannot
// be allocated or mapped (a full disk, a file system without fallocate), the record is written with a
// system call instead, and an append that fails is cut off again, so a failed write never leaves a torn
// record in front of later ones. Records are not synced: they survive a crash of the process, not of the
// machine.
// Thread-safety: append from any thread; start_over_if_applied from one thread at a time. All block on
// file I/O.
// Log lines, at ERROR under the caller's target and prefix: "{prefix}append {file} seq={seq}: {error}",
// "{prefix}append {file}: the failed record at offset {} cannot be cut off ({error}); no record is written
// to the file until it is", "{prefix}truncate {file}: {error}".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_external_utils/functions/io_error.hpp"

namespace kestrova::functions {

class RecordLog {
 public:
  struct Naming {
    std::string_view log_target;
    std::string_view log_prefix;  // in front of every line, for example "WAL "
  };

  // Under a steady load the consumer never catches up with a file entirely, so its applied front is also
  // dropped once the file is this long: see start_over_if_applied.
  static constexpr off_t kDefaultCompactBytes = off_t{64} << 20;

  // Opens `path` for reading and appending, creating it; the caller has cut it back to whole records.
  // `header` goes in front of the first record of an empty file. Every record of an earlier run must be
  // numbered below the records this run appends.
  static IoResult<std::unique_ptr<RecordLog>> open(std::filesystem::path path, std::string header,
                                                   off_t compact_bytes, Naming naming);
  RecordLog(const RecordLog&) = delete;
  RecordLog& operator=(const RecordLog&) = delete;
  ~RecordLog();

  // Writes one framed record numbered `seq` at the end of the file. A failure is logged and leaves the
  // file as it was; while its partial record cannot be cut off, the file takes no record (each append
  // tries the cut again).
  void append(std::uint64_t seq, std::string record);

  // Empties the file when it holds records written since it was opened (or last emptied) and all of them
  // are numbered at or below `watermark`. A file at least `compact_bytes` long whose first half or more
  // holds only such records keeps just the records after them, behind a new header; those are copied
  // without the file's lock, but for the records appended meanwhile. Either way appends go on into the
  // new file while the old one's blocks are freed. A failure is logged; the file stays as it was.
  void start_over_if_applied(std::uint64_t watermark);

  // The highest number written since the file was opened or last emptied; 0 when none.
  std::uint64_t max_seq() const { return max_seq_.load(); }

  // Whether `rest`, a log file's bytes from the end of a whole record (or of the file header) to the end
  // of the file, is space the log had allocated ahead of its records: at least one byte, all of them zero.
  // No record is zero bytes alone: each begins with the length of its payload, which is never empty.
  static bool is_reserved_space(std::string_view rest);

 private:
  RecordLog(std::filesystem::path path, std::string header, off_t compact_bytes, Naming naming, int fd, off_t end);
  // The replaced descriptor, for the caller to close outside the lock; -1 when the file was kept.
  int replace_if_applied(std::uint64_t watermark);
  // replace_if_applied when every record written is at or below `watermark`: an empty file.
  int start_over_empty(std::uint64_t watermark);
  void log_failure(std::string_view action, std::string_view detail) const;
  // Logs a failed replacement; -1.
  int truncate_failed(const IoError& error) const;
  // Writes `record` at `start`: copied into the mapped window, or written with a system call where no
  // window can hold it.
  IoResult<void> put(off_t start, std::string_view record);
  // Whether the mapped window holds [start, start + bytes), mapping a new one from the page of `start`
  // when it does not; false when the space cannot be allocated or mapped.
  bool map_room(off_t start, std::size_t bytes);
  void unmap_window();

  const std::filesystem::path path_;
  const std::string name_;  // the file name, for log lines
  const std::string header_;
  const off_t compact_bytes_;
  const off_t checkpoint_bytes_;
  const Naming naming_;

  std::mutex lock_;  // one append or one replacement at a time; never held across a suspension
  int fd_ = -1;      // replaced by start_over_if_applied alone, under `lock_`
  // Where the next record begins (under `lock_`): the file's length, kept so an append is one system call.
  off_t end_ = 0;
  std::atomic<std::uint64_t> max_seq_{0};
  // Where a failed append began, while the file could not be cut back there (under `lock_`).
  std::optional<off_t> torn_at_;
  // The mapped file range [window_start_, window_end_) appends are copied into; the file is allocated at
  // least that far. Null when none is mapped (under `lock_`).
  char* window_ = nullptr;
  off_t window_start_ = 0;
  off_t window_end_ = 0;
  // Record starts with the highest number written in front of each (records of an earlier run are
  // numbered below this run's), about every `checkpoint_bytes_`, since the file was opened or replaced
  // (under `lock_`).
  std::vector<std::pair<off_t, std::uint64_t>> record_starts_;
};

}  // namespace kestrova::functions
