// `Reservation`: one message slot claimed in an I/O buffer, already holding the message header and body.
// It is released exactly once: `complete` keeps the message, `abort` turns it into a Canceled message
// (and removes a blob it wrote), `mark_writebatch` closes a batch manifest, and dropping an open
// reservation cancels it. A buffer is written only after every reservation in it is released, so an
// open reservation holds back stability of every later lsn; the thread that holds it never waits for
// that stability itself (see held_slots). A reservation must not outlive its log and is released on the
// thread that made it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "vask/error.hpp"
#include "vask/pagecache/disk_pointer.hpp"
#include "vask/pagecache/iobuf.hpp"

namespace vask::pagecache {

class Reservation {
 public:
  Reservation(IoBufs& iobufs, IoBufRef iobuf, std::span<std::uint8_t> buf, DiskPtr pointer, Lsn lsn,
              std::size_t header_len, bool is_blob_rewrite);
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  // An open reservation is cancelled; a failure to do so becomes the database's global error.
  ~Reservation();

  // Keeps the message. Returns its lsn and where it lies.
  Result<std::pair<Lsn, DiskPtr>> complete() &&;
  // Cancels the message; a blob this reservation wrote is removed (a re-pointed one is left alone).
  Result<std::pair<Lsn, DiskPtr>> abort() &&;
  // Closes a batch manifest with the highest lsn the batch reserved; a batch that reserved nothing after
  // its manifest is cancelled instead.
  Result<std::pair<Lsn, DiskPtr>> mark_writebatch(Lsn higher_lsn) &&;

  Lsn lsn() const { return lsn_; }
  DiskPtr pointer() const { return pointer_; }
  // The slot's length in the log: header and body.
  std::size_t log_size() const { return buf_.size(); }
  const IoBufRef& iobuf() const { return iobuf_; }

 private:
  Result<std::pair<Lsn, DiskPtr>> flush(bool valid);

  IoBufs* iobufs_;
  IoBufRef iobuf_;
  std::span<std::uint8_t> buf_;
  DiskPtr pointer_;
  Lsn lsn_;
  std::size_t header_len_;
  bool flushed_ = false;
  bool is_blob_rewrite_;
};

}  // namespace vask::pagecache
