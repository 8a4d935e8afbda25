// ReceiveBuffer: the bytes a connection has received and not yet answered. It starts small, grows while
// a request needs more room (each read still takes at most `max_read` bytes), and returns to its small
// size whenever everything received has been answered, so an idle connection holds little memory however
// large its last request was. One buffer serves one connection; it is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace kestrova::main_server::connection {

class ReceiveBuffer {
 public:
  ReceiveBuffer(std::size_t idle_capacity, std::size_t max_read);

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
  const std::size_t max_read_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t begin_ = 0;  // first pending byte
  std::size_t end_ = 0;    // end of the received bytes
};

}  // namespace kestrova::main_server::connection
