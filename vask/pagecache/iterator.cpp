/*
 * Finds which log segments are usable after a restart and replays their messages in lsn order. A
 * scan reads the segment headers on the thread pool, builds the lsn-to-offset map, then runs a
 * probing iterator over the tail to find the last lsn that reads back. The iterator returned to
 * the caller is bounded by that tear, so the scan must finish first. Both passes share one
 * iterator, which holds one segment in memory at a time and tells a plain end from a failure only
 * through its stored error.
 */
#include "vask/pagecache/iterator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vask/fatal.hpp"
#include "vask/log.hpp"
#include "vask/pagecache/parallel_io.hpp"
#include "vask/threadpool.hpp"

namespace vask::pagecache {
namespace {

constexpr std::string_view kTarget = "vask::pagecache::iterator";

using HeaderRead = std::optional<std::pair<LogOffset, SegmentHeader>>;

}  // namespace

// A short read counts as a torn log, not a hard failure, and so does any error that isn't Io.
// Callers end or skip on those and pass on only the hard ones.
bool is_hard_io_failure(const Error& error) {
  return error.is<Error::Io>() && error.as<Error::Io>().error.kind() != IoErrorKind::UnexpectedEof;
}

// Fails only when the bytes can't be read. A bad crc or an lsn below the file offset is just
// logged and the header is still returned, so callers must check `ok` and `lsn` themselves.
Result<SegmentHeader> read_segment_header(fs::File& file, LogOffset lid) {
  VASK_TRACE("vask::pagecache::logger", "reading segment header at {}", lid);
  std::array<std::uint8_t, SEG_HEADER_LEN> bytes{};
  if (auto read = pread_exact(file, bytes, lid); !read) return make_unexpected(Error::io(read.error()));
  const SegmentHeader header = SegmentHeader::from_bytes(bytes);
  if (!header.ok) VASK_DEBUG("vask::pagecache::logger", "segment with lsn {} had a failing crc", header.lsn);
  if (header.lsn < static_cast<Lsn>(lid)) {
    VASK_DEBUG("vask::pagecache::logger", "segment had lsn {} but we expected something greater, as the base lid is {}",
               header.lsn, lid);
  }
  return header;
}

Result<SegmentScan> scan_segment_headers_and_tail(Lsn min, const RunningConfig& config) {
  const std::size_t size = config->segment_size;
  auto metadata = config.file->metadata();
  if (!metadata) return make_unexpected(Error::io(metadata.error()));
  // A trailing partial segment counts only if a whole header fits. With segments of 8192 bytes, a
  // file of 16384 plus SEG_HEADER_LEN bytes gives 3, and one byte less gives 2.
  const std::uint64_t segments = metadata->size / size + (metadata->size % size >= SEG_HEADER_LEN ? 1 : 0);
  VASK_TRACE(kTarget, "file len: {} segment len {} segments: {}", metadata->size, size, segments);

  std::vector<OneShot<Result<HeaderRead>>> receivers;
  receivers.reserve(segments);
  for (std::uint64_t i = 0; i < segments; ++i) {
    // Captures by value, because a failed spawn returns from the function while earlier jobs may
    // still be queued.
    auto job = threadpool::spawn([file = config.file, lid = i * size, min]() -> Result<HeaderRead> {
      auto header = read_segment_header(*file, lid);
      if (!header) {
        // A short read is a segment cut off by a crash; any other failure fails the open.
        if (is_hard_io_failure(header.error())) return make_unexpected(header.error());
        return HeaderRead{};
      }
      VASK_TRACE(kTarget, "SA scanned header at lid {} during startup: {}", lid, header->debug());
      if (header->ok && header->lsn >= min) {
        if (header->lsn == std::numeric_limits<Lsn>::max()) fatal("segment lsn of the largest value");
        return HeaderRead{std::pair(lid, *header)};
      }
      VASK_TRACE(kTarget, "not using segment at lid {}, ok: {} lsn: {} min lsn: {}", lid, header->ok, header->lsn, min);
      return HeaderRead{};
    });
    if (!job) return make_unexpected(job.error());
    receivers.push_back(std::move(*job));
  }

  SegmentScan scan;
  Lsn max_header_stable_lsn = min;
  std::optional<Error> failure;
  for (auto& receiver : receivers) {
    auto result = std::move(receiver).wait();
    if (!result) fatal("thread pool should not crash");
    if (!*result) {
      // Keeps the first failure in file order and goes on waiting for the remaining jobs.
      if (!failure) failure = result->error();
      continue;
    }
    if (!**result) continue;
    const auto& [lid, header] = ***result;
    max_header_stable_lsn = std::max(max_header_stable_lsn, header.max_stable_lsn);
    const auto [existing, inserted] = scan.ordering.emplace(header.lsn, lid);
    // Each offset is scanned once, so a second segment with the same lsn always ends up here.
    if (!inserted && existing->second != lid) {
      fatal(fmt::format(
          "duplicate segment LSN {} detected at both {} and {}, one should have been zeroed out during recovery",
          header.lsn, existing->second, lid));
    }
  }
  if (failure) return make_unexpected(*failure);
  VASK_DEBUG(kTarget, "ordering before clearing tears: {}, max_header_stable_lsn: {}", scan.ordering,
             max_header_stable_lsn);

  // Segments at or above the highest lsn a header declared durable may be torn: they must follow each
  // other without a gap and their messages must read.
  const auto ssize = static_cast<Lsn>(size);
  // Rounds down to the start of a segment: with 8192-byte segments, 20000 becomes 20000 - 3616 =
  // 16384.
  const Lsn lowest = std::max<Lsn>(0, max_header_stable_lsn - max_header_stable_lsn % ssize);
  Lsn expected = lowest;
  std::optional<Lsn> missing;
  std::map<Lsn, LogOffset> tail;
  for (auto it = scan.ordering.lower_bound(lowest); it != scan.ordering.end(); ++it) {
    if (it->first != expected) {
      VASK_DEBUG(kTarget, "failed to find expected segment at lsn {}", expected);
      missing = expected;
      break;
    }
    tail.insert(*it);
    expected += ssize;
  }
  VASK_DEBUG(kTarget, "in clean_tail_tears, found missing item in tail: {} and we'll scan segments {} above lowest lsn {}",
             missing ? std::to_string(*missing) : std::string("None"), tail, lowest);
  // The probe discards the items; only where it stops matters. It isn't the final pass, so the
  // first corrupt message ends it instead of being skipped.
  LogIter check(config, std::move(tail), missing, false);
  while (check.next()) {
  }
  if (check.error()) return make_unexpected(*check.error());
  // The position rests just past the last message that was read. If that one starts at 8300 and
  // takes 100 bytes, the position is 8400 and the tear 8399, so a later pass bounded by it yields
  // 8300 and stops at 8400. Without any loaded segment the tear is -1.
  scan.tear = check.cur_lsn() ? *check.cur_lsn() - 1 : -1;
  VASK_DEBUG(kTarget, "filtering out segments after detected tear at (lsn, lid) {}", scan.tear);
  return scan;
}

// Iteration starts at the beginning of the segment containing `lsn`, so items below `lsn` can be
// yielded too.
Result<LogIter> raw_segment_iter_from(Lsn lsn, const RunningConfig& config) {
  const Lsn normalized = lsn - lsn % static_cast<Lsn>(config->segment_size);
  auto scan = scan_segment_headers_and_tail(normalized, config);
  if (!scan) return make_unexpected(scan.error());
  VASK_TRACE(kTarget, "generated iterator over segments {} with lsn >= {}", scan->ordering, normalized);
  std::map<Lsn, LogOffset> segments(scan->ordering.lower_bound(normalized), scan->ordering.end());
  return LogIter(config, std::move(segments), scan->tear, true);
}

// `max_lsn` is inclusive, and none means no bound. `final_pass` decides whether a corrupt message
// ends the iteration or only its segment.
LogIter::LogIter(RunningConfig config, std::map<Lsn, LogOffset> segments, std::optional<Lsn> max_lsn, bool final_pass)
    : config_(std::move(config)), segments_(std::move(segments)), max_lsn_(max_lsn), final_pass_(final_pass) {}

void LogIter::fail(Error error) {
  VASK_DEBUG(kTarget, "failing log iteration: {}", error.display());
  error_ = std::move(error);
  ended_ = true;
}

// Moves to the lowest remaining segment and places the position just after its header. False ends
// the iteration; it is an error only if `fail` was called.
bool LogIter::load_segment() {
  const std::size_t size = config_->segment_size;
  if (segments_.empty()) {
    VASK_DEBUG(kTarget, "unable to load new segment: {}", "no segments remaining to iterate over");
    return false;
  }
  const auto [lsn, lid] = *segments_.begin();
  if (max_lsn_ && *max_lsn_ < lsn) {
    VASK_DEBUG(kTarget, "unable to load new segment: {}", "next segment is above our configured max_lsn");
    return false;
  }
  const Lsn cur = cur_lsn_.value_or(0);
  if (lsn + static_cast<Lsn>(size) < cur) {
    fatal("caller is responsible for providing segments that contain the initial cur_lsn value or higher");
  }
  VASK_TRACE(kTarget, "LogIter::read_segment lsn: {} cur_lsn: {}", lsn, cur_lsn_ ? std::to_string(*cur_lsn_) : "None");
  auto header = read_segment_header(*config_.file, lid);
  if (!header) {
    if (is_hard_io_failure(header.error())) fail(header.error());
    return false;
  }
  // The header is read again and must match the map entry, since every later lsn is computed from
  // it.
  if (lid % size != 0 || header->lsn % static_cast<Lsn>(size) != 0 || header->lsn != lsn) {
    VASK_DEBUG(kTarget, "unable to load new segment: segment header lsn ({}) != expected lsn ({})", header->lsn, lsn);
    return false;
  }
  BasedBuf buffer{std::vector<std::uint8_t>(size, 0), 0, lid};
  auto read = pread_exact_or_eof(*config_.file, buffer.buf, lid);
  if (!read) {
    fail(Error::io(read.error()));
    return false;
  }
  // The last segment of the file may be shorter than `size`; the bytes after `valid` stay zero.
  buffer.valid = std::min(size, *read);
  VASK_TRACE(kTarget, "setting stored segment buffer length to {} after read", *read);
  cur_lsn_ = lsn + static_cast<Lsn>(SEG_HEADER_LEN);
  segment_buffer_ = std::move(buffer);
  segments_.erase(segments_.begin());
  return true;
}

// Returns the next message, or nothing at the end. Once ended it stays ended, and the caller must
// then check `error()`.
std::optional<LogItem> LogIter::next() {
  const std::size_t size = config_->segment_size;
  const auto ssize = static_cast<Lsn>(size);
  while (!ended_) {
    const Lsn cur = cur_lsn_.value_or(0);
    if (cur < 0) fatal("negative current lsn in log iteration");
    const Lsn position = cur % ssize;
    // Too close to the segment's end for a message header, or before the first message, as when a
    // message ended exactly on the boundary (position 0). Dropping the buffer makes the next
    // segment load.
    if (position < static_cast<Lsn>(SEG_HEADER_LEN) || position > ssize - static_cast<Lsn>(MAX_MSG_HEADER_LEN)) {
      segment_buffer_.reset();
    }
    if (!segment_buffer_ && !load_segment()) break;
    if (max_lsn_ && *cur_lsn_ > *max_lsn_) {
      VASK_DEBUG(kTarget, "hit max_lsn {} in iterator, stopping", *max_lsn_);
      break;
    }
    // The lsn and the file offset share their distance from the segment start. For a segment with
    // lsn 16384 stored at offset 8192, lsn 16500 is 116 bytes in: offset 8308, segment number 2.
    const LogOffset lid = segment_buffer_->offset + static_cast<LogOffset>(*cur_lsn_ % ssize);
    const SegmentNumber expected = static_cast<SegmentNumber>(*cur_lsn_ / ssize);
    auto read = read_message(*segment_buffer_, lid, expected, *config_, BlobDamage::AsMissing);
    if (!read) {
      VASK_DEBUG(kTarget, "failed to read log message at lid {} with expected lsn {} during iteration: {}", lid,
                 *cur_lsn_, read.error().display());
      if (is_hard_io_failure(read.error())) fail(read.error());
      break;
    }
    // Saved before the position advances, since the item carries the lsn where its message starts.
    const Lsn at = *cur_lsn_;
    auto& value = read->value;
    if (auto* message = std::get_if<LogRead::Inline>(&value)) {
      *cur_lsn_ += message->total;
      return LogItem{log_kind_of(message->header.kind), message->header.pid, at, DiskPtr::inline_at(lid), message->total};
    }
    if (auto* blob = std::get_if<LogRead::Blob>(&value)) {
      *cur_lsn_ += blob->total;
      return LogItem{log_kind_of(blob->header.kind), blob->header.pid, at, DiskPtr::blob_at(lid, blob->pointer),
                     blob->total};
    }
    if (auto* dangling = std::get_if<LogRead::DanglingBlob>(&value)) {
      VASK_DEBUG(kTarget, "encountered dangling blob pointer at lsn {} ptr {}", at, dangling->pointer);
      *cur_lsn_ += dangling->total;
      // Yielded with the same fields as an intact blob, so the item doesn't show that the blob is
      // missing.
      return LogItem{log_kind_of(dangling->header.kind), dangling->header.pid, at,
                     DiskPtr::blob_at(lid, dangling->pointer), dangling->total};
    }
    if (auto* canceled = std::get_if<LogRead::Canceled>(&value)) {
      *cur_lsn_ += canceled->total;
      continue;
    }
    if (std::holds_alternative<LogRead::Cap>(value)) {
      segment_buffer_.reset();
      continue;
    }
    if (auto* manifest = std::get_if<LogRead::BatchManifest>(&value)) {
      // A batch counts only as a whole. With a manifest whose last lsn is 9000 and a bound of
      // 8799, iteration stops before the manifest, so none of the batch's messages are yielded.
      if (max_lsn_ && manifest->last_lsn > *max_lsn_) {
        VASK_DEBUG(kTarget,
                   "cutting recovery short due to torn batch. required stable lsn: {} actual max possible lsn: {}",
                   manifest->last_lsn, *max_lsn_);
        break;
      }
      *cur_lsn_ += manifest->total;
      continue;
    }
    VASK_TRACE(kTarget, "read corrupted msg in LogIter::next as lid {} lsn {}", lid, at);
    // In the final pass the bound already cuts off the torn tail, so a corrupt message below it
    // costs only the rest of its segment.
    if (!final_pass_) break;
    segment_buffer_.reset();
  }
  ended_ = true;
  return std::nullopt;
}

}  // namespace vask::pagecache
