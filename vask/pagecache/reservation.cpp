/*
 * Seals a claimed slot in an I/O buffer and gives it up. Completing, aborting, closing a batch and
 * destruction all lead to flush, which fixes the message kind, stores the checksum and leaves the
 * buffer through exit_reservation. The flushed_ flag keeps that path to a single run.
 */
#include "vask/pagecache/reservation.hpp"

#include <fmt/format.h>

#include "vask/fatal.hpp"
#include "vask/log.hpp"
#include "vask/pagecache/blob_io.hpp"
#include "vask/pagecache/header.hpp"

namespace vask::pagecache {
namespace {

constexpr std::string_view kTarget = "vask::pagecache::logger";

}  // namespace

Reservation::Reservation(IoBufs& iobufs, IoBufRef iobuf, std::span<std::uint8_t> buf, DiskPtr pointer, Lsn lsn,
                         std::size_t header_len, bool is_blob_rewrite)
    : iobufs_(&iobufs),
      iobuf_(std::move(iobuf)),
      buf_(buf),
      pointer_(pointer),
      lsn_(lsn),
      header_len_(header_len),
      is_blob_rewrite_(is_blob_rewrite) {
  held_slots::hold(*iobufs_, *iobuf_);
}

// The hold goes over with the I/O buffer, so it is not taken a second time. The source is marked
// flushed, which keeps its destructor from cancelling the slot.
Reservation::Reservation(Reservation&& other) noexcept
    : iobufs_(other.iobufs_),
      iobuf_(std::move(other.iobuf_)),
      buf_(other.buf_),
      pointer_(other.pointer_),
      lsn_(other.lsn_),
      header_len_(other.header_len_),
      flushed_(std::exchange(other.flushed_, true)),
      is_blob_rewrite_(other.is_blob_rewrite_) {}

Reservation::~Reservation() {
  if (flushed_) return;
  if (auto cancelled = flush(false); !cancelled) iobufs_->fail(cancelled.error());
}

Result<std::pair<Lsn, DiskPtr>> Reservation::flush(bool valid) {
  if (flushed_) fatal("flushing already-flushed reservation!");
  // Set before the steps that can fail, so an error from exit_reservation does not make the
  // destructor flush again.
  flushed_ = true;
  held_slots::release(*iobuf_);
  // The kind byte is part of the checksummed header, so it has to be final before the CRC is
  // computed.
  if (!valid) buf_[4] = static_cast<std::uint8_t>(MessageKind::Canceled);
  const std::uint32_t crc = calculate_message_crc32(buf_.first(header_len_), buf_.subspan(header_len_));
  serialization::Output crc_field = buf_.first(4);
  serialization::write_u32_le(crc, crc_field);
  if (auto exited = iobufs_->exit_reservation(iobuf_); !exited) return make_unexpected(exited.error());
  return std::pair(lsn_, pointer_);
}

Result<std::pair<Lsn, DiskPtr>> Reservation::complete() && { return flush(true); }

Result<std::pair<Lsn, DiskPtr>> Reservation::abort() && {
  if (pointer_.is_blob() && !is_blob_rewrite_) {
    VASK_TRACE(kTarget, "removing blob for aborted reservation at lsn {}", pointer_.debug());
    blob_io::remove_blob(pointer_.blob_lsn, *iobufs_->config());
  }
  return flush(false);
}

Result<std::pair<Lsn, DiskPtr>> Reservation::mark_writebatch(Lsn higher_lsn) && {
  VASK_TRACE(kTarget, "writing batch required stable lsn {} into BatchManifest at lid {} peg_lsn {}", higher_lsn,
             pointer_.offset, lsn_);
  if (higher_lsn == lsn_) return std::move(*this).abort();
  buf_[4] = static_cast<std::uint8_t>(MessageKind::BatchManifest);
  if (buf_.size() - header_len_ != 8) fatal("assertion failed: batch manifest body is not 8 bytes");
  serialization::Output body = buf_.subspan(header_len_);
  serialization::write_i64_le(higher_lsn, body);
  // Recorded while the slot is still open, so the entry is in place before the buffer can be
  // written.
  iobufs_->record_batch(lsn_, higher_lsn);
  return std::move(*this).complete();
}

}  // namespace vask::pagecache
