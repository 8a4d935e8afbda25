/*
 * Collects log messages in segment-sized memory, writes them to the log file and tracks which lsns
 * are durable. The current buffer's header word holds its fill offset, writer count and seal;
 * sealing closes the buffer and installs a successor, and whoever leaves it sealed with no writers
 * queues its write. The pool task writes, syncs, and hands the lsn range to StabilityIntervals,
 * which advances the stable lsn over the gapless prefix and wakes the threads in
 * make_stable_inner. The intervals mutex guards what those threads test; the accountant mutex
 * guards segment allocation and accounting. A failed write becomes a global error that ends later
 * waits.
 */
#include "vask/pagecache/iobuf.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vask/concurrency_control.hpp"
#include "vask/fatal.hpp"
#include "vask/log.hpp"
#include "vask/pagecache/header.hpp"
#include "vask/pagecache/parallel_io.hpp"
#include "vask/threadpool.hpp"

namespace vask::pagecache {
namespace {

constexpr std::string_view kTarget = "vask::pagecache::iobuf";
// Memory must be freed with the alignment it was allocated with, so both sides use this constant.
constexpr std::size_t kAlignment = 8192;

using namespace iobuf_header;

void write_segment_header(AlignedBuf& memory, Lsn lsn, Lsn max_stable_lsn) {
  const auto bytes = SegmentHeader{.lsn = lsn, .max_stable_lsn = max_stable_lsn}.to_bytes();
  std::copy(bytes.begin(), bytes.end(), memory.data());
}

}  // namespace

namespace held_slots {
namespace {

// The log is kept beside the buffer because one thread may hold slots in several logs at once.
struct Held {
  const IoBufs* log;
  const IoBuf* buf;
};

// Usually a batch manifest and one page change's reservation at most.
thread_local std::vector<Held> held;

}  // namespace

// One entry is made per slot, so a buffer appears twice when the thread holds two slots in it.
void hold(const IoBufs& log, IoBuf& buf) { held.push_back(Held{&log, &buf}); }

// Removes one entry by overwriting it with the last, since the order of entries carries no
// meaning. The list is thread-local, so a slot must be released on the thread that took it.
void release(const IoBuf& buf) {
  const auto found = std::find_if(held.begin(), held.end(), [&](const Held& entry) { return entry.buf == &buf; });
  if (found == held.end()) fatal("a log reservation was released on a thread that does not hold it");
  *found = held.back();
  held.pop_back();
}

// Calls `visit` with each buffer of `log` in which the calling thread holds a slot.
template <typename F>
void for_each_held(const IoBufs& log, F&& visit) {
  for (const Held& entry : held) {
    if (entry.log == &log) visit(*entry.buf);
  }
}

}  // namespace held_slots

namespace {

// Segment memory released by finished buffers, for reuse by the next ones.
class SpareSegments {
 public:
  static SpareSegments& instance() {
    // Never destroyed: buffers may be released by threads that outlive static destruction.
    static auto* spares = new SpareSegments();
    return *spares;
  }

  // Matches the exact size, because the memory is later freed with the size its new owner records.
  // The contents are whatever the last user left.
  std::uint8_t* take(std::size_t size) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(kept_.begin(), kept_.end(), [&](const auto& kept) { return kept.second == size; });
    if (found == kept_.end()) return nullptr;
    std::uint8_t* memory = found->first;
    kept_.erase(found);
    kept_bytes_ -= size;
    return memory;
  }

  // False when enough memory is kept already; the caller frees it.
  bool keep(std::uint8_t* memory, std::size_t size) {
    std::lock_guard lock(mutex_);
    // With 512 KiB segments the budget of 16 MiB holds 32 of them; a single segment above 16 MiB
    // is refused outright.
    if (kept_bytes_ + size > kBudget) return false;
    kept_.emplace_back(memory, size);
    kept_bytes_ += size;
    return true;
  }

