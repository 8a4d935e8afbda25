/*
 * Claims message slots in the shared I/O buffers, fills them, and reads logged fragments back once
 * they are durable. A reservation loops on the current buffer's atomic header word until one
 * compare-and-swap gives it a byte range, then writes header and body there. Large items go to a
 * blob file first and leave only its lsn in the slot. The read path waits for stability before it
 * touches the blob or the log file. The destructor flushes and then syncs, unless a global error
 * is already recorded.
 */
#include "vask/pagecache/logger.hpp"

#include <immintrin.h>

#include <thread>

#include <fmt/format.h>

#include "vask/fatal.hpp"
#include "vask/log.hpp"

namespace vask::pagecache {
namespace {

constexpr std::string_view kTarget = "vask::pagecache::logger";

using namespace iobuf_header;

// Exponential back-off: spinning pauses, snoozing pauses and then yields. One step counter per call.
class Backoff {
 public:
  // Runs 1, 2, 4 up to 64 pauses and then stays at 64, never giving up the CPU. It suits retries
  // that should succeed soon, such as after a lost CAS.
  void spin() {
    for (int i = 0; i < (1 << std::min(step_, 6)); ++i) _mm_pause();
    if (step_ <= 6) ++step_;
  }
  // Used where another thread has to make progress first. After seven steps, counted together with
  // those of `spin`, it yields the thread instead of pausing.
  void snooze() {
    if (step_ <= 6) {
      for (int i = 0; i < (1 << step_); ++i) _mm_pause();
    } else {
      std::this_thread::yield();
    }
    if (step_ <= 10) ++step_;
  }

