/*
 * Calls a condition repeatedly with pauses, then once more after the deadline so that a change
 * during the last pause still counts.
 */
#include "tests/e2e/support/polling.hpp"

#include <thread>

namespace kestrova::e2e {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace kestrova::e2e
