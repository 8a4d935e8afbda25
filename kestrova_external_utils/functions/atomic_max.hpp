// raise_to: an atomic maximum for counters and watermarks that only ever grow. Several threads may raise
// one value at the same time; it never moves backwards.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrova::functions {

// Raises `value` to `candidate` unless it already holds as much or more.
inline void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t candidate) {
  std::uint64_t seen = value.load();
  while (seen < candidate && !value.compare_exchange_weak(seen, candidate)) {
  }
}

}  // namespace kestrova::functions
