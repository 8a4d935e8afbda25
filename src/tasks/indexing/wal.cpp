#include "src/tasks/indexing/wal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrova_external_utils/functions/atomic_max.hpp"
#include "kestrova_external_utils/functions/fd_io.hpp"
#include "kestrova_external_utils/functions/replace_file.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/tasks/indexing/log_target.hpp"
#include "src/tasks/indexing/wal_format.hpp"

namespace kestrova::tasks::indexing {

namespace {

using functions::IoError;
using functions::IoResult;
using functions::write_all;

constexpr std::array<std::string_view, kPersistentKinds> kFileNames = {
    "add_kv.wal",     "remove_kv.wal",     "add_timestamp.wal",   "remove_timestamp.wal",
    "add_schema.wal", "remove_schema.wal", "add_global_keys.wal", "remove_global_keys.wal",
};

// Appends `prefix` and then bytes [from, to) of `fd` to `replacement`, a piece at a time.
IoResult<void> copy_range(int fd, off_t from, off_t to, std::string_view prefix, functions::Replacement& replacement) {
  constexpr off_t kPiece = off_t{1} << 20;
  std::string piece(prefix);
  while (true) {
    const off_t length = std::min(kPiece, to - from);
    const std::size_t at = piece.size();
    piece.resize(at + static_cast<std::size_t>(length));
    if (auto read = functions::read_exactly_at(fd, std::span(piece).subspan(at), from, "read"); !read) return read;
    if (auto appended = replacement.append(piece); !appended) return appended;
    from += length;
    if (from >= to) return {};
    piece.clear();
  }
}

// Cuts the file back to `length` bytes.
IoResult<void> cut_to(int fd, off_t length) {
  if (::ftruncate(fd, length) != 0) return std::unexpected(IoError::from_errno(errno, "truncate"));
  return {};
}

// The file in the current form, from its legacy records (re-framed with checksums), through a
// temporary sibling and a rename, so a crash leaves the old or the new file whole.
IoResult<void> rewrite_legacy(const std::filesystem::path& path, const wal_format::RecordWalk& walk,
                              std::string_view file_name) {
  std::string image(wal_format::kFileHeader);
  for (const auto& record : walk.records) image += *wal_format::frame_record(record.seq, record.payload);
  auto temporary = path;
  temporary += ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + temporary.string()));
  auto written = write_all(fd, image, "write " + temporary.string());
  ::close(fd);
  if (!written) return written;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "rename " + temporary.string()));
  }
  LOG_INFO(kLogTarget, "WAL {}: {} records rewritten with checksums", file_name, walk.records.size());
  return {};
}

// Makes the file at `path` end in a sound record (or hold nothing): a torn or damaged tail is cut off,
// with a WARN line since it removes bytes from the disk, and a legacy file is rewritten. A missing file
// needs nothing. The truncated-record or damaged-record line, if any, is logged by the walk.
IoResult<void> repair(const std::filesystem::path& path, std::string_view file_name) {
  auto image = traits::read_file_bytes(path.string());
  if (!image && image.error().is_not_found()) return {};
  if (!image) return std::unexpected(std::move(image.error()));
  const auto walk = wal_format::iter_records(*image, file_name);
  if (walk.legacy) return rewrite_legacy(path, walk, file_name);
  if (walk.whole_bytes == image->size()) return {};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  auto cut = cut_to(fd, static_cast<off_t>(walk.whole_bytes));
  ::close(fd);
  if (!cut) return cut;
  LOG_WARN(kLogTarget, "WAL {}: cut {} bytes of a torn record at offset {}", file_name,
           image->size() - walk.whole_bytes, walk.whole_bytes);
  return {};
}

