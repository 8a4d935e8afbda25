// The log's I/O buffers. Messages are reserved into an in-memory buffer that mirrors a stretch of one
// log segment; a buffer is sealed when full, on a flush or by the flusher, and once its last writer has
// left it is written with one positional write and synced on the I/O pool. Completed writes may finish
// out of order; they are joined into the *stable lsn* (every lsn up to it is durable and outside any
// open batch), which flushes and reads wait for. Page-accounting events go to the segment accountant.
//
// Threads: any thread may reserve, seal, flush and read. Reservations claim slots lock-free by
// compare-and-swap on the buffer's header word. Two mutexes, never held together: the interval mutex
// (stability bookkeeping, installing the next buffer, the condition variable waits use) and the
// accountant mutex. Replaced buffers are released after the current epoch (ebr), so a thread that read
// the old pointer under a guard may still use it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vask/config.hpp"
#include "vask/ebr.hpp"
#include "vask/error.hpp"
#include "vask/pagecache/cache_info.hpp"
#include "vask/pagecache/segment.hpp"
#include "vask/pagecache/snapshot.hpp"
#include "vask/stack.hpp"

namespace vask::pagecache {

// The header word: bits 0..23 bytes reserved, 24..30 writers holding a slot, 31 sealed, 32 maxed (the
// buffer ends its segment; the rest of the segment is filled when written).
namespace iobuf_header {
inline constexpr std::uint64_t kWriter = 1ULL << 24;
inline constexpr std::uint64_t kSealed = 1ULL << 31;
inline constexpr std::uint64_t kMaxed = 1ULL << 32;
inline constexpr std::uint64_t kMaxWriters = 127;
inline constexpr std::uint64_t offset(std::uint64_t h) { return h & 0xFFFFFF; }
inline constexpr std::uint64_t n_writers(std::uint64_t h) { return (h >> 24) & 0x7F; }
inline constexpr bool is_sealed(std::uint64_t h) { return (h & kSealed) != 0; }
inline constexpr bool is_maxed(std::uint64_t h) { return (h & kMaxed) != 0; }
}  // namespace iobuf_header

// One segment's memory, 8192-byte aligned and zero-filled; shared by the successive buffers of that
// segment. Released memory is kept for the next segment (up to 16 MiB, process-wide): a fresh
// allocation of this size comes from the system untouched, and faulting its pages in cost every writer a
// share of its CPU.
class AlignedBuf {
 public:
  explicit AlignedBuf(std::size_t size);
  ~AlignedBuf();
  AlignedBuf(const AlignedBuf&) = delete;
  AlignedBuf& operator=(const AlignedBuf&) = delete;
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

class IoBuf {
 public:
  IoBuf(std::shared_ptr<AlignedBuf> buf, std::size_t data_start, LogOffset offset, Lsn lsn, std::size_t capacity,
        Lsn stored_max_stable_lsn, std::uint64_t header_word);

  // Bytes `at` .. `at` + `length` from `data_start`.
  std::span<std::uint8_t> slot(std::size_t at, std::size_t length) const {
    return {buf->data() + data_start + at, length};
  }

