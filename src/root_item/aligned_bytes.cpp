/*
 * Allocates, copies and compares the aligned buffers, with every copy made through copy_of.
 */
#include "src/root_item/aligned_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace kestrova::root_item {

// Memory from the aligned operator new must be freed by the delete that takes the same alignment.
void AlignedBytes::Release::operator()(std::uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{kAlignment});
}

AlignedBytes::AlignedBytes(std::size_t size) : size_(size) {
  if (size == 0) return;
  data_.reset(static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{kAlignment})));
  std::memset(data_.get(), 0, size);
}

AlignedBytes AlignedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  AlignedBytes out(bytes.size());
  // An empty buffer has no allocation and a null data(), which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

AlignedBytes::AlignedBytes(const AlignedBytes& other) : AlignedBytes(copy_of(other.bytes())) {}

AlignedBytes& AlignedBytes::operator=(const AlignedBytes& other) {
  // The copy is complete before the old buffer is released, so a failed allocation leaves this
  // object unchanged.
  if (this != &other) *this = copy_of(other.bytes());
  return *this;
}

bool operator==(const AlignedBytes& a, const AlignedBytes& b) {
  return std::ranges::equal(a.bytes(), b.bytes());
}

}  // namespace kestrova::root_item