template <typename Item>
std::expected<Item, std::string> decode_as(std::string_view payload);
template <>
std::expected<KvTask, std::string> decode_as<KvTask>(std::string_view payload) {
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

std::string_view wal_file_name(PersistentKind kind) { return kFileNames[index_of(kind)]; }

IoResult<std::shared_ptr<IndexWal>> IndexWal::open(std::filesystem::path directory, off_t compact_bytes) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(IoError::from_errno(error.value(), "create " + directory.string()));

  std::shared_ptr<IndexWal> wal(new IndexWal(std::move(directory), compact_bytes));
  for (std::size_t kind = 0; kind < kPersistentKinds; ++kind) {
    const auto path = wal->file_path(static_cast<PersistentKind>(kind));
    if (auto repaired = repair(path, kFileNames[kind]); !repaired) return std::unexpected(std::move(repaired.error()));
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
    wal->files_[kind].fd = fd;  // closed by the destructor, also when a later step fails
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return std::unexpected(IoError::from_errno(errno, "seek " + path.string()));
    wal->files_[kind].end = end;
  }
  return wal;
}

IndexWal::~IndexWal() {
  for (auto& file : files_) {
    if (file.fd >= 0) ::close(file.fd);
  }
}

std::filesystem::path IndexWal::file_path(PersistentKind kind) const { return base_path_ / wal_file_name(kind); }

void IndexWal::append_bytes(PersistentKind kind, std::uint64_t seq, std::string_view payload) {
  auto record = wal_format::frame_record(seq, payload);
  if (!record) {
    LOG_ERROR(kLogTarget, "WAL serialize seq={}: a payload of {} bytes is longer than a record can hold", seq,
              payload.size());
    return;
  }
  File& file = files_[index_of(kind)];
  std::lock_guard lock(file.lock);
  auto failed = [&](const IoError& error) {
    LOG_ERROR(kLogTarget, "WAL append {} seq={}: {}", wal_file_name(kind), seq, error.to_string());
  };
  if (file.torn_at) {
    if (auto cut = cut_to(file.fd, *file.torn_at); !cut) return failed(cut.error());
    file.end = *file.torn_at;
    file.torn_at.reset();
  }
  const off_t start = file.end;
  // The file header goes in front of the first record of an empty file, in the same write.
  if (start == 0) record->insert(0, wal_format::kFileHeader);
  if (auto written = write_all(file.fd, *record, "write"); !written) {
    failed(written.error());
    if (auto cut = cut_to(file.fd, start); !cut) {
      file.torn_at = start;
      LOG_ERROR(kLogTarget, "WAL append {}: the failed record at offset {} cannot be cut off ({}); no record is "
                "written to the file until it is", wal_file_name(kind), start, cut.error().to_string());
    }
    return;
  }
  file.end = start + static_cast<off_t>(record->size());
  functions::raise_to(file.max_seq, seq);
  const off_t record_start = start == 0 ? static_cast<off_t>(wal_format::kFileHeader.size()) : start;
  if (file.record_starts.empty() || record_start - file.record_starts.back().first >= checkpoint_bytes_) {
    file.record_starts.emplace_back(record_start, seq);
  }
}

IndexWal::Payload IndexWal::payload_of(const KvTask& task) {
  auto wal = wal_format::to_wal_kv(task);
  if (!wal) return std::unexpected(wal.error().stringify());
  return wal_format::encode(*wal);
}
IndexWal::Payload IndexWal::payload_of(const TimestampTask& task) { return wal_format::encode(task); }
IndexWal::Payload IndexWal::payload_of(const SchemaAddTask& task) { return wal_format::encode(task); }
IndexWal::Payload IndexWal::payload_of(const SchemaRemoveTask& task) { return wal_format::encode(task); }
IndexWal::Payload IndexWal::payload_of(const GlobalKeysTask& task) { return wal_format::encode(task); }

void IndexWal::append_payload(PersistentKind kind, std::uint64_t seq, const Payload& payload) {
  if (!payload) {
    LOG_ERROR(kLogTarget, "WAL serialize seq={}: {}", seq, payload.error());
    return;
  }
  append_bytes(kind, seq, *payload);
}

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

template <typename Item>
std::vector<Numbered<Item>> IndexWal::scan(const std::filesystem::path& directory, PersistentKind kind,
                                           std::uint64_t watermark) {
  std::vector<Numbered<Item>> items;
  const std::string_view file_name = wal_file_name(kind);
  auto image = traits::read_file_bytes((directory / file_name).string());
  if (!image) return items;
  for (const auto& record : wal_format::iter_records(*image, file_name).records) {
    if (record.seq <= watermark) continue;
    auto item = decode_as<Item>(record.payload);
    if (!item) {
      LOG_ERROR(kLogTarget, "WAL recover {} seq={}: {}", file_name, record.seq, item.error());
      continue;
    }
    items.push_back(Numbered<Item>{record.seq, std::move(*item)});
  }
  return items;
}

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