  alignas(128) std::atomic<std::uint64_t> header;
  alignas(128) std::atomic<std::uint64_t> refs{1};
  std::shared_ptr<AlignedBuf> buf;
  std::size_t data_start;
  // File position of the byte at data_start.
  LogOffset offset;
  Lsn lsn;
  // Bytes from data_start to the end of the segment.
  std::size_t capacity;
  // The max_stable_lsn written into this buffer's segment header, or -1 when it carries none.
  Lsn stored_max_stable_lsn;
};

// A counted handle on a buffer. Taking one from the current-buffer slot requires a guard.
class IoBufRef {
 public:
  IoBufRef() = default;
  // Takes a new reference.
  static IoBufRef retain(IoBuf* buf) {
    buf->refs.fetch_add(1, std::memory_order_relaxed);
    return IoBufRef(buf);
  }
  IoBufRef(const IoBufRef& other) : buf_(other.buf_) {
    if (buf_ != nullptr) buf_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  IoBufRef(IoBufRef&& other) noexcept : buf_(std::exchange(other.buf_, nullptr)) {}
  IoBufRef& operator=(IoBufRef other) noexcept {
    std::swap(buf_, other.buf_);
    return *this;
  }
  ~IoBufRef() { release(buf_); }

  IoBuf* get() const { return buf_; }
  IoBuf* operator->() const { return buf_; }
  IoBuf& operator*() const { return *buf_; }
  explicit operator bool() const { return buf_ != nullptr; }

  static void release(IoBuf* buf) {
    if (buf != nullptr && buf->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete buf;
  }

 private:
  explicit IoBufRef(IoBuf* buf) : buf_(buf) {}
  IoBuf* buf_ = nullptr;
};

class IoBufs;

// The slots the calling thread holds open (reservations not yet released). A buffer is written only once
// its last slot is released, so a thread must never wait for the stability of a buffer it holds itself;
// `IoBufs::make_stable_inner` consults this record. Reservations enter and leave it themselves.
namespace held_slots {
void hold(const IoBufs& log, IoBuf& buf);
void release(const IoBuf& buf);
}  // namespace held_slots

// Durable write ranges not yet joined to the stable prefix, and open batches.
struct StabilityIntervals {
  explicit StabilityIntervals(Lsn stable) : stable_lsn(stable) {}

  // Adds the durable inclusive range and returns the lsn to publish, if it moved.
  std::optional<Lsn> mark_fsync(Lsn lo, Lsn hi);

  // Inclusive ranges, descending: the lowest last.
  std::vector<std::pair<Lsn, Lsn>> fsynced_ranges;
  // Open batches: manifest lsn -> highest lsn the batch reserved.
  std::map<Lsn, Lsn> batches;
  Lsn stable_lsn;
};

// Where the replay of a snapshot starts: an lsn, and the offset of its segment when that segment is
// written already (absent when the lsn starts a segment of its own).
struct ReplayStart {
  Lsn lsn = 0;
  std::optional<LogOffset> active_segment;
};

class IoBufs : public std::enable_shared_from_this<IoBufs> {
 public:
  // Starts where the snapshot says the log continues, with the accountant built from the snapshot.
  static Result<std::shared_ptr<IoBufs>> start(RunningConfig config, const Snapshot& snapshot);
  ~IoBufs();
  IoBufs(const IoBufs&) = delete;
  IoBufs& operator=(const IoBufs&) = delete;

  const RunningConfig& config() const { return config_; }

  // The buffer reservations go to; the caller is pinned.
  IoBufRef current(const ebr::Guard& guard) const;

  // Seals the current buffer if it holds anything; returns the bytes handed to writing.
  Result<std::size_t> roll_iobuf();
  // Seals `buf` if its header still reads `header` and installs the next buffer; a buffer without
  // writers is handed to the I/O pool at once, otherwise its last writer does it.
  Result<void> maybe_seal_and_write_iobuf(const IoBufRef& buf, std::uint64_t header, bool from_reserve);
  // Releases one writer of `buf`; the last writer of a sealed buffer hands it to the I/O pool.
  Result<void> exit_reservation(const IoBufRef& buf);
  // Whether the sealed current buffer waits for a segment the device had no space for. Reservations
  // then call retry_segment_roll, which gives them the no-space error while the device stays full.
  bool segment_wanted() const { return segment_wanted_.load(); }
  Result<void> retry_segment_roll(const IoBufRef& sealed);
  // NoSpace (Io) when the log is short of space for writes that add data (see
  // SegmentAccountant::space_low); checks the device again before refusing.
  Result<void> admit_growth();

  // Waits until the stable lsn reaches `target`, sealing the current buffer when the target lies in it.
  // With `partial_durability` it also returns once `target` lies in a range already written and synced.
  // Returns the bytes by which the stable lsn advanced during the call.
  // A thread holding open slots (a batch's manifest, a reservation) never waits on them: without
  // `partial_durability` the target is lowered to just below the first buffer it holds, and a target
  // inside a held buffer is refused (ReportableBug) since it cannot become durable before its release.
  Result<std::size_t> make_stable_inner(Lsn target, bool partial_durability);
  // make_stable_inner up to the highest reserved lsn, under the read side of the concurrency control.
  Result<std::size_t> flush();

  // Accounts a page replaced at `lsn`; deferred to the next holder when the accountant is busy.
  Result<void> sa_mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
                               const CacheInfo& new_cache_info);
  // Queues a page link for the next holder of the accountant.
  void sa_mark_link(PageId pid, const CacheInfo& cache_info);

  // Records an open batch from its manifest's lsn to `high`: the published stable lsn stays below the
  // batch until all of it is durable.
  void record_batch(Lsn low, Lsn high);

  Lsn stable_lsn() const { return stable_lsn_.load(); }
  // Where a snapshot begun now starts its replay: the first lsn of the current buffer, so every message
  // below it lies in a buffer sealed already. None while that buffer lies in a segment's last bytes,
  // where a replay would move on to the next segment and skip what the buffer still takes.
  std::optional<ReplayStart> snapshot_start() const;
  Lsn max_reserved_lsn() const { return max_reserved_lsn_.load(); }
  void bump_max_reserved_lsn(Lsn lsn);
  Lsn max_header_stable_lsn() const { return max_header_stable_lsn_->load(); }
  const std::shared_ptr<SegmentCleaner>& segment_cleaner() const { return segment_cleaner_; }

  // The stored global error (a copy), after waking every waiter so it sees it too.
  std::optional<Error> global_error_and_wake();
  // Stores the error as the database's global error and wakes every waiter.
  void fail(const Error& error);

 private:
  IoBufs(RunningConfig config, SegmentAccountant accountant, std::shared_ptr<SegmentCleaner> cleaner, IoBuf* first,
         Lsn next_lsn);

  Result<void> write_to_log(IoBuf& buf);
  // The first buffer of the segment after `sealed`'s; the accountant mutex is held.
  Result<IoBuf*> next_segment_buffer(const IoBuf& sealed);
  // Makes `next` the current buffer; the one it replaces is released after the epoch.
  void install(IoBuf* next);
  // The wait target for `target` once the calling thread's own open slots are accounted for.
  Result<Lsn> reachable_target(Lsn target, bool partial_durability) const;
  class WriteInFlight;
  Result<void> spawn_write(IoBufRef buf);
  void mark_interval(Lsn lsn, std::size_t span);
  // Applies the queued link and replace operations; the accountant mutex is held.
  Result<void> drain_deferred_ops(SegmentAccountant& accountant);
  void wake_all();

  RunningConfig config_;
  std::mutex intervals_mutex_;
  StabilityIntervals intervals_;
  std::condition_variable interval_updated_;
  std::mutex accountant_mutex_;
  std::optional<SegmentAccountant> accountant_;
  std::atomic<IoBuf*> iobuf_;
  std::atomic<Lsn> stable_lsn_;
  std::atomic<Lsn> max_reserved_lsn_;
  // Written under the accountant mutex.
  std::atomic<bool> segment_wanted_{false};
  std::atomic<bool> space_low_{false};
  // Buffers handed to the I/O pool whose write has not finished; changes under the interval mutex.
  std::size_t writes_in_flight_ = 0;
  std::shared_ptr<std::atomic<Lsn>> max_header_stable_lsn_;
  std::shared_ptr<SegmentCleaner> segment_cleaner_;
  Stack<SegmentOp> deferred_segment_ops_;
};

}  // namespace vask::pagecache