 private:
  // Finished buffers are released through the epoch, which lags behind a busy writer by dozens of
  // segments of the default size.
  static constexpr std::size_t kBudget = std::size_t{16} << 20;
  std::mutex mutex_;
  std::vector<std::pair<std::uint8_t*, std::size_t>> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace

AlignedBuf::AlignedBuf(std::size_t size) : size_(size) {
  data_ = SpareSegments::instance().take(size);
  if (data_ == nullptr) {
    data_ = static_cast<std::uint8_t*>(::operator new(size, std::align_val_t(kAlignment), std::nothrow));
    if (data_ == nullptr) fatal("failed to allocate critical IO buffer");
  }
  // Recycled memory still holds old messages and new memory is uninitialized; without this, stale
  // bytes could reach the file.
  std::fill(data_, data_ + size, std::uint8_t{0});
}

AlignedBuf::~AlignedBuf() {
  if (!SpareSegments::instance().keep(data_, size_)) ::operator delete(data_, size_, std::align_val_t(kAlignment));
}

// Several buffers can share one segment's memory, each covering the stretch from `start` for
// `bytes_left` bytes. `stored` is the stable lsn written into the segment header, or -1 for a
// buffer that does not open a segment.
IoBuf::IoBuf(std::shared_ptr<AlignedBuf> memory, std::size_t start, LogOffset file_offset, Lsn first_lsn,
             std::size_t bytes_left, Lsn stored, std::uint64_t header_word)
    : header(header_word),
      buf(std::move(memory)),
      data_start(start),
      offset(file_offset),
      lsn(first_lsn),
      capacity(bytes_left),
      stored_max_stable_lsn(stored) {}

// Adds the durable range lo..hi, both ends inclusive, and returns the lsn that may be published.
// With stable_lsn 99, range 200-299 has to wait; when 100-199 arrives, the two merge into 100-299
// and stable_lsn becomes 299. The caller holds the intervals mutex.
std::optional<Lsn> StabilityIntervals::mark_fsync(Lsn lo, Lsn hi) {
  VASK_TRACE(kTarget, "pushing interval ({}, {}) into fsynced_ranges {}", lo, hi, fsynced_ranges);
  // Merging is tried with the lowest range alone. A missed merge costs just an extra entry, as the
  // loop below takes adjacent ranges one after another.
  if (!fsynced_ranges.empty() && fsynced_ranges.back().first == hi + 1) {
    fsynced_ranges.back().first = lo;
  } else if (!fsynced_ranges.empty() && fsynced_ranges.back().second + 1 == lo) {
    fsynced_ranges.back().second = hi;
  } else {
    fsynced_ranges.emplace_back(lo, hi);
  }
  // Descending order puts the lowest range at the back, where it can be popped cheaply.
  if (fsynced_ranges.size() > 1) std::sort(fsynced_ranges.begin(), fsynced_ranges.end(), std::greater<>());

  while (!fsynced_ranges.empty()) {
    const auto [low, high] = fsynced_ranges.back();
    if (low > high) fatal("assertion failed: low <= high");
    if (stable_lsn >= low) {
      fatal(fmt::format("somehow, we marked offset {} stable while interval {}-{} had not yet been applied!",
                        stable_lsn, low, high));
    }
    // There is a gap below this range: an earlier buffer is not durable yet, and a crash now could
    // lose it.
    if (low != stable_lsn + 1) break;
    VASK_DEBUG(kTarget, "new highest interval: {} - {}", low, high);
    fsynced_ranges.pop_back();
    stable_lsn = high;
  }

  if (batches.empty()) return stable_lsn;
  std::optional<Lsn> candidate;
  // A batch becomes visible as a whole. With stable_lsn 500, a batch 300-800 holds the published
  // lsn at 299, while a batch 600-800 leaves it at 500. Batches that are fully durable are dropped
  // from the front.
  while (!batches.empty()) {
    const auto [low, high] = *batches.begin();
    if (low >= high) fatal(fmt::format("expected batch low mark {} to be below high mark {}", low, high));
    if (high > stable_lsn) {
      // An incomplete batch: nothing at or above its manifest is published yet, but everything durable
      // below it is, even when the batch lies wholly above the durable prefix.
      return std::min(stable_lsn, low - 1);
    }
    if (candidate && *candidate >= high) fatal("assertion failed: bsl < high");
    candidate = high;
    batches.erase(batches.begin());
  }
  return stable_lsn;
}

// All lsns below next_lsn count as durable from the start. The header stable lsn sits in shared
// ownership because deferred epoch callbacks update it and may run after this object is gone.
IoBufs::IoBufs(RunningConfig config, SegmentAccountant accountant, std::shared_ptr<SegmentCleaner> cleaner,
               IoBuf* first, Lsn next_lsn)
    : config_(std::move(config)),
      intervals_(next_lsn - 1),
      accountant_(std::move(accountant)),
      iobuf_(first),
      stable_lsn_(next_lsn - 1),
      max_reserved_lsn_(next_lsn - 1),
      space_low_(accountant_->space_low()),
      max_header_stable_lsn_(std::make_shared<std::atomic<Lsn>>(next_lsn)),
      segment_cleaner_(std::move(cleaner)) {}

IoBufs::~IoBufs() {
  IoBuf* last = iobuf_.exchange(nullptr);
  if (last == nullptr) fatal("assertion failed: !ptr.is_null()");
  IoBufRef::release(last);
  VASK_DEBUG(kTarget, "IoBufs dropped");
}

Result<std::shared_ptr<IoBufs>> IoBufs::start(RunningConfig config, const Snapshot& snapshot) {
  const std::size_t size = config->segment_size;
  auto cleaner = std::make_shared<SegmentCleaner>();
  auto accountant = SegmentAccountant::start(config, snapshot, cleaner);
  if (!accountant) return make_unexpected(accountant.error());

  LogOffset next_lid = 0;
  Lsn next_lsn = 0;
  // Both coordinates mean the log resumes inside a partly filled segment. An lsn alone means it
  // continues at a segment boundary and needs a new segment from the accountant; neither means an
  // empty log starting at lsn 0.
  const auto [offset, lsn] = snapshot.recovered_coords(size);
  if (offset && lsn) {
    VASK_DEBUG(kTarget, "starting log at recovered active offset {}, recovered lsn {}", *offset, *lsn);
    next_lid = *offset;
    next_lsn = *lsn;
  } else if (lsn) {
    auto next = accountant->next(*lsn);
    if (!next) return make_unexpected(next.error());
    next_lid = *next;
    next_lsn = *lsn;
    VASK_DEBUG(kTarget, "starting log at clean offset {}, recovered lsn {}", next_lid, next_lsn);
  } else if (offset) {
    fatal("an offset without an lsn in the recovered coordinates");
  } else {
    VASK_DEBUG(kTarget, "starting log for a totally fresh system");
    auto next = accountant->next(0);
    if (!next) return make_unexpected(next.error());
    next_lid = *next;
  }
  if (next_lsn < static_cast<Lsn>(next_lid)) {
    fatal("assertion failed: next_lsn >= Lsn::try_from(next_lid).unwrap()");
  }
  VASK_DEBUG(kTarget, "starting IoBufs with next_lsn: {} next_lid: {}", next_lsn, next_lid);

  if (offset) {
    // The recovered segment's tail may never have been written: reserve it as a fresh segment is.
    const LogOffset segment_start = next_lid - next_lid % size;
    // Failing to reserve the space does not stop the start: an unsupported call is ignored, and
    // other errors are logged.
    if (auto allocated = config.file->allocate(segment_start, size);
        !allocated && allocated.error().kind() != IoErrorKind::Unsupported) {
      VASK_WARN(kTarget, "cannot reserve the rest of the log's active segment: {}", allocated.error().display());
    }
  }
  auto memory = std::make_shared<AlignedBuf>(size);
  // The position in memory equals the position within the segment. With 4096-byte segments, offset
  // 10000 gives data_start 1808 and a capacity of 2288.
  const std::size_t data_start = next_lid % size;
  auto* first = new IoBuf(memory, data_start, next_lid, next_lsn, size - data_start, -1, 0);
  if (!snapshot.active_segment) {
    VASK_DEBUG(kTarget, "storing lsn {} in beginning of buffer", next_lsn);
    if (first->capacity < SEG_HEADER_LEN) fatal("assertion failed: self.capacity >= SEG_HEADER_LEN");
    write_segment_header(*memory, next_lsn, next_lsn - 1);
    first->stored_max_stable_lsn = next_lsn - 1;
    // The fill offset sits in the low bits of the header word, so this plain store means 20 bytes
    // used, unsealed, no writers. The first message then lands behind the segment header.
    first->header.store(SEG_HEADER_LEN);
  }
  return std::shared_ptr<IoBufs>(new IoBufs(config, std::move(*accountant), std::move(cleaner), first, next_lsn));
}

std::optional<ReplayStart> IoBufs::snapshot_start() const {
  const auto ssize = static_cast<Lsn>(config_->segment_size);
  IoBufRef buf;
  {
    const ebr::Guard guard;
    buf = current(guard);
  }
  // A buffer at the start of a segment holds the segment header only in memory: the segment is not
  // written yet, and a replay finds it by its lsn once it is.
  if (buf->data_start == 0) return ReplayStart{buf->lsn, std::nullopt};
  // Lsn and offset share their position within a segment, so subtracting it from the offset gives
  // the segment's base. With 4096-byte segments, lsn 10000 at offset 5904 gives progress 1808 and
  // base 4096.
  const Lsn progress = buf->lsn % ssize;
  // No message can start this close to the end of the segment, so there is no point to replay
  // from.
  if (progress + static_cast<Lsn>(MAX_MSG_HEADER_LEN) >= ssize) return std::nullopt;
  return ReplayStart{buf->lsn, buf->offset - static_cast<LogOffset>(progress)};
}

// The guard proves that the caller is inside an epoch: install defers its release of the old
// buffer, so the pointer loaded here stays valid until the reference is taken. That reference then
// outlives the guard.
IoBufRef IoBufs::current(const ebr::Guard&) const { return IoBufRef::retain(iobuf_.load()); }

// Taking and dropping the mutex closes the gap in which a waiter has tested its condition but is
// not yet asleep; without it the notification could be missed.
void IoBufs::wake_all() {
  { std::lock_guard lock(intervals_mutex_); }
  interval_updated_.notify_all();
}

std::optional<Error> IoBufs::global_error_and_wake() {
  auto error = config_.inner.global_error();
  if (error) wake_all();
  return error;
}

// The error is stored before the wake-up, so that woken threads find it.
void IoBufs::fail(const Error& error) {
  config_.inner.set_global_error(error);
  wake_all();
}

// Raises the value and does not lower it: a failed exchange reloads `current`, and the loop ends
// once another thread has stored something at least as high. flush takes its target from here.
void IoBufs::bump_max_reserved_lsn(Lsn lsn) {
  Lsn current = max_reserved_lsn_.load();
  while (current < lsn && !max_reserved_lsn_.compare_exchange_weak(current, lsn)) {
  }
}

// Must be called before any lsn of the batch becomes durable. Once stable_lsn had reached `low`,
// part of the batch might already have been published.
void IoBufs::record_batch(Lsn low, Lsn high) {
  std::lock_guard lock(intervals_mutex_);
  if (intervals_.stable_lsn >= low) fatal("assertion failed: interval.0 > self.stable_lsn");
  intervals_.batches.emplace(low, high);
}

Result<std::size_t> IoBufs::roll_iobuf() {
  IoBufRef buf;
  {
    const ebr::Guard guard;
    buf = current(guard);
  }
  const std::uint64_t header = buf->header.load();
  if (is_sealed(header)) {
    VASK_TRACE(kTarget, "skipping roll_iobuf due to already-sealed header");
    return 0;
  }
  // A buffer that opens a segment starts at 20 because of its header, so an offset of 0 occurs in
  // later buffers of a segment.
  if (offset(header) == 0) {
    VASK_TRACE(kTarget, "skipping roll_iobuf due to empty segment");
    return 0;
  }
  VASK_TRACE(kTarget, "sealing ioubuf from  roll_iobuf");
  if (auto sealed = maybe_seal_and_write_iobuf(buf, header, false); !sealed) return make_unexpected(sealed.error());
  return offset(header);
}

// Success does not mean that this call sealed the buffer: another thread may have done so, or the
// header may have changed since it was read. A caller that depends on the seal has to look at the
// buffer again.
Result<void> IoBufs::maybe_seal_and_write_iobuf(const IoBufRef& buf, std::uint64_t header, bool from_reserve) {
  if (is_sealed(header)) return {};
  const std::uint64_t len = offset(header);
  if (len > buf->capacity) return {};
  // The segment is finished when a reservation asks for it or when no further message header fits.
  // With capacity 4096 and 4070 bytes used, 26 remain, less than 32, so the rest becomes filler.
  const bool maxed = from_reserve || buf->capacity - len < MAX_MSG_HEADER_LEN;
  if (maxed) VASK_TRACE(kTarget, "setting maxed to true for iobuf with lsn {}", buf->lsn);
  const std::uint64_t sealed = header | kSealed | (maxed ? kMaxed : 0);
  std::uint64_t expected = header;
  // Another thread changed the buffer first and is responsible for it.
  if (!buf->header.compare_exchange_strong(expected, sealed)) return {};
  VASK_TRACE(kTarget, "sealed iobuf with lsn {}", buf->lsn);
  if (buf->offset == std::numeric_limits<LogOffset>::max()) {
    fatal(fmt::format("sealing something that should never have been claimed (iobuf lsn {})", buf->lsn));
  }

  if (!maxed) {
    VASK_DEBUG(kTarget, "advancing offset within the current segment from {} to {}", buf->offset, buf->offset + len);
    // The successor shares the memory and continues where this buffer ends: sealing 300 bytes at
    // lsn 10000 starts the next one at lsn 10300 with 300 bytes less capacity.
    install(new IoBuf(buf->buf, buf->data_start + len, buf->offset + len, buf->lsn + static_cast<Lsn>(len),
                      buf->capacity - len, -1, 0));
  } else {
    VASK_DEBUG(kTarget, "rolling to new segment after clearing {}-{}", buf->offset, buf->offset + len);
    std::unique_lock lock(accountant_mutex_);
    auto next = next_segment_buffer(*buf);
    if (next) {
      lock.unlock();
      install(*next);
    } else if (next.error().is<Error::Io>() && next.error().as<Error::Io>().error.is_no_space()) {
      // The sealed buffer lies in allocated space and is still written; only new reservations wait,
      // refused, until a segment can be had.
      VASK_ERROR(kTarget, "the log cannot start a new segment: {}", next.error().display());
      // Set while the accountant mutex is still held, since retry_segment_roll tests the flag
      // under it. The sealed buffer stays current until that retry succeeds.
      segment_wanted_ = true;
    } else {
      // Unlocked first because fail takes the intervals mutex and wakes other threads.
      lock.unlock();
      fail(next.error());
      return make_unexpected(next.error());
    }
  }

  // The exchange succeeded on exactly this header, so its writer count was the true one at the
  // moment of sealing. If it is not zero, the last writer finds the seal in exit_reservation and
  // queues the write, so one side does it and not both.
  if (n_writers(header) != 0) return {};
  if (auto error = config_.inner.global_error()) return make_unexpected(*error);
  VASK_TRACE(kTarget, "asynchronously writing iobuf with lsn {} to log from maybe_seal", buf->lsn);
  return spawn_write(buf);
}

Result<IoBuf*> IoBufs::next_segment_buffer(const IoBuf& sealed) {
  const std::size_t size = config_->segment_size;
  const auto ssize = static_cast<Lsn>(size);
  // Rounds up to the next segment boundary, skipping what is left of the current one: with
  // 4096-byte segments, lsn 10000 gives 4096 * 3 = 12288. The caller holds the accountant mutex.
  const Lsn next_lsn = ssize * (sealed.lsn / ssize + 1);
  auto next_offset = accountant_->next(next_lsn);
  // Updated before the error check, so a failed allocation is reflected as well.
  space_low_ = accountant_->space_low();
  if (!next_offset) return make_unexpected(next_offset.error());
  auto memory = std::make_shared<AlignedBuf>(size);
  VASK_DEBUG(kTarget, "storing lsn {} in beginning of buffer", next_lsn);
  // Read once, so that the header in memory and the buffer's own record agree; write_to_log later
  // raises the header stable lsn to this value.
  const Lsn max_stable = stable_lsn_.load();
  write_segment_header(*memory, next_lsn, max_stable);
  return new IoBuf(std::move(memory), 0, *next_offset, next_lsn, size, max_stable, SEG_HEADER_LEN);
}

void IoBufs::install(IoBuf* next) {
  IoBuf* previous = nullptr;
  {
    // Waiters compare iobuf_ under this mutex, so swapping the pointer outside it could lose a
    // wake-up.
    std::lock_guard lock(intervals_mutex_);
    previous = iobuf_.exchange(next);
  }
  interval_updated_.notify_all();
  // A thread that loaded the old pointer under a guard may still be taking a reference to it.
  ebr::defer([previous] { IoBufRef::release(previous); });
}

// Repeats the segment allocation that ran out of space. Returning without an error may also mean
// that another thread has already installed a successor, so the caller must load the current
// buffer again.
Result<void> IoBufs::retry_segment_roll(const IoBufRef& sealed) {
  IoBuf* next = nullptr;
  {
    std::lock_guard lock(accountant_mutex_);
    // Another reservation got the segment first.
    if (!segment_wanted_ || iobuf_.load() != sealed.get()) return {};
    auto made = next_segment_buffer(*sealed);
    if (!made) return make_unexpected(made.error());
    VASK_INFO(kTarget, "the log started a new segment again");
    segment_wanted_ = false;
    next = *made;
  }
  install(next);
  return {};
}

Result<void> IoBufs::admit_growth() {
  // Reads the flag without the lock, which keeps the usual path cheap. When it is set, the
  // accountant is asked again, so refusals end once space is back. The error goes to the caller
  // and is not stored as a global one.
  if (!space_low_.load(std::memory_order_relaxed)) return {};
  {
    std::lock_guard lock(accountant_mutex_);
    space_low_ = accountant_->refresh_space();
  }
  if (!space_low_) return {};
  return make_unexpected(Error::io(IoError::from_os(ENOSPC)));
}

Result<void> IoBufs::exit_reservation(const IoBufRef& buf) {
  std::uint64_t header = buf->header.load();
  std::uint64_t after = 0;
  // Readers and writers of the header word race here, so the decrement is retried until it applies
  // to the value it was computed from.
  do {
    if (n_writers(header) == 0) fatal("assertion failed: n_writers(header) != 0");
    after = header - kWriter;
  } while (!buf->header.compare_exchange_weak(header, after));
  // An unsealed buffer is left to whoever seals it, and one with writers left to the last of them.
  if (!is_sealed(after) || n_writers(after) != 0) return {};
  if (auto error = global_error_and_wake()) return make_unexpected(*error);
  VASK_TRACE("vask::pagecache::logger", "asynchronously writing iobuf with lsn {} to log from exit_reservation",
             buf->lsn);
  return spawn_write(buf);
}

// A log write counted as in flight for as long as its task exists. A task that goes without finishing
// (it threw, or the pool dropped it unrun) stores the global error, so no flush waits for it forever.
class IoBufs::WriteInFlight {
 public:
  // Counted on construction, before the task is handed to the pool, so a flush already sees a
  // queued write as in flight.
  explicit WriteInFlight(std::shared_ptr<IoBufs> iobufs) : iobufs_(std::move(iobufs)) {
    std::lock_guard lock(iobufs_->intervals_mutex_);
    ++iobufs_->writes_in_flight_;
  }
  // The source is left with a null pointer, and its destructor then skips the decrement; each
  // write is counted once however often the task is moved.
  WriteInFlight(WriteInFlight&& other) noexcept
      : iobufs_(std::move(other.iobufs_)), finished_(other.finished_) {}
  WriteInFlight& operator=(WriteInFlight&&) = delete;
  ~WriteInFlight() {
    if (!iobufs_) return;
    // Stored before the count drops, so a thread woken by the count finds the error. It also has
    // to stay outside the lock below, because fail takes the same mutex.
    if (!finished_) iobufs_->fail(Error::reportable_bug("a log write task ended abnormally"));
    {
      std::lock_guard lock(iobufs_->intervals_mutex_);
      --iobufs_->writes_in_flight_;
    }
    iobufs_->interval_updated_.notify_all();
  }

