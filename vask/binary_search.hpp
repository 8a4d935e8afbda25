// Bisection over the ascending stored keys of a tree node. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vask/ivec.hpp"

namespace vask::binary_search {

struct Position {
  // The key's position when found, else the position that keeps the keys ascending after an insert.
  std::size_t index = 0;
  bool found = false;
};

Position search(const std::vector<IVec>& keys, std::span<const std::uint8_t> key);

// The position of the greatest key not above `key`; none when the keys are empty or all above it.
std::optional<std::size_t> binary_search_lub(std::span<const std::uint8_t> key, const std::vector<IVec>& keys);

}  // namespace vask::binary_search
