/*
 * Logs persistent index work to one file per kind and reads it back at start-up. On the way in,
 * payload_of encodes a task, append_payload drops one that could not be encoded, and append_bytes
 * frames the rest with their numbers for the kind's RecordLog. On the way back, scan walks a file
 * and decode_as turns the payloads above the watermark into tasks again. Appending needs an
 * IndexWal from open, which repairs each file before opening it, while the scans and the reads of
 * the marks are static and need only the directory.
 */
#include "src/tasks/indexing/wal.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/tasks/indexing/log_target.hpp"
#include "src/tasks/indexing/wal_format.hpp"

namespace kestrova::tasks::indexing {

namespace {

using functions::IoError;
using functions::IoResult;

// Indexed by index_of(kind), so the order must match PersistentKind. These are also the names on
// disk: under a changed name, the records already written would not be found again.
constexpr std::array<std::string_view, kPersistentKinds> kFileNames = {
    "add_kv.wal",     "remove_kv.wal",     "add_timestamp.wal",   "remove_timestamp.wal",
    "add_schema.wal", "remove_schema.wal", "add_global_keys.wal", "remove_global_keys.wal",
};

// The file in the current form, from its legacy records (re-framed with checksums), saved through a synced
// sibling and a rename, so even a crash of the machine leaves the old or the new file whole.
IoResult<void> rewrite_legacy(const std::filesystem::path& path, const wal_format::RecordWalk& walk,
                              std::string_view file_name) {
  std::string image(wal_format::kFileHeader);
  // Each record keeps its own number, so the stored watermarks still tell which ones are applied.
  for (const auto& record : walk.records) image += *wal_format::frame_record(record.seq, record.payload);
  if (auto saved = functions::write_file_atomically(path, image); !saved) return saved;
  LOG_INFO(kLogTarget, "WAL {}: {} records rewritten with checksums", file_name, walk.records.size());
  return {};
}

// Makes the file at `path` end in a sound record (or hold nothing): a torn or damaged tail is cut off,
// with a WARN line since it removes bytes from the disk, and so is space allocated ahead of the records,
// silently; a legacy file is rewritten. A missing file needs nothing. The truncated-record or
// damaged-record line, if any, is logged by the walk.
IoResult<void> repair(const std::filesystem::path& path, std::string_view file_name) {
  auto image = traits::read_file_bytes(path.string());
  // Success, because RecordLog::open creates the missing file afterwards.
  if (!image && image.error().is_not_found()) return {};
  if (!image) return std::unexpected(std::move(image.error()));
  const auto walk = wal_format::iter_records(*image, file_name);
  // Comes before the size check: even an undamaged legacy file must be rewritten, since the
  // records appended later carry checksums.
  if (walk.legacy) return rewrite_legacy(path, walk, file_name);
  if (walk.whole_bytes == image->size()) return {};
  // For example, if the records of a 1000-byte file are sound up to byte 940, the file is cut to
  // 940 bytes and the log line reports 60 bytes cut at offset 940.
  if (::truncate(path.c_str(), static_cast<off_t>(walk.whole_bytes)) != 0) {
    return std::unexpected(IoError::from_errno(errno, "truncate " + path.string()));
  }
  if (!walk.reserved_tail) {
    LOG_WARN(kLogTarget, "WAL {}: cut {} bytes of a torn record at offset {}", file_name,
             image->size() - walk.whole_bytes, walk.whole_bytes);
  }
  return {};
}

// Left without a general body, so scan works only for the item types specialized below.
template <typename Item>
std::expected<Item, std::string> decode_as(std::string_view payload);
template <>
std::expected<KvTask, std::string> decode_as<KvTask>(std::string_view payload) {
  // Undoes payload_of(KvTask) in reverse order: the bytes become the stored form first, then the
  // task.
  auto wal = wal_format::decode_kv(payload);
  if (!wal) return std::unexpected(std::move(wal.error()));
  return wal_format::from_wal_kv(std::move(*wal));
}
template <>
std::expected<TimestampTask, std::string> decode_as<TimestampTask>(std::string_view payload) {
  return wal_format::decode_timestamp(payload);
}
template <>
std::expected<SchemaAddTask, std::string> decode_as<SchemaAddTask>(std::string_view payload) {
  return wal_format::decode_schema_add(payload);
}
template <>
std::expected<SchemaRemoveTask, std::string> decode_as<SchemaRemoveTask>(std::string_view payload) {
  return wal_format::decode_schema_remove(payload);
}
template <>
std::expected<GlobalKeysTask, std::string> decode_as<GlobalKeysTask>(std::string_view payload) {
  return wal_format::decode_global_keys(payload);
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view wal_file_name(PersistentKind kind) { return kFileNames[index_of(kind)]; }

IoResult<std::shared_ptr<IndexWal>> IndexWal::open(std::filesystem::path directory, off_t compact_bytes) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // Only the error code counts: create_directories also returns false when the directory is
  // already there.
  if (error) return std::unexpected(IoError::from_errno(error.value(), "create " + directory.string()));

  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<IndexWal> wal(new IndexWal(std::move(directory)));
  for (std::size_t kind = 0; kind < kPersistentKinds; ++kind) {
    const auto path = wal->base_path_ / kFileNames[kind];
    // Must run before the log is opened: a legacy file is replaced through a rename, and a log
    // opened earlier would still hold the old file.
    if (auto repaired = repair(path, kFileNames[kind]); !repaired) return std::unexpected(std::move(repaired.error()));
    auto file = functions::RecordLog::open(path, std::string(wal_format::kFileHeader), compact_bytes,
                                           {kLogTarget, "WAL "});
    if (!file) return std::unexpected(std::move(file.error()));
    // Every slot is filled before open returns, which is why the other methods use files_ without
    // a null check.
    wal->files_[kind] = std::move(*file);
  }
  return wal;
}

void IndexWal::append_bytes(PersistentKind kind, std::uint64_t seq, std::string_view payload) {
  auto record = wal_format::frame_record(seq, payload);
  if (!record) {
    LOG_ERROR(kLogTarget, "WAL serialize seq={}: a payload of {} bytes is longer than a record can hold", seq,
              payload.size());
    return;
  }
  // The number goes in twice: inside the framed bytes, where scan reads it back, and beside them
  // for the log's own account of what it holds.
  files_[index_of(kind)]->append(seq, std::move(*record));
}

// Unlike the other overloads, this one can fail, because the values are first converted to their
// stored form; the reason is then carried as text in the Payload.
IndexWal::Payload IndexWal::payload_of(const KvTask& task) {
  auto wal = wal_format::to_wal_kv(task);
  if (!wal) return std::unexpected(wal.error().stringify());
  return wal_format::encode(*wal);
}
IndexWal::Payload IndexWal::payload_of(const TimestampTask& task) { return wal_format::encode(task); }
IndexWal::Payload IndexWal::payload_of(const SchemaAddTask& task) { return wal_format::encode(task); }
IndexWal::Payload IndexWal::payload_of(const SchemaRemoveTask& task) { return wal_format::encode(task); }
IndexWal::Payload IndexWal::payload_of(const GlobalKeysTask& task) { return wal_format::encode(task); }

// The caller gets no result, so a task dropped here leaves only the log line and cannot be
// recovered by scan.
void IndexWal::append_payload(PersistentKind kind, std::uint64_t seq, const Payload& payload) {
  if (!payload) {
    LOG_ERROR(kLogTarget, "WAL serialize seq={}: {}", seq, payload.error());
    return;
  }
  append_bytes(kind, seq, *payload);
}

// The task's type selects the encoding and `kind` selects the file; nothing here compares the two,
// so the caller must pass a matching pair.
void IndexWal::append(PersistentKind kind, std::uint64_t seq, const TimestampTask& task) {
  append_payload(kind, seq, payload_of(task));
}
void IndexWal::append(PersistentKind kind, std::uint64_t seq, const SchemaAddTask& task) {
  append_payload(kind, seq, payload_of(task));
}
void IndexWal::append(PersistentKind kind, std::uint64_t seq, const SchemaRemoveTask& task) {
  append_payload(kind, seq, payload_of(task));
}
void IndexWal::append(PersistentKind kind, std::uint64_t seq, const GlobalKeysTask& task) {
  append_payload(kind, seq, payload_of(task));
}
void IndexWal::append_kv(PersistentKind kind, std::uint64_t seq, const KvTask& task) {
  append_payload(kind, seq, payload_of(task));
}

// With watermark 7 and records 6, 7, 8 and 9 in the file, the result holds 8 and 9.
template <typename Item>
std::vector<Numbered<Item>> IndexWal::scan(const std::filesystem::path& directory, PersistentKind kind,
                                           std::uint64_t watermark) {
  std::vector<Numbered<Item>> items;
  const std::string_view file_name = wal_file_name(kind);
  auto image = traits::read_file_bytes((directory / file_name).string());
  if (!image) return items;
  for (const auto& record : wal_format::iter_records(*image, file_name).records) {
    // Compared before decoding, so an applied record costs no decoding and cannot cause an error
    // line.
    if (record.seq <= watermark) continue;
    auto item = decode_as<Item>(record.payload);
    if (!item) {
      LOG_ERROR(kLogTarget, "WAL recover {} seq={}: {}", file_name, record.seq, item.error());
      // One undecodable record does not end the scan; those after it are still recovered.
      continue;
    }
    items.push_back(Numbered<Item>{record.seq, std::move(*item)});
  }
  return items;
}

// The template's body is in this source file, so other sources can link only against the types
// instantiated here. A new item type needs a line here and a decode_as specialization.
template std::vector<Numbered<KvTask>> IndexWal::scan<KvTask>(const std::filesystem::path&, PersistentKind,
                                                              std::uint64_t);
template std::vector<Numbered<TimestampTask>> IndexWal::scan<TimestampTask>(const std::filesystem::path&,
                                                                            PersistentKind, std::uint64_t);
template std::vector<Numbered<SchemaAddTask>> IndexWal::scan<SchemaAddTask>(const std::filesystem::path&,
                                                                            PersistentKind, std::uint64_t);
template std::vector<Numbered<SchemaRemoveTask>> IndexWal::scan<SchemaRemoveTask>(const std::filesystem::path&,
                                                                                  PersistentKind, std::uint64_t);
template std::vector<Numbered<GlobalKeysTask>> IndexWal::scan<GlobalKeysTask>(const std::filesystem::path&,
                                                                              PersistentKind, std::uint64_t);

// An outdated file leads to repeated work: if it says 5 when 9 is applied, scan returns records 6
// to 9 again, as far as they are still in the log.
IoResult<void> IndexWal::persist_watermarks(const Watermarks& watermarks) const {
  return functions::replace_file_unsynced(base_path_ / wal_format::kWatermarksFileName,
                                          wal_format::encode_watermarks(watermarks));
}

// The all-zero fallback makes scan return every decodable record numbered 1 or higher.
Watermarks IndexWal::read_watermarks(const std::filesystem::path& directory) {
  auto bytes = traits::read_file_bytes((directory / wal_format::kWatermarksFileName).string());
  return bytes ? wal_format::decode_watermarks(*bytes) : Watermarks{};
}

bool IndexWal::take_clean_stop(const std::filesystem::path& directory) {
  const auto path = directory / wal_format::kCleanStopFileName;
  // The removal is also the test, so there is no gap between finding the mark and taking it.
  if (::unlink(path.c_str()) != 0) {
    // ENOENT just means that no clean stop was marked, so it is not logged.
    if (errno != ENOENT) LOG_ERROR(kLogTarget, "{}", IoError::from_errno(errno, "remove " + path.string()).to_string());
    return false;
  }
  // An unlink is sure to outlast a machine crash only once the directory is synced. If the sync
  // fails, the answer is false although the mark is gone, and the stop counts as unclean.
  if (auto synced = functions::sync_directory(directory); !synced) {
    LOG_ERROR(kLogTarget, "{}", synced.error().to_string());
    return false;
  }
  return true;
}

bool IndexWal::clean_stop_marked(const std::filesystem::path& directory) {
  std::error_code error;
  // The overload with an error code reports a failed lookup without throwing.
  return std::filesystem::exists(directory / wal_format::kCleanStopFileName, error) && !error;
}

IoResult<void> IndexWal::mark_clean_stop() const {
  // The file's existence is the mark; neither reader above looks at its content.
  return functions::write_file_atomically(base_path_ / wal_format::kCleanStopFileName, "");
}

void IndexWal::try_truncate_applied(const Watermarks& watermarks) {
  // Each file is judged by its own kind's watermark, so a kind that lags behind does not keep the
  // others from being emptied.
  for (std::size_t kind = 0; kind < kPersistentKinds; ++kind) files_[kind]->start_over_if_applied(watermarks[kind]);
}

}  // namespace kestrova::tasks::indexing