  IoBufs& iobufs() const { return *iobufs_; }
  void finish() { finished_ = true; }

 private:
  std::shared_ptr<IoBufs> iobufs_;
  bool finished_ = false;
};

// Queues the write and returns without waiting for it; a returned error concerns the queueing,
// while a failed write is reported through the global error. The task owns references to the log
// and to the buffer, so both live until it ends.
Result<void> IoBufs::spawn_write(IoBufRef buf) {
  auto job = threadpool::spawn([write = WriteInFlight(shared_from_this()), buf = std::move(buf)]() mutable {
    IoBufs& self = write.iobufs();
    if (auto written = self.write_to_log(*buf); !written) {
      VASK_ERROR(kTarget, "hit error while writing iobuf with lsn {}: {}", buf->lsn, written.error().debug());
      self.fail(written.error());
    }
    // Also reached after a failed write, whose own error is stored by then; finishing keeps the
    // generic one from being added.
    write.finish();
  });
  if (!job) {
    // A pool broken by a write that ended abnormally: that write's failure, not the pool's, is the cause.
    if (auto error = config_.inner.global_error()) return make_unexpected(*error);
    return make_unexpected(job.error());
  }
  return {};
}

Result<void> IoBufs::write_to_log(IoBuf& buf) {
  const std::size_t size = config_->segment_size;
  if (buf.offset == std::numeric_limits<LogOffset>::max()) fatal("created reservation for uninitialized slot");
  // Recovery and snapshot_start derive segment positions from this agreement, so a mismatch must
  // not reach the file.
  if (buf.offset % size != static_cast<std::uint64_t>(buf.lsn) % size) {
    fatal(fmt::format("lsn {} and offset {} are out of step", buf.lsn, buf.offset));
  }
  const std::uint64_t header = buf.header.load();
  if (!is_sealed(header)) fatal("assertion failed: header::is_sealed(header)");
  const std::size_t len = offset(header);
  const bool maxed = is_maxed(header);
  VASK_TRACE(kTarget, "write_to_log log_offset {} lsn {} len {}", buf.offset, buf.lsn, len);
  if (maxed) {
    // A maxed buffer is written up to the end of its segment, so its unused rest gets the filler
    // first.
    fill_segment_tail(buf.slot(len, buf.capacity - len), static_cast<SegmentNumber>(buf.lsn / static_cast<Lsn>(size)));
  }
  const std::size_t total = maxed ? buf.capacity : len;
  if (auto written = pwrite_all(*config_.file, buf.slot(0, total), buf.offset); !written) {
    return make_unexpected(Error::io(written.error()));
  }
  // A temporary log skips the sync, and its lsns count as stable once written.
  if (!config_->temporary) {
    if (auto synced = config_.file->sync_range(buf.offset, total); !synced) {
      return make_unexpected(Error::io(synced.error()));
    }
  }
  // A buffer can be sealed with nothing in it, and mark_interval rejects an empty span.
  if (total > 0) {
    const auto ssize = static_cast<Lsn>(size);
    const std::size_t span = maxed ? static_cast<std::size_t>(ssize * (buf.lsn / ssize + 1) - buf.lsn) : total;
    VASK_DEBUG(kTarget, "wrote lsns {}-{} to disk at offsets {}-{}, maxed {} complete_len {}", buf.lsn,
               buf.lsn + static_cast<Lsn>(total) - 1, buf.offset, buf.offset + total - 1, maxed, span);
    // Has to come after the sync, as it may publish these lsns as durable and release waiting
    // flushes.
    mark_interval(buf.lsn, span);
  }

  // The header stable lsn rises only after every thread that could still see older state has moved on.
  ebr::defer([target = max_header_stable_lsn_, stored = buf.stored_max_stable_lsn] {
    VASK_TRACE(kTarget, "bumping atomic header lsn to {}", stored);
    Lsn current = target->load();
    while (current < stored && !target->compare_exchange_weak(current, stored)) {
    }
  });

  // May still be the value from before this write, as the callback above can run later. Segments
  // are then stabilized by a later write.
  const Lsn header_stable = max_header_stable_lsn_->load();
  std::lock_guard lock(accountant_mutex_);
  // Queued page changes are applied first, so that stabilize works on up-to-date segment accounts.
  if (auto drained = drain_deferred_ops(*accountant_); !drained) return drained;
  return accountant_->stabilize(header_stable);
}

void IoBufs::mark_interval(Lsn lsn, std::size_t span) {
  if (span == 0) fatal(fmt::format("mark_interval called with an empty length at {}", lsn));
  VASK_DEBUG(kTarget, "mark_interval({}, {})", lsn, span);
  {
    std::lock_guard lock(intervals_mutex_);
    // Converts start and length to inclusive bounds: lsn 200 with span 100 becomes 200-299.
    if (const auto published = intervals_.mark_fsync(lsn, lsn + static_cast<Lsn>(span) - 1)) {
      VASK_TRACE(kTarget, "mark_interval new highest lsn {}", *published);
      stable_lsn_.store(*published);
    }
  }
  interval_updated_.notify_all();
}

// The caller holds the accountant mutex. After the first failure the remaining operations of the
// chain are skipped, and that error is returned.
Result<void> IoBufs::drain_deferred_ops(SegmentAccountant& accountant) {
  if (deferred_segment_ops_.empty()) return {};
  auto taken = std::make_shared<Stack<SegmentOp>::Chain>(deferred_segment_ops_.take_all());
  if (taken->empty()) return {};
  std::optional<Error> failure;
  taken->for_each([&](const SegmentOp& op) {
    if (failure) return;
    if (auto applied = accountant.apply(op); !applied) failure = applied.error();
  });
  // The empty callback owns the chain, which keeps its nodes alive until threads that may still be
  // reading the stack have left the epoch.
  ebr::defer([taken] {});
  if (failure) return make_unexpected(*failure);
  return {};
}

// Keeps a thread from waiting for itself: a buffer in which it holds a slot is not written before
// it lets go. For full durability, target 500 with a held buffer starting at lsn 400 becomes 399.
// For partial durability, the target is refused if it lies inside the held buffer and kept if it
// lies beyond.
Result<Lsn> IoBufs::reachable_target(Lsn target, bool partial_durability) const {
  Lsn reachable = target;
  std::optional<Error> refused;
  held_slots::for_each_held(*this, [&](const IoBuf& buf) {
    if (target < buf.lsn) return;
    if (!partial_durability) {
      // The published stable lsn cannot pass a buffer this thread holds: stop just below it.
      reachable = std::min(reachable, buf.lsn - 1);
      return;
    }
    // Later buffers are still written and synced, so a read beyond a held buffer completes.
    if (target < buf.lsn + static_cast<Lsn>(offset(buf.header.load()))) {
      refused = Error::reportable_bug(fmt::format(
          "log lsn {} lies in a buffer that this thread holds open with a reservation; it cannot become durable "
          "before that reservation is released",
          target));
    }
  });
  if (refused) return make_unexpected(*refused);
  return reachable;
}

// Returns how far the stable lsn advanced during the call, other threads' progress included. Each
// pass either seals the current buffer, if the target reaches into it, or waits for writes under
// way.
Result<std::size_t> IoBufs::make_stable_inner(Lsn requested, bool partial_durability) {
  const auto reachable = reachable_target(requested, partial_durability);
  if (!reachable) return make_unexpected(reachable.error());
  const Lsn target = *reachable;
  const Lsn first = stable_lsn_.load();
  if (first >= target) return 0;
  while (stable_lsn_.load() < target) {
    if (auto error = global_error_and_wake()) return make_unexpected(*error);
    IoBufRef buf;
    {
      const ebr::Guard guard;
      buf = current(guard);
    }
    const std::uint64_t header = buf->header.load();
    if (!is_sealed(header) && offset(header) != 0 && target >= buf->lsn) {
      {
        // Group commit: while earlier buffers are being written, later flushes keep joining this one and
        // then share its write and sync. Only writes already handed to the I/O pool are waited for: they
        // end by themselves, whereas a sealed buffer still held by an open reservation (perhaps one this
        // thread holds, as a batch holds its manifest) may never be written while we wait.
        std::unique_lock lock(intervals_mutex_);
        interval_updated_.wait(lock, [&] {
          return writes_in_flight_ == 0 || iobuf_.load() != buf.get() || config_.inner.global_error().has_value();
        });
      }
      // The header is read again because others may have joined during the wait. If it changes
      // once more before the seal, the loop simply tries again.
      if (auto sealed = maybe_seal_and_write_iobuf(buf, buf->header.load(), false); !sealed) {
        return make_unexpected(sealed.error());
      }
      continue;
    }
    // Dropped before sleeping, so that a waiting thread does not keep the buffer and its segment
    // memory alive.
    buf = IoBufRef();
    std::unique_lock lock(intervals_mutex_);
    if (auto error = config_.inner.global_error()) {
      lock.unlock();
      interval_updated_.notify_all();
      return make_unexpected(*error);
    }
    if (partial_durability) {
      // For partial durability it is enough that the target itself is synced, even with a gap
      // below: target 650 is satisfied by range 600-699 while the stable lsn is 500. The result
      // can then be 0.
      const bool inside = target < intervals_.stable_lsn ||
                          std::any_of(intervals_.fsynced_ranges.begin(), intervals_.fsynced_ranges.end(),
                                      [&](const auto& range) { return range.first <= target && target < range.second; });
      if (inside) break;
    }
    if (target <= stable_lsn_.load()) {
      VASK_DEBUG(kTarget, "make_stable({}) returning", target);
      break;
    }
    VASK_TRACE(kTarget, "waiting on cond var for make_stable({})", target);
    // No condition is passed, since the loop tests everything again; a spurious wake-up costs one
    // more pass.
    interval_updated_.wait(lock);
  }
  const Lsn advanced = stable_lsn_.load() - first;
  if (advanced < 0) fatal("lost data cast while converting to usize");
  return static_cast<std::size_t>(advanced);
}

Result<std::size_t> IoBufs::flush() {
  const auto protector = concurrency_control::read();
  // Even with nothing left to write, a stored error means earlier writes may not be durable.
  if (auto error = global_error_and_wake()) return make_unexpected(*error);
  // The target is read once, so reservations made during the flush do not extend it.
  return make_stable_inner(max_reserved_lsn_.load(), false);
}

Result<void> IoBufs::sa_mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
                                     const CacheInfo& new_cache_info) {
  // Does not wait for the accountant: if it is busy, the change is queued and applied by whoever
  // drains the queue next. An error in a queued change therefore surfaces in that later call.
  std::unique_lock lock(accountant_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    deferred_segment_ops_.push(SegmentOp{SegmentOp::Replace{pid, lsn, old_cache_infos, new_cache_info}});
    return {};
  }
  if (auto marked = accountant_->mark_replace(pid, lsn, old_cache_infos, new_cache_info); !marked) return marked;
  return drain_deferred_ops(*accountant_);
}

void IoBufs::sa_mark_link(PageId pid, const CacheInfo& cache_info) {
  // Links go to the queue without trying the lock; the next write_to_log or unblocked
  // sa_mark_replace applies them.
  deferred_segment_ops_.push(SegmentOp{SegmentOp::Link{pid, cache_info}});
}

}  // namespace vask::pagecache