 private:
  int step_ = 0;
};

}  // namespace

Result<Log> Log::start(RunningConfig config, const Snapshot& snapshot) {
  auto iobufs = IoBufs::start(std::move(config), snapshot);
  if (!iobufs) return make_unexpected(iobufs.error());
  return Log(std::move(*iobufs));
}

Log::~Log() {
  // A moved-from Log holds no buffers, and `start` itself moves one into its result, so the
  // destructor must accept null.
  if (!iobufs_) return;
  if (config().inner.global_error()) return;
  // A destructor cannot return an error, so a failure is only logged, and the sync is still tried
  // after a failed flush.
  if (auto flushed = flush(); !flushed) {
    VASK_ERROR(kTarget, "failed to flush from IoBufs::drop: {}", flushed.error().display());
  }
  if (!config()->temporary) {
    if (auto synced = config().file->sync_all(); !synced) {
      VASK_ERROR(kTarget, "failed to sync the log file while closing the log: {}", synced.error().display());
    }
  }
}

Result<Reservation> Log::reserve_slot(LogKind kind, PageId pid, const ItemWriter& writer, std::optional<Lsn> rewrite,
                                      const ebr::Guard& guard) {
  IoBufs& iobufs = *iobufs_;
  const Inner& inner = *config();
  const std::size_t segment_size = inner.segment_size;
  const bool over = !rewrite && over_blob_threshold(writer.size, segment_size);
  // With `rewrite` the kind follows from the page id alone and the `kind` argument is ignored.
  const MessageKind message_kind = rewrite ? (pid == META_PAGE_ID ? MessageKind::BlobMeta : MessageKind::BlobNode)
                                           : choose_message_kind(pid, kind, over);
  // Both blob cases store just the blob's lsn, 8 bytes.
  const std::uint64_t body_len = (over || rewrite) ? 8 : writer.size;

  Backoff backoff;
  bool first_attempt = true;
  auto note = [&](std::string_view message) {
    if (first_attempt) VASK_TRACE(kTarget, "{}", message);
  };
  for (;; first_attempt = false) {
    // Checked on each pass, so a thread waiting for a buffer leaves the loop once an error is
    // recorded.
    if (auto error = iobufs.global_error_and_wake()) return make_unexpected(*error);
    IoBufRef buf = iobufs.current(guard);
    // Every decision below rests on this one value; the CAS fails if the header has changed since.
    const std::uint64_t header = buf->header.load();
    if (is_sealed(header)) {
      if (iobufs.segment_wanted()) {
        if (auto rolled = iobufs.retry_segment_roll(buf); !rolled) return make_unexpected(rolled.error());
        continue;
      }
      note("io buffer already sealed, spinning");
      backoff.snooze();
      continue;
    }
    // Rebuilt on each pass because the segment number depends on the buffer: with 512-byte
    // segments, lsn 1536 gives 3.
    const MessageHeader message{.kind = message_kind,
                                .segment_number = static_cast<SegmentNumber>(buf->lsn / static_cast<Lsn>(segment_size)),
                                .pid = pid,
                                .len = body_len};
    const std::size_t header_len = message.serialized_size();
    const std::uint64_t buf_len = header_len + body_len;
    const std::uint64_t used = offset(header);
    // The second test seals the buffer even if a tiny message would fit, since the reader refuses
    // a message that starts too close to the segment's end.
    if (used + buf_len > buf->capacity || buf->capacity - used < MAX_MSG_HEADER_LEN) {
      note("io buffer too full, spinning");
      if (auto sealed = iobufs.maybe_seal_and_write_iobuf(buf, header, true); !sealed) {
        return make_unexpected(sealed.error());
      }
      backoff.spin();
      continue;
    }
    // The length is added to the same word that holds the writer count, so it is bounded before
    // the CAS.
    if (buf_len >= (1ULL << 24)) fatal("a message of 2^24 bytes or more cannot be reserved");
    if (n_writers(header) == kMaxWriters) {
      note(fmt::format("spinning because our buffer has {} writers already", kMaxWriters));
      backoff.snooze();
      continue;
    }
    std::uint64_t expected = header;
    // One step claims the bytes and registers the writer: with offset 100 and a 40-byte message
    // the next writer starts at 140. The weak form may fail without cause, which only costs
    // another pass.
    if (!buf->header.compare_exchange_weak(expected, header + buf_len + kWriter)) {
      note("CAS failed while claiming buffer slot, spinning");
      backoff.spin();
      continue;
    }
    if (buf->offset == std::numeric_limits<LogOffset>::max()) fatal("claimed a slot in an uninitialized buffer");
    const Lsn lsn = buf->lsn + static_cast<Lsn>(used);
    const LogOffset lid = buf->offset + used;
    VASK_TRACE(kTarget, "reserved {} bytes at lsn {} lid {}", buf_len, lsn, lid);
    // The last byte's lsn, not the end: 40 bytes at lsn 1100 give 1139.
    iobufs.bump_max_reserved_lsn(lsn + static_cast<Lsn>(buf_len) - 1);

    const std::span<std::uint8_t> slot = buf->slot(used, buf_len);
    // A new blob is named by its own message's lsn, while a rewrite keeps the old name.
    const DiskPtr pointer = rewrite ? DiskPtr::blob_at(lid, *rewrite)
                            : over  ? DiskPtr::blob_at(lid, lsn)
                                    : DiskPtr::inline_at(lid);
    // `buf` is moved from here on; the reservation now holds the buffer.
    Reservation reservation(iobufs, std::move(buf), slot, pointer, lsn, header_len, rewrite.has_value());

    serialization::Output out = slot;
    message.serialize_into(out);
    if (over) {
      // The blob (file and directory entry) is durable before the message naming it can be.
      if (auto written = writer.write_blob(writer.item, inner, message_kind, lsn); !written) {
        // The claimed slot is released as a Canceled message so its buffer can still be written.
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        (void)std::move(reservation).abort();
        // The result of the abort is dropped so the caller sees why the blob write failed.
        return make_unexpected(written.error());
      }
      serialization::write_i64_le(lsn, out);
    } else if (rewrite) {
      serialization::write_i64_le(*rewrite, out);
    } else {
      writer.write_body(writer.item, out);
    }
    // The slot was sized from the codec's `size` before encoding, so leftovers mean that its
    // `write` produced fewer bytes than promised.
    if (!out.empty()) {
      fatal(fmt::format("trying to serialize header {} and item of {} bytes but there were buffer leftovers at the end",
                        message.debug(), writer.size));
    }
    return reservation;
  }
}

Result<Reservation> Log::begin_batch(const ebr::Guard& guard) {
  if (auto rolled = iobufs_->roll_iobuf(); !rolled) return make_unexpected(rolled.error());
  auto reservation = reserve(LogKind::Skip, BATCH_MANIFEST_PAGE_ID, BatchManifest{0}, guard);
  if (!reservation) return reservation;
  const IoBufRef& buf = reservation->iobuf();
  // The header is loaded again because the reservation itself changed it. `buf` refers into the
  // reservation, which therefore has to stay in place until this call is done.
  if (auto sealed = iobufs_->maybe_seal_and_write_iobuf(buf, buf->header.load(), false); !sealed) {
    return make_unexpected(sealed.error());
  }
  return reservation;
}

Result<Reservation> Log::rewrite_blob_pointer(PageId pid, Lsn pointer, const ebr::Guard& guard) {
  // The function pointers may be null because `reserve_slot` calls neither when `rewrite` is set.
  const ItemWriter pointer_item{8, nullptr, nullptr, nullptr};
  return reserve_slot(LogKind::Replace, pid, pointer_item, pointer, guard);
}

Result<LogRead> Log::read(PageId pid, Lsn lsn, DiskPtr pointer, std::uint64_t log_size) {
  VASK_TRACE(kTarget, "reading log lsn {} ptr {}", lsn, pointer.debug());
  if (lsn < 0) fatal("read of a negative lsn");
  const Inner& inner = *config();
  const auto expected = static_cast<SegmentNumber>(lsn / static_cast<Lsn>(inner.segment_size));
  if (pointer.is_blob()) {
    // Waits for the blob's own lsn, which for a rewritten pointer differs from the lsn of the
    // message.
    if (auto stable = iobufs_->make_stable_inner(pointer.blob_lsn, true); !stable) return make_unexpected(stable.error());
    auto blob = blob_io::read_blob(pointer.blob_lsn, inner);
    if (!blob) return make_unexpected(blob.error());
    // The log message is not read on this path, so the header is made up: checksum, length and
    // total are 0 and carry no information.
    const MessageHeader header{.crc32 = 0, .kind = blob->first, .segment_number = expected, .pid = pid, .len = 0};
    return LogRead{LogRead::Blob{header, std::move(blob->second), pointer.blob_lsn, 0}};
  }
  if (auto stable = iobufs_->make_stable_inner(lsn, true); !stable) return make_unexpected(stable.error());
  return read_message(*config().file, pointer.offset, expected, inner, log_size);
}

}  // namespace vask::pagecache
