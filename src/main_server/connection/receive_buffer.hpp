// ReceiveBuffer: the bytes a connection has received and not yet answered. It starts small and grows
// while a request needs more room (each read still takes at most `max_read` bytes). A read that fills the
// room it was given means the client has more on its way (requests written back to back): the next read
// is given twice the room, up to `busy_capacity`, so such a stream is read, and answered, in fewer and
// larger pieces. Whenever everything received has been answered the buffer returns to its small size,
// unless it last read more than half that size and holds no more than `busy_capacity` (the stream is
// still busy), so an idle connection holds at most `busy_capacity` bytes however large its last request
// was. One buffer serves one connection; it is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace kestrova::main_server::connection {

class ReceiveBuffer {
 public:
  // `idle_capacity` <= `busy_capacity`.
  ReceiveBuffer(std::size_t idle_capacity, std::size_t busy_capacity, std::size_t max_read);

  // Where the next read goes: at most `max_read` bytes. Makes room first (shrinking an emptied buffer
  // back to its idle size, moving the unanswered bytes to the front, or growing), so the span is never
  // empty. Valid until the next call of any member.
  std::span<std::uint8_t> space();
  // `n` bytes were read into space().
  void commit(std::size_t n);

  // The bytes received and not yet consumed; valid until the next call of space() or consume().
  std::string_view pending() const {
    return {reinterpret_cast<const char*>(data_.get()) + begin_, end_ - begin_};
  }
  bool empty() const { return begin_ == end_; }
  // Drops the first `n` pending bytes (a request that has been answered).
  void consume(std::size_t n) { begin_ += n; }

  std::size_t capacity() const { return capacity_; }

 private:
  void reallocate(std::size_t capacity);

  const std::size_t idle_capacity_;
  const std::size_t busy_capacity_;
  const std::size_t max_read_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t begin_ = 0;  // first pending byte
  std::size_t end_ = 0;    // end of the received bytes
  std::size_t offered_ = 0;  // the room the last space() gave
  std::size_t last_read_ = 0;
};

}  // namespace kestrova::main_server::connection