IoResult<void> IndexWal::persist_watermarks(const Watermarks& watermarks) const {
  const auto target = base_path_ / wal_format::kWatermarksFileName;
  auto temporary = target;
  temporary += ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + temporary.string()));
  auto written = write_all(fd, wal_format::encode_watermarks(watermarks), "write " + temporary.string());
  ::close(fd);
  if (!written) return written;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "rename " + temporary.string()));
  }
  return {};
}

Watermarks IndexWal::read_watermarks(const std::filesystem::path& directory) {
  auto bytes = traits::read_file_bytes((directory / wal_format::kWatermarksFileName).string());
  return bytes ? wal_format::decode_watermarks(*bytes) : Watermarks{};
}

void IndexWal::try_truncate_applied(const Watermarks& watermarks) {
  for (std::size_t kind = 0; kind < kPersistentKinds; ++kind) {
    // A replaced file is closed, which frees its blocks, once no appender waits for its lock.
    if (const int retired = start_over_if_applied(static_cast<PersistentKind>(kind), watermarks[kind]); retired >= 0) {
      ::close(retired);
    }
  }
}

int IndexWal::start_over_if_applied(PersistentKind kind, std::uint64_t watermark) {
  constexpr auto kHeader = static_cast<off_t>(wal_format::kFileHeader.size());
  constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC;
  File& file = files_[index_of(kind)];
  const auto path = file_path(kind);
  const auto failed = [&](const IoError& error) {
    LOG_ERROR(kLogTarget, "WAL truncate {}: {}", wal_file_name(kind), error.to_string());
    return -1;
  };
  // Where the kept records start (the last noted start whose earlier records are all applied), and how far
  // they were copied without the lock: appends only add bytes past the end they find.
  off_t tail_start = 0;
  off_t copied_to = 0;
  {
    std::lock_guard lock(file.lock);
    const std::uint64_t written = file.max_seq.load();
    if (written == 0) return -1;
    if (watermark >= written) {
      // Checked by path, so a file replaced or removed behind our back is reported rather than silently kept.
      auto fresh = functions::replace_open_file(path, file.fd, kFlags);
      if (!fresh) return failed(fresh.error());
      file.max_seq.store(0);
      file.end = 0;
      file.torn_at.reset();  // nothing is left to cut
      file.record_starts.clear();
      return std::exchange(file.fd, *fresh);
    }
    if (file.end < compact_bytes_ || file.torn_at) return -1;
    // Numbers rise in file order: the records before a start are all numbered below it.
    const auto first_unapplied = std::find_if(file.record_starts.begin(), file.record_starts.end(),
                                              [&](const auto& start) { return start.second - 1 > watermark; });
    if (first_unapplied == file.record_starts.begin()) return -1;
    tail_start = std::prev(first_unapplied)->first;
    if (tail_start - kHeader < file.end / 2) return -1;
    copied_to = file.end;
  }
  auto fresh = functions::Replacement::begin(path, kFlags);
  if (!fresh) return failed(fresh.error());
  if (auto copied = copy_range(file.fd, tail_start, copied_to, wal_format::kFileHeader, *fresh); !copied) {
    return failed(copied.error());
  }
  std::lock_guard lock(file.lock);
  if (file.torn_at) return -1;  // an append went wrong meanwhile: tried again later
  if (auto copied = copy_range(file.fd, copied_to, file.end, {}, *fresh); !copied) return failed(copied.error());
  auto installed = fresh->install(file.fd);
  if (!installed) return failed(installed.error());
  const off_t dropped = tail_start - kHeader;
  file.end -= dropped;
  std::erase_if(file.record_starts, [&](const auto& start) { return start.first < tail_start; });
  for (auto& start : file.record_starts) start.first -= dropped;
  return std::exchange(file.fd, *installed);
}

}  // namespace kestrova::tasks::indexing
