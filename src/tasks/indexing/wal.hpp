// IndexWal: the crash log of persistent index work. Each persistent item is appended as one record to the
// file of its kind before it is queued; after each indexer turn with persistent work the applied
// watermarks are written to "watermarks.bin" and files whose every record is applied start over empty;
// at start-up the records above the watermarks are read back and queued again. The byte format is in
// wal_format.hpp. Records are not synced: they survive a crash of the process, not of the machine. An
// append that fails is cut off again, so that a failed write never leaves a torn record in front of the
// records that follow it.
// Thread-safety: appends may come from any number of threads at once (one lock per file orders them);
// persist_watermarks and try_truncate_applied are called by the indexer alone; the scans read files by
// path and touch no shared state.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_external_utils/functions/io_error.hpp"
#include "kestrova_external_utils/functions/record_log.hpp"
#include "src/tasks/indexing/items.hpp"

namespace kestrova::tasks::indexing {

class IndexWal {
 public:
  // Creates the directory (and its parents) and opens the eight record files for reading and appending,
  // creating missing ones. A file that ends in a torn or damaged record is cut back to its last sound
  // record, so that new records follow readable ones; a legacy file is rewritten in the current form with
  // the records it holds. The error is that of the first step that failed.
  // `compact_bytes`: see try_truncate_applied.
  static functions::IoResult<std::shared_ptr<IndexWal>> open(
      std::filesystem::path directory, off_t compact_bytes = functions::RecordLog::kDefaultCompactBytes);

  IndexWal(const IndexWal&) = delete;
  IndexWal& operator=(const IndexWal&) = delete;

  const std::filesystem::path& base_path() const { return base_path_; }

  // Writes one record at the end of the kind's file (after the file header when the file is empty). A
  // failed write is logged ("WAL append {file} seq={seq}: {error}"), the record is lost, and the file is
  // cut back to where the record began; while that cut fails, the file takes no record (each append
  // tries the cut again and logs why it cannot write). A payload too long for the length field is
  // refused with "WAL serialize seq={seq}: ..." and nothing is written.
  void append_bytes(PersistentKind kind, std::uint64_t seq, std::string_view payload);

  // An item's record payload, or the reason it has none (a kv value that cannot be written as JSON
  // text). It does not depend on the item's number, so a writer makes it before taking the lock that
  // numbers and orders the appends, and holds that lock only for the write itself.
  using Payload = std::expected<std::string, std::string>;
  static Payload payload_of(const KvTask& task);  // the values stored as JSON texts
  static Payload payload_of(const TimestampTask& task);
  static Payload payload_of(const SchemaAddTask& task);
  static Payload payload_of(const SchemaRemoveTask& task);
  static Payload payload_of(const GlobalKeysTask& task);
  // Appends a payload made by payload_of (the kind must match the item type); one that could not be made
  // is logged ("WAL serialize seq={seq}: ...") and nothing is written.
  void append_payload(PersistentKind kind, std::uint64_t seq, const Payload& payload);
  // payload_of and append_payload in one step.
  void append(PersistentKind kind, std::uint64_t seq, const TimestampTask& task);
  void append(PersistentKind kind, std::uint64_t seq, const SchemaAddTask& task);
  void append(PersistentKind kind, std::uint64_t seq, const SchemaRemoveTask& task);
  void append(PersistentKind kind, std::uint64_t seq, const GlobalKeysTask& task);
  void append_kv(PersistentKind kind, std::uint64_t seq, const KvTask& task);

  // The records of the kind's file in `directory` numbered above `watermark`, in file order, each decoded
  // as the kind's item (Item must be the kind's item type), up to the first record that is torn or whose
  // checksum fails. A missing or unreadable file gives nothing; a record that does not decode is logged
  // ("WAL recover {file} seq={seq}: {error}") and skipped; records at or below the watermark are not
  // decoded. A kv item's values come back in text form.
  template <typename Item>
  static std::vector<Numbered<Item>> scan(const std::filesystem::path& directory, PersistentKind kind,
                                          std::uint64_t watermark);

  // Replaces "watermarks.bin" through its sibling "watermarks.bin.tmp" and a rename, so a reader sees
  // the old or the new file whole. Not synced. Logs nothing.
  functions::IoResult<void> persist_watermarks(const Watermarks& watermarks) const;
  // The watermarks "watermarks.bin" in `directory` holds; all 0 when it is missing, unreadable or not
  // exactly 64 bytes long.
  static Watermarks read_watermarks(const std::filesystem::path& directory);

  // Whether the process that used `directory` last stopped cleanly (mark_clean_stop). The mark is taken
  // away, durably, before this returns true, so a later kill is never taken for a clean stop. Call before
  // anything is written.
  static bool take_clean_stop(const std::filesystem::path& directory);
  // Whether the mark of a clean stop is in `directory`, leaving it there. False when it cannot be told.
  static bool clean_stop_marked(const std::filesystem::path& directory);
  // Records a clean stop: everything the records need besides this log is durable. Synced.
  functions::IoResult<void> mark_clean_stop() const;

  // Empties every file whose records written since it was opened (or last emptied) are all at or below
  // its kind's watermark; a file with no such record is left alone. A file at least `compact_bytes` long
  // whose first half or more holds only such records keeps just the records after them, behind a new file
  // header (its records are numbered in file order, and the log notes where records start about every
  // 1/64 of `compact_bytes`, so it knows where the applied ones end). Those are copied without the file's
  // lock, but for the records appended meanwhile. Either way the file is replaced by a
  // new one of the same name, so appends go on while the old file's blocks are freed. A failed
  // replacement is logged ("WAL truncate {file}: {error}") and tried again after the next turn with
  // persistent work.
  void try_truncate_applied(const Watermarks& watermarks);

  // The highest sequence number written to the kind's file since it was opened or last emptied; 0 when none.
  std::uint64_t max_seq(PersistentKind kind) const { return files_[index_of(kind)]->max_seq(); }

 private:
  explicit IndexWal(std::filesystem::path directory) : base_path_(std::move(directory)) {}

  std::filesystem::path base_path_;
  std::array<std::unique_ptr<functions::RecordLog>, kPersistentKinds> files_;
};

}  // namespace kestrova::tasks::indexing
