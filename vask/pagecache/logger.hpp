// `Log`, one database's log handle. Writers reserve a message slot (`reserve`), which serialises the item
// into the current I/O buffer (or into a blob file when it is large, the log then holding the blob's lsn)
// and returns a `Reservation` to complete or abort. `read` returns one stored fragment once it is durable;
// `rewrite_blob_pointer` re-logs an existing blob without copying it; `flush` makes everything reserved so
// far durable. Any thread may use a Log; reservations must not outlive it. Dropping the Log flushes and
// syncs the log file (a temporary database skips the sync).
//
// `reserve` is generic over the item type: an item is encoded with `serialization::Codec<T>` (size and
// write), so any type with a codec (tree nodes, links, the catalog, the counter, batch manifests, the
// empty item of a Free) plugs in.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "vask/ebr.hpp"
#include "vask/error.hpp"
#include "vask/pagecache/blob_io.hpp"
#include "vask/pagecache/compression.hpp"
#include "vask/pagecache/header.hpp"
#include "vask/pagecache/iobuf.hpp"
#include "vask/pagecache/message_reader.hpp"
#include "vask/pagecache/reservation.hpp"
#include "vask/serialization.hpp"

namespace vask::pagecache {

// The body of a batch manifest: the highest lsn of the batch, 8 bytes little-endian (0 while open).
struct BatchManifest {
  Lsn lsn = 0;
};

// The empty item of a Free message.
struct EmptyItem {};

}  // namespace vask::pagecache

namespace vask::serialization {

template <>
struct Codec<pagecache::BatchManifest> {
  static std::uint64_t size(const pagecache::BatchManifest&) { return 8; }
  static void write(const pagecache::BatchManifest& value, Output& out) { write_i64_le(value.lsn, out); }
  static Result<pagecache::BatchManifest> read(Input& in) {
    auto lsn = read_i64_le(in);
    if (!lsn) return make_unexpected(lsn.error());
    return pagecache::BatchManifest{*lsn};
  }
};

template <>
struct Codec<pagecache::EmptyItem> {
  static std::uint64_t size(const pagecache::EmptyItem&) { return 0; }
  static void write(const pagecache::EmptyItem&, Output&) {}
  static Result<pagecache::EmptyItem> read(Input&) { return pagecache::EmptyItem{}; }
};

}  // namespace vask::serialization

namespace vask::pagecache {

class Log {
 public:
  // Starts the I/O buffers where the snapshot says the log continues.
  static Result<Log> start(RunningConfig config, const Snapshot& snapshot);
  Log(Log&&) noexcept = default;
  Log& operator=(Log&&) = delete;
  ~Log();

  // Reserves a message for `item` of page `pid`. With compression on (and for anything but a batch
  // manifest) the item is serialised and compressed first.
  template <typename T>
  Result<Reservation> reserve(LogKind kind, PageId pid, const T& item, const ebr::Guard& guard) {
    if (config()->use_compression && pid != BATCH_MANIFEST_PAGE_ID) {
      const IVec compressed = compress(serialization::serialize(item), config()->compression_factor);
      return reserve_item(kind, pid, compressed, guard);
    }
    return reserve_item(kind, pid, item, guard);
  }

  // Opens a batch: seals the current buffer, reserves a manifest and seals its buffer, so the batch's
  // writes go to later buffers. Close it with Reservation::mark_writebatch(max_reserved_lsn()).
  Result<Reservation> begin_batch(const ebr::Guard& guard);

  // Logs the existing blob `pointer` again as page `pid`'s fragment, without copying the blob.
  Result<Reservation> rewrite_blob_pointer(PageId pid, Lsn pointer, const ebr::Guard& guard);

  // The fragment of page `pid` logged at `lsn`, once the log is durable there. A missing blob file is
  // the NotFound Io error. `log_size`, the bytes the fragment's slot takes (0 when unknown), lets an
  // inline fragment be read in one call.
  Result<LogRead> read(PageId pid, Lsn lsn, DiskPtr pointer, std::uint64_t log_size = 0);

  Result<std::size_t> flush() { return iobufs_->flush(); }
  Result<std::size_t> roll_iobuf() { return iobufs_->roll_iobuf(); }
  Lsn max_reserved_lsn() const { return iobufs_->max_reserved_lsn(); }
  Lsn stable_lsn() const { return iobufs_->stable_lsn(); }

  const RunningConfig& config() const { return iobufs_->config(); }
  IoBufs& iobufs() const { return *iobufs_; }
  const std::shared_ptr<IoBufs>& shared_iobufs() const { return iobufs_; }

 private:
  // Writes the item's encoding into a span (the message body) or into a blob file.
  struct ItemWriter {
    std::uint64_t size;
    const void* item;
    void (*write_body)(const void* item, serialization::Output& out);
    Result<void> (*write_blob)(const void* item, const Inner& config, MessageKind kind, Lsn blob);
  };

  explicit Log(std::shared_ptr<IoBufs> iobufs) : iobufs_(std::move(iobufs)) {}

  template <typename T>
  Result<Reservation> reserve_item(LogKind kind, PageId pid, const T& item, const ebr::Guard& guard) {
    const ItemWriter writer{
        serialization::Codec<T>::size(item), &item,
        [](const void* value, serialization::Output& out) {
          serialization::Codec<T>::write(*static_cast<const T*>(value), out);
        },
        [](const void* value, const Inner& config, MessageKind message_kind, Lsn blob) {
          return blob_io::write_blob(config, message_kind, blob, serialization::serialize(*static_cast<const T*>(value)));
        }};
    return reserve_slot(kind, pid, writer, std::nullopt, guard);
  }

  // The reservation path shared by every item: claims a slot, writes header and body (or the blob).
  // With `rewrite` the body is that blob lsn, written inline, and the slot points at the existing blob.
  Result<Reservation> reserve_slot(LogKind kind, PageId pid, const ItemWriter& writer, std::optional<Lsn> rewrite,
                                   const ebr::Guard& guard);

  std::shared_ptr<IoBufs> iobufs_;
};

}  // namespace vask::pagecache
