#include "kestrova_external_utils/functions/record_log.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <span>

#include "kestrova_external_utils/functions/atomic_max.hpp"
#include "kestrova_external_utils/functions/fd_io.hpp"
#include "kestrova_external_utils/functions/replace_file.hpp"
#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::functions {
namespace {

// Not O_APPEND: the file is longer than its records while space is allocated ahead of them.
constexpr int kFlags = O_RDWR | O_CLOEXEC;
// Allocated and mapped at a time: a new window is needed once in thousands of appends, and a log that
// stops holds at most this much unused space.
constexpr off_t kWindowBytes = off_t{1} << 20;

off_t page_size() {
  static const off_t size = ::sysconf(_SC_PAGESIZE);
  return size;
}

IoResult<void> cut_to(int fd, off_t length) {
  if (::ftruncate(fd, length) != 0) return std::unexpected(IoError::from_errno(errno, "truncate"));
  return {};
}

// Appends `prefix` and then bytes [from, to) of `fd` to `replacement`, a piece at a time.
IoResult<void> copy_range(int fd, off_t from, off_t to, std::string_view prefix, Replacement& replacement) {
  constexpr off_t kPiece = off_t{1} << 20;
  std::string piece(prefix);
  while (true) {
    const off_t length = std::min(kPiece, to - from);
    const std::size_t at = piece.size();
    piece.resize(at + static_cast<std::size_t>(length));
    if (auto read = read_exactly_at(fd, std::span(piece).subspan(at), from, "read"); !read) return read;
    if (auto appended = replacement.append(piece); !appended) return appended;
    from += length;
    if (from >= to) return {};
    piece.clear();
  }
}

}  // namespace

IoResult<std::unique_ptr<RecordLog>> RecordLog::open(std::filesystem::path path, std::string header,
                                                     off_t compact_bytes, Naming naming) {
  const int fd = ::open(path.c_str(), kFlags | O_CREAT, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    auto error = IoError::from_errno(errno, "seek " + path.string());
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return std::unique_ptr<RecordLog>(
      new RecordLog(std::move(path), std::move(header), compact_bytes, naming, fd, end));
}

RecordLog::RecordLog(std::filesystem::path path, std::string header, off_t compact_bytes, Naming naming, int fd,
                     off_t end)
    : path_(std::move(path)),
      name_(path_.filename().string()),
      header_(std::move(header)),
      compact_bytes_(compact_bytes),
      checkpoint_bytes_(compact_bytes / 64),
      naming_(naming),
      fd_(fd),
      end_(end) {}

RecordLog::~RecordLog() {
  unmap_window();
  // A log closed in order leaves its records alone in the file; where the cut fails the readers still
  // take the allocated space for what it is.
  [[maybe_unused]] const int cut = ::ftruncate(fd_, end_);
  ::close(fd_);
}

bool RecordLog::is_reserved_space(std::string_view rest) {
  return !rest.empty() && std::ranges::all_of(rest, [](char byte) { return byte == '\0'; });
}

void RecordLog::unmap_window() {
  if (window_ == nullptr) return;
  ::munmap(window_, static_cast<std::size_t>(window_end_ - window_start_));
  window_ = nullptr;
}

bool RecordLog::map_room(off_t start, std::size_t bytes) {
  const off_t end = start + static_cast<off_t>(bytes);
  if (window_ != nullptr && start >= window_start_ && end <= window_end_) return true;
  unmap_window();
  // The mapping starts on a page; its length need not end on one.
  const off_t from = start - start % page_size();
  const off_t length = std::max(kWindowBytes, end - from);
  // Allocated, not only made long: a copy into a hole would allocate when it faults, and a full disk
  // would then end the process with SIGBUS instead of failing the append.
  if (::fallocate(fd_, 0, from, length) != 0) return false;
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, from);
  if (mapped == MAP_FAILED) return false;
  window_ = static_cast<char*>(mapped);
  window_start_ = from;
  window_end_ = from + length;
  return true;
}

IoResult<void> RecordLog::put(off_t start, std::string_view record) {
  if (map_room(start, record.size())) {
    std::memcpy(window_ + (start - window_start_), record.data(), record.size());
    return {};
  }
  return write_all_at(fd_, record, start, "write");
}

void RecordLog::log_failure(std::string_view action, std::string_view detail) const {
  LOG_ERROR(naming_.log_target, "{}{} {}{}", naming_.log_prefix, action, name_, detail);
}

