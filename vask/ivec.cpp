/*
 * Copies bytes into one of two forms chosen by length and cuts windows out of them. Up to 22 bytes
 * go into the value itself; longer strings get a block whose count starts at one, held by the new
 * handle. Allocation failure, count overflow and a window outside the string go to `fatal`, not
 * back to the caller as errors.
 */
#include "vask/ivec.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "vask/fatal.hpp"

namespace vask {

IVec::Block* IVec::Block::make(std::span<const std::uint8_t> source) {
  // Rounds up with the count included: 23 bytes after an 8-byte count take (8 + 23 + 7) / 8 * 8 =
  // 32.
  const std::size_t size = (sizeof(Block) + source.size() + 7) / 8 * 8;
  void* memory = ::operator new(size, std::align_val_t{8}, std::nothrow);
  if (memory == nullptr) fatal("failed to allocate Arc");
  auto* block = new (memory) Block{1};
  if (!source.empty()) std::memcpy(block->bytes(), source.data(), source.size());
  return block;
}

void IVec::Block::overflowed() { fatal("Arc reference count overflow"); }

void IVec::Block::free() {
  this->~Block();
  ::operator delete(this, std::align_val_t{8});
}

IVec::IVec(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kInlineCapacity) {
    repr_.in.len = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), repr_.in.bytes.begin());
    return;
  }
  repr_.shared = Shared{Kind::Shared, Block::make(bytes), 0, bytes.size()};
}

IVec::IVec(std::string_view text)
    : IVec(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

IVec IVec::subslice(std::size_t offset, std::size_t length) const {
  // Testing the offset first keeps `size() - offset` from wrapping, and no sum is formed that
  // could overflow.
  if (offset > size() || length > size() - offset) fatal("IVec sub-slice outside its string");
  if (kind() == Kind::Inline) return IVec(bytes().subspan(offset, length));
  // The copy takes its own count, so the window outlives this string. Offsets add up because this
  // string may itself be a window: 5 within a window at 10 starts at 15.
  IVec window(*this);
  window.repr_.shared.kind = Kind::SubSlice;
  window.repr_.shared.offset += offset;
  window.repr_.shared.length = length;
  return window;
}

bool operator==(const IVec& a, const IVec& b) { return compare_bytes(a.bytes(), b.bytes()) == 0; }

std::strong_ordering operator<=>(const IVec& a, const IVec& b) { return compare_bytes(a.bytes(), b.bytes()); }

std::string IVec::debug() const { return bytes_debug(bytes()); }

std::string bytes_debug(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

std::size_t IVecHash::operator()(std::span<const std::uint8_t> bytes) const {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vask
