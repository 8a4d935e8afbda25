#include "src/main_server/connection/receive_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace kestrova::main_server::connection {

ReceiveBuffer::ReceiveBuffer(std::size_t idle_capacity, std::size_t busy_capacity, std::size_t max_read)
    : idle_capacity_(std::max<std::size_t>(idle_capacity, 1)),
      busy_capacity_(std::max(busy_capacity, idle_capacity_)),
      max_read_(std::max<std::size_t>(max_read, 1)),
      capacity_(idle_capacity_),
      data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)) {}

std::span<std::uint8_t> ReceiveBuffer::space() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    const bool busy = last_read_ > idle_capacity_ / 2 && capacity_ <= busy_capacity_;
    if (capacity_ > idle_capacity_ && !busy) {
      reallocate(idle_capacity_);
      offered_ = 0;  // the stream starts over at the idle size
    }
  }
  // Room for a full read, or half the buffer while it is smaller than two reads, so a long request is read
  // in large pieces and the buffer grows by doubling. When the last read filled its room, twice that room,
  // as far as the busy size allows beside the pending bytes.
  std::size_t wanted = std::min(max_read_, capacity_ / 2 + 1);
  if (offered_ != 0 && last_read_ == offered_) {
    const std::size_t pending = end_ - begin_;
    const std::size_t busy_room = busy_capacity_ > pending ? busy_capacity_ - pending : 0;
    wanted = std::max(wanted, std::min({max_read_, busy_room, 2 * offered_}));
  }
  if (capacity_ - end_ < wanted) {
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    std::size_t capacity = capacity_;
    while (capacity - end_ < wanted) capacity *= 2;
    if (capacity != capacity_) reallocate(capacity);
  }
  offered_ = std::min(capacity_ - end_, max_read_);
  return {data_.get() + end_, offered_};
}

void ReceiveBuffer::commit(std::size_t n) {
  end_ += n;
  last_read_ = n;
}

void ReceiveBuffer::reallocate(std::size_t capacity) {
  auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::memcpy(data.get(), data_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  data_ = std::move(data);
  capacity_ = capacity;
}

}  // namespace kestrova::main_server::connection
