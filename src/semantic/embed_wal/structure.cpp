#include "src/semantic/embed_wal/structure.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "kestrova_external_utils/functions/replace_file.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/semantic/embed_wal/format.hpp"
#include "src/semantic/log_target.hpp"

namespace kestrova::semantic::embed_wal {
namespace {

using functions::IoError;
using functions::IoResult;

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "write"));
    }
    if (n == 0) return std::unexpected(IoError::of(functions::IoErrorKind::WriteZero, "write accepted no bytes"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t candidate) {
  std::uint64_t seen = value.load();
  while (seen < candidate && !value.compare_exchange_weak(seen, candidate)) {
  }
}

// The walk of a file's image; the truncated-frame line is logged here, once per walk.
format::FrameWalk walk_logged(std::string_view image, std::string_view file_name) {
  format::FrameWalk walk = format::walk(image);
  if (walk.truncated_at) {
    LOG_ERROR(kLogTarget, "embed WAL {}: truncated record at offset {}", file_name, *walk.truncated_at);
  }
  return walk;
}

// Cuts the file back to its last whole frame, so new frames follow readable ones; returns the length left.
// A frame whose payload runs past the end is reported (walk_logged); a torn header is cut silently, as
// recovery skips it silently.
IoResult<off_t> cut_torn_tail(int fd, const std::filesystem::path& path, std::string_view file_name) {
  auto image = traits::read_file_bytes(path.string());
  if (!image) return std::unexpected(std::move(image.error()));
  const auto whole = static_cast<off_t>(walk_logged(*image, file_name).whole_bytes);
  if (static_cast<std::size_t>(whole) != image->size() && ::ftruncate(fd, whole) != 0) {
    return std::unexpected(IoError::from_errno(errno, "truncate " + path.string()));
  }
  return whole;
}

template <typename Task, typename Decode>
void read_back(const std::filesystem::path& dir, std::string_view file_name, std::uint64_t watermark, Decode decode,
               std::vector<Task>& out, std::uint64_t& highest) {
  auto image = traits::read_file_bytes((dir / file_name).string());
  if (!image) return;
  for (const format::Frame& frame : walk_logged(*image, file_name).frames) {
    if (frame.seq <= watermark) continue;
    auto task = decode(frame.payload);
    if (!task) {
      LOG_ERROR(kLogTarget, "embed WAL recover {} seq={}: {}", file_name, frame.seq, task.error());
      continue;
    }
    task->seq = frame.seq;
    highest = std::max(highest, frame.seq);
    out.push_back(std::move(*task));
  }
}

}  // namespace

IoResult<std::shared_ptr<EmbedWal>> EmbedWal::open(std::filesystem::path directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(IoError::from_errno(error.value(), "create " + directory.string()));
  std::shared_ptr<EmbedWal> wal(new EmbedWal(std::move(directory)));
  for (File* file : {&wal->add_, &wal->remove_}) {
    const auto path = wal->dir_ / file->name;
    file->fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file->fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
    auto length = cut_torn_tail(file->fd, path, file->name);
    if (!length) return std::unexpected(std::move(length.error()));
    file->length = *length;
  }
  return wal;
}

EmbedWal::~EmbedWal() {
  for (File* file : {&add_, &remove_}) {
    if (file->fd >= 0) ::close(file->fd);
  }
}

void EmbedWal::append_add(const tasks::AddTask& task) { append(add_, task.seq, format::encode_add(task)); }

void EmbedWal::append_remove(const tasks::RemoveTask& task) {
  append(remove_, task.seq, format::encode_remove(task));
}

void EmbedWal::append(File& file, std::uint64_t seq, std::string_view payload) {
  const auto frame = format::frame(seq, payload);
  if (!frame) {
    LOG_ERROR(kLogTarget, "embed WAL serialize seq={}: a payload of {} bytes is longer than a record can hold", seq,
              payload.size());
    return;
  }
  std::lock_guard lock(file.lock);
  // A partial frame would make every later frame unreadable: a failed write is cut off again, at once or,
  // when that fails too, before the next frame is written.
  const auto cut_back = [&] {
    file.torn = ::ftruncate(file.fd, file.length) != 0;
    if (file.torn) {
      LOG_ERROR(kLogTarget, "embed WAL truncate {}: {}", file.name, IoError::from_errno(errno, "truncate").to_string());
    }
  };
  if (file.torn) cut_back();
  if (file.torn) {
    LOG_ERROR(kLogTarget, "embed WAL append {} seq={}: a failed earlier record cannot be cut off", file.name, seq);
    return;
  }
  if (auto written = write_all(file.fd, *frame); !written) {
    LOG_ERROR(kLogTarget, "embed WAL append {} seq={}: {}", file.name, seq, written.error().to_string());
    cut_back();
    return;
  }
  file.length += static_cast<off_t>(frame->size());
  raise_to(file.max_seq, seq);
}

RecoveredTasks EmbedWal::recover_all(const tasks::Watermarks& marks) const {
  RecoveredTasks recovered;
  recovered.highest_seq = std::max(marks.add, marks.remove);
  read_back(dir_, kAddFileName, marks.add, format::decode_add, recovered.adds, recovered.highest_seq);
  read_back(dir_, kRemoveFileName, marks.remove, format::decode_remove, recovered.removes, recovered.highest_seq);
  return recovered;
}

tasks::Watermarks EmbedWal::load_watermarks() const {
  auto bytes = traits::read_file_bytes((dir_ / kWatermarksFileName).string());
  return bytes ? format::decode_watermarks(*bytes) : tasks::Watermarks{};
}

IoResult<void> EmbedWal::persist_watermarks(const tasks::Watermarks& marks) const {
  const auto target = dir_ / kWatermarksFileName;
  auto temporary = target;
  temporary += ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + temporary.string()));
  auto written = write_all(fd, format::encode_watermarks(marks));
  ::close(fd);
  if (!written) return std::unexpected(IoError::of(written.error().kind, temporary.string() + ": " + written.error().message));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "rename " + temporary.string()));
  }
  return {};
}

void EmbedWal::try_truncate_applied(const tasks::Watermarks& marks) {
  // A replaced file is closed, which frees its blocks, once no appender waits for its lock.
  for (const auto& [file, watermark] : {std::pair{&add_, marks.add}, std::pair{&remove_, marks.remove}}) {
    if (const int retired = empty_if_applied(*file, watermark); retired >= 0) ::close(retired);
  }
}

int EmbedWal::empty_if_applied(File& file, std::uint64_t watermark) {
  const auto applied = [&] {
    const std::uint64_t written = file.max_seq.load();
    return written != 0 && written <= watermark;
  };
  if (!applied()) return -1;
  std::lock_guard lock(file.lock);
  if (!applied()) return -1;  // a frame appended since the first test is not applied yet
  auto fresh = functions::replace_open_file(dir_ / file.name, file.fd, O_RDWR | O_APPEND | O_CLOEXEC);
  if (!fresh) {
    LOG_ERROR(kLogTarget, "embed WAL truncate {}: {}", file.name, fresh.error().to_string());
    return -1;
  }
  const int retired = file.fd;
  file.fd = *fresh;
  file.length = 0;
  file.torn = false;
  file.max_seq.store(0);
  return retired;
}

}  // namespace kestrova::semantic::embed_wal
