/*
 * Reports a broken invariant through the log and stderr, then aborts without running destructors.
 */
#include "vask/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vask/log.hpp"

namespace vask {

void fatal(std::string_view message) {
  VASK_ERROR("vask", "{}", message);
  // The explicit length is needed because a string_view need not end in a null byte.
  std::fprintf(stderr, "vask fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace vask