void RecordLog::append(std::uint64_t seq, std::string record) {
  std::lock_guard lock(lock_);
  const auto failed = [&](const IoError& error) {
    log_failure("append", fmt::format(" seq={}: {}", seq, error.to_string()));
  };
  if (torn_at_) {
    if (auto cut = cut_to(fd_, *torn_at_); !cut) return failed(cut.error());
    end_ = *torn_at_;
    torn_at_.reset();
  }
  const off_t start = end_;
  // The header goes in front of the first record of an empty file, in the same write.
  if (start == 0) record.insert(0, header_);
  if (auto written = put(start, record); !written) {
    failed(written.error());
    // A failed put has no window mapped (it wrote with a system call), so the cut shortens no mapping.
    if (auto cut = cut_to(fd_, start); !cut) {
      torn_at_ = start;
      log_failure("append", fmt::format(": the failed record at offset {} cannot be cut off ({}); no record is "
                                        "written to the file until it is",
                                        start, cut.error().to_string()));
    }
    return;
  }
  end_ = start + static_cast<off_t>(record.size());
  const off_t record_start = start == 0 ? static_cast<off_t>(header_.size()) : start;
  if (record_starts_.empty() || record_start - record_starts_.back().first >= checkpoint_bytes_) {
    // Any record in front of this one is numbered below `seq` when it came from an earlier run.
    record_starts_.emplace_back(record_start, std::max(max_seq_.load(), seq - 1));
  }
  raise_to(max_seq_, seq);
}

int RecordLog::truncate_failed(const IoError& error) const {
  log_failure("truncate", ": " + error.to_string());
  return -1;
}

void RecordLog::start_over_if_applied(std::uint64_t watermark) {
  // The replaced file is closed, which frees its blocks, once no appender waits for its lock.
  if (const int retired = replace_if_applied(watermark); retired >= 0) ::close(retired);
}

// The new file is synced before it is renamed over the old one and the directory after it, so a power
// loss cannot leave the name on a new file whose records never reached the disk while the old file,
// which still held them, is gone. The syncs that take long (the copied records, the directory) are made
// outside the lock appenders wait for; under it only the bytes appended meanwhile are synced.
int RecordLog::replace_if_applied(std::uint64_t watermark) {
  const auto header_bytes = static_cast<off_t>(header_.size());
  const std::uint64_t written = max_seq_.load();
  if (written == 0) return -1;
  if (watermark >= written) return start_over_empty(watermark);

  // Where the kept records start (the last noted start with only applied records in front of it), and how
  // far they were copied without the lock: appends only add bytes past the end they find.
  off_t tail_start = 0;
  off_t copied_to = 0;
  {
    std::lock_guard lock(lock_);
    if (end_ < compact_bytes_ || torn_at_) return -1;
    // The highest numbers in front of the starts only grow along the file.
    const auto first_unapplied = std::find_if(record_starts_.begin(), record_starts_.end(),
                                              [&](const auto& start) { return start.second > watermark; });
    if (first_unapplied == record_starts_.begin()) return -1;
    tail_start = std::prev(first_unapplied)->first;
    if (tail_start - header_bytes < end_ / 2) return -1;
    copied_to = end_;
  }
  auto fresh = Replacement::begin(path_, kFlags);
  if (!fresh) return truncate_failed(fresh.error());
  if (auto copied = copy_range(fd_, tail_start, copied_to, header_, *fresh); !copied) {
    return truncate_failed(copied.error());
  }
  if (auto synced = fresh->sync(); !synced) return truncate_failed(synced.error());
  int retired = -1;
  {
    std::lock_guard lock(lock_);
    if (torn_at_) return -1;  // an append went wrong meanwhile: tried again later
    if (auto copied = copy_range(fd_, copied_to, end_, {}, *fresh); !copied) return truncate_failed(copied.error());
    auto installed = fresh->install(fd_);
    if (!installed) return truncate_failed(installed.error());
    const off_t dropped = tail_start - header_bytes;
    end_ -= dropped;
    std::erase_if(record_starts_, [&](const auto& start) { return start.first < tail_start; });
    for (auto& start : record_starts_) start.first -= dropped;
    unmap_window();
    retired = std::exchange(fd_, *installed);
  }
  if (auto synced = fresh->sync_directory(); !synced) truncate_failed(synced.error());
  return retired;
}

int RecordLog::start_over_empty(std::uint64_t watermark) {
  auto fresh = Replacement::begin(path_, kFlags);
  if (!fresh) return truncate_failed(fresh.error());
  if (auto synced = fresh->sync(); !synced) return truncate_failed(synced.error());
  int retired = -1;
  {
    std::lock_guard lock(lock_);
    // Records appended since the check keep the file.
    if (max_seq_.load() == 0 || watermark < max_seq_.load()) return -1;
    // Checked by path, so a file replaced or removed behind our back is reported rather than silently kept.
    auto installed = fresh->install(fd_);
    if (!installed) return truncate_failed(installed.error());
    max_seq_.store(0);
    end_ = 0;
    torn_at_.reset();  // nothing is left to cut
    record_starts_.clear();
    unmap_window();
    retired = std::exchange(fd_, *installed);
  }
  if (auto synced = fresh->sync_directory(); !synced) truncate_failed(synced.error());
  return retired;
}

}  // namespace kestrova::functions
