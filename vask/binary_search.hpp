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

// Asks the memory system for `count` consecutive strings from `first` at once.
inline void prefetch_strings(const IVec* first, std::size_t count) {
  if (count == 0) return;
  for (std::size_t i = 0; i < count; i += 2) __builtin_prefetch(first + i);
  __builtin_prefetch(first + count - 1);
}

// Inline: every step of a tree walk runs it. A node is rarely in the processor's cache, and each probe of
// a plain bisection waits for its own cache line: a leaf's few lines are requested all at once, and an
// index node's search requests both possible next probes while it compares.
inline Position search(const std::vector<IVec>& keys, std::span<const std::uint8_t> key) {
  constexpr std::size_t kWhole = 24;
  const IVec* const base = keys.data();
  std::size_t low = 0;
  std::size_t high = keys.size();
  if (high <= kWhole) prefetch_strings(base, high);
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (high - low > kWhole) {
      __builtin_prefetch(base + low + (mid - low) / 2);
      __builtin_prefetch(base + mid + 1 + (high - mid - 1) / 2);
    }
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

// The position of the greatest key not above `key`; none when the keys are empty or all above it.
std::optional<std::size_t> binary_search_lub(std::span<const std::uint8_t> key, const std::vector<IVec>& keys);

}  // namespace vask::binary_search
