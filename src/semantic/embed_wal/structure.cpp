/*
 * Logs add and remove tasks in two separate record files and reads back those not yet applied. An
 * append encodes the task, frames it and hands it to the file's RecordLog, while recovery reads
 * the files directly, past the logs. The watermarks link the two ends: they decide which frames
 * recovery returns and which a truncation may drop. Opening cuts torn tails first, and the other
 * members rely on both logs being open.
 */
#include "src/semantic/embed_wal/structure.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/semantic/embed_wal/format.hpp"
#include "src/semantic/log_target.hpp"

namespace kestrova::semantic::embed_wal {
namespace {

using functions::IoError;
using functions::IoResult;

// The walk of a file's image; the truncated-frame line is logged here, once per walk.
format::FrameWalk walk_logged(std::string_view image, std::string_view file_name) {
  format::FrameWalk walk = format::walk(image);
  if (walk.truncated_at) {
    LOG_ERROR(kLogTarget, "embed WAL {}: truncated record at offset {}", file_name, *walk.truncated_at);
  }
  return walk;
}

// Cuts the file back to its last whole frame, so new frames follow readable ones. A frame whose payload
// runs past the end is reported (walk_logged); a torn header is cut silently, as recovery skips it
// silently, and so is space the log had allocated ahead of its frames. A missing file needs nothing.
IoResult<void> cut_torn_tail(const std::filesystem::path& path, std::string_view file_name) {
  auto image = traits::read_file_bytes(path.string());
  // A directory used for the first time has no record files yet; any other read error makes open()
  // fail.
  if (!image && image.error().is_not_found()) return {};
  if (!image) return std::unexpected(std::move(image.error()));
  const std::size_t whole = walk_logged(*image, file_name).whole_bytes;
  // A 50-byte file whose last whole frame ends at 38 is cut to 38 bytes; a file that ends on a
  // frame is left untouched.
  if (whole != image->size() && ::truncate(path.c_str(), static_cast<off_t>(whole)) != 0) {
    return std::unexpected(IoError::from_errno(errno, "truncate " + path.string()));
  }
  return {};
}

// Adds to `out` the tasks of one file whose sequence is above `watermark`, and raises `highest` to
// the largest of them. `decode` is the format function for the file's kind of task.
template <typename Task, typename Decode>
void read_back(const std::filesystem::path& dir, std::string_view file_name, std::uint64_t watermark, Decode decode,
               std::vector<Task>& out, std::uint64_t& highest) {
  auto image = traits::read_file_bytes((dir / file_name).string());
  if (!image) return;
  // The frames' payloads are views into `image`, so it has to stay alive until the loop ends.
  for (const format::Frame& frame : walk_logged(*image, file_name).frames) {
    // The watermark itself counts as applied: with 7, frame 7 is skipped and frame 8 is returned.
    if (frame.seq <= watermark) continue;
    auto task = decode(frame.payload);
    if (!task) {
      LOG_ERROR(kLogTarget, "embed WAL recover {} seq={}: {}", file_name, frame.seq, task.error());
      continue;
    }
    task->seq = frame.seq;
    // A maximum and not the last frame's number, as frames need not lie in sequence order.
    highest = std::max(highest, frame.seq);
    out.push_back(std::move(*task));
  }
}

}  // namespace

IoResult<std::shared_ptr<EmbedWal>> EmbedWal::open(std::filesystem::path directory, off_t compact_bytes) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(IoError::from_errno(error.value(), "create " + directory.string()));
  // The constructor is private, out of make_shared's reach, hence the plain new.
  std::shared_ptr<EmbedWal> wal(new EmbedWal(std::move(directory)));
  for (const auto& [file, name] : {std::pair{&wal->add_, kAddFileName}, std::pair{&wal->remove_, kRemoveFileName}}) {
    const auto path = wal->dir_ / name;
    // Has to come before the log is opened for appending: frames written behind a torn one would
    // be taken for the rest of its payload by the next walk.
    if (auto cut = cut_torn_tail(path, name); !cut) return std::unexpected(std::move(cut.error()));
    auto opened = functions::RecordLog::open(path, {}, compact_bytes, {kLogTarget, "embed WAL "});
    if (!opened) return std::unexpected(std::move(opened.error()));
    *file = std::move(*opened);
  }
  return wal;
}

void EmbedWal::append_add(const tasks::AddTask& task) { append(*add_, task.seq, format::encode_add(task)); }

void EmbedWal::append_remove(const tasks::RemoveTask& task) {
  append(*remove_, task.seq, format::encode_remove(task));
}

void EmbedWal::append(functions::RecordLog& file, std::uint64_t seq, std::string_view payload) {
  // A task too large to frame is logged and left out of the file; the caller gets no sign of it,
  // as the append members return nothing.
  auto frame = format::frame(seq, payload);
  if (!frame) {
    LOG_ERROR(kLogTarget, "embed WAL serialize seq={}: a payload of {} bytes is longer than a record can hold", seq,
              payload.size());
    return;
  }
  // The sequence goes along beside the frame because the log tracks the highest one written, which
  // max_seq_add() reports and start_over_if_applied() tests.
  file.append(seq, std::move(*frame));
}

RecoveredTasks EmbedWal::recover_all(const tasks::Watermarks& marks) const {
  RecoveredTasks recovered;
  // Starting from the marks keeps the result right when the files are empty: marks of 12 and 9
  // give 12 without frames, and 15 if a frame 15 is read back.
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
  return functions::replace_file_unsynced(dir_ / kWatermarksFileName, format::encode_watermarks(marks));
}

void EmbedWal::try_truncate_applied(const tasks::Watermarks& marks) {
  // Each file is held against its own mark. With marks 20 and 5, an add file whose highest
  // sequence is 18 can be emptied, while a remove file that reached 6 cannot.
  add_->start_over_if_applied(marks.add);
  remove_->start_over_if_applied(marks.remove);
}

}  // namespace kestrova::semantic::embed_wal
