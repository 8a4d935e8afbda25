#include "src/main_server/connection/receive_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace kestrova::main_server::connection {

ReceiveBuffer::ReceiveBuffer(std::size_t idle_capacity, std::size_t max_read)
    : idle_capacity_(std::max<std::size_t>(idle_capacity, 1)),
      max_read_(std::max<std::size_t>(max_read, 1)),
      capacity_(idle_capacity_),
      data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)) {}

std::span<std::uint8_t> ReceiveBuffer::space() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (capacity_ > idle_capacity_) reallocate(idle_capacity_);
  }
  // Room for a full read, or half the buffer while it is smaller than two reads, so a long request is read
  // in large pieces and the buffer grows by doubling.
  const std::size_t wanted = std::min(max_read_, capacity_ / 2 + 1);
  if (capacity_ - end_ < wanted) {
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < wanted) reallocate(capacity_ * 2);
  }
  return {data_.get() + end_, std::min(capacity_ - end_, max_read_)};
}

void ReceiveBuffer::commit(std::size_t n) { end_ += n; }

void ReceiveBuffer::reallocate(std::size_t capacity) {
  auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::memcpy(data.get(), data_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  data_ = std::move(data);
  capacity_ = capacity;
}

}  // namespace kestrova::main_server::connection
