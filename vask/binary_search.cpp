#include "vask/binary_search.hpp"

namespace vask::binary_search {

Position search(const std::vector<IVec>& keys, std::span<const std::uint8_t> key) {
  std::size_t low = 0;
  std::size_t high = keys.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    const auto order = compare_bytes(keys[mid].bytes(), key);
    if (order == 0) return Position{mid, true};
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return Position{low, false};
}

std::optional<std::size_t> binary_search_lub(std::span<const std::uint8_t> key, const std::vector<IVec>& keys) {
  const Position position = search(keys, key);
  if (position.found) return position.index;
  if (position.index == 0) return std::nullopt;
  return position.index - 1;
}

}  // namespace vask::binary_search
