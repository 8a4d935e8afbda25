/*
 * Turns the exact bisection into a floor lookup: among keys 10, 20 and 30, key 25 gives index 1
 * and key 5 none.
 */
#include "vask/binary_search.hpp"

namespace vask::binary_search {

std::optional<std::size_t> binary_search_lub(std::span<const std::uint8_t> key, const std::vector<IVec>& keys) {
  const Position position = search(keys, key);
  if (position.found) return position.index;
  if (position.index == 0) return std::nullopt;
  return position.index - 1;
}

}  // namespace vask::binary_search
