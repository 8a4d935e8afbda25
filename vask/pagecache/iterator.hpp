// Reading the log back at opening: every segment header is read in parallel on the I/O pool and the
// usable segments are ordered by lsn; the tail above the highest lsn some header declares durable is
// checked for contiguity and readable messages, which gives the tear (the last readable lsn); `LogIter`
// then replays the messages from a given lsn up to the tear, segment by segment. Damaged bytes end the
// tail or the replay; an I/O failure (anything but a short read) is kept as the iterator's error and the
// caller fails the open with it. Runs once per opening, on the opening thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "vask/config.hpp"
#include "vask/error.hpp"
#include "vask/pagecache/header.hpp"
#include "vask/pagecache/message_reader.hpp"

namespace vask::pagecache {

// One replayed page message. Blob messages whose blob file is missing or damaged are yielded too: the
// page then names a fragment that fails when read, instead of silently keeping an older version.
struct LogItem {
  LogKind kind = LogKind::Corrupted;
  PageId pid = 0;
  Lsn lsn = 0;
  DiskPtr pointer;
  // Log bytes the message takes: header and payload.
  std::uint64_t size = 0;
};

Result<SegmentHeader> read_segment_header(fs::File& file, LogOffset lid);

struct SegmentScan {
  // Usable segments: lsn -> file offset.
  std::map<Lsn, LogOffset> ordering;
  // The last readable lsn of the log, -1 when nothing is readable.
  Lsn tear = -1;
};

// Reads every header (segments whose lsn is below `min` are left out) and finds the tear.
Result<SegmentScan> scan_segment_headers_and_tail(Lsn min, const RunningConfig& config);

class LogIter {
 public:
  LogIter(RunningConfig config, std::map<Lsn, LogOffset> segments, std::optional<Lsn> max_lsn, bool final_pass);

  // The next page message, or nothing when the iteration has ended.
  std::optional<LogItem> next();

  // Set when an I/O failure ended the iteration.
  const std::optional<Error>& error() const { return error_; }
  // The lsn of the first message not accepted (or the end of the last accepted one).
  std::optional<Lsn> cur_lsn() const { return cur_lsn_; }
  const std::optional<BasedBuf>& segment_buffer() const { return segment_buffer_; }
  // Segments never loaded.
  const std::map<Lsn, LogOffset>& segments() const { return segments_; }
  std::optional<Lsn> max_lsn() const { return max_lsn_; }

 private:
  // Loads the next segment; false ends the iteration.
  bool load_segment();
  void fail(Error error);

  RunningConfig config_;
  std::map<Lsn, LogOffset> segments_;
  std::optional<Lsn> max_lsn_;
  std::optional<Lsn> cur_lsn_;
  std::optional<BasedBuf> segment_buffer_;
  bool final_pass_;
  bool ended_ = false;
  std::optional<Error> error_;
};

// The replay of the log from `lsn` (rounded down to its segment) up to the tear.
Result<LogIter> raw_segment_iter_from(Lsn lsn, const RunningConfig& config);

// An I/O failure, as opposed to a short read of damaged or missing bytes.
bool is_hard_io_failure(const Error& error);

}  // namespace vask::pagecache
