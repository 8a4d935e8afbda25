// `FastLock`: a lock that is only ever tried, never waited for: one atomic byte taken by compare-and-swap
// from 0 to 1 and released by swapping in 0. Whoever fails to take it skips the guarded work (another
// thread is doing it). Any thread may try it.
#pragma once

#include <atomic>

#include "vask/fatal.hpp"

namespace vask {

class FastLock {
 public:
  bool try_lock() {
    bool expected = false;
    return locked_.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed);
  }

  // Releasing a lock that is not held is an engine defect.
  void unlock() {
    if (!locked_.exchange(false, std::memory_order_release)) {
      fatal("assertion failed: self.mu.lock.swap(false, Release)");
    }
  }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace vask
