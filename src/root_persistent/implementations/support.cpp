/*
 * Turns engine errors into logged error kinds and supplies key comparison and cursor-based
 * resumption for walking trees.
 */
#include "src/root_persistent/implementations/support.hpp"

#include <algorithm>

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::root_persistent::implementations {

CustomError engine_failure(std::string_view target, const vask::Error& error, ErrorKind kind) {
  LOG_ERROR(target, "{}", error.display());
  return CustomError(kind);
}

std::strong_ordering compare_keys(const vask::IVec& left, const vask::IVec& right) {
  // A key that is a prefix of another sorts first: {1} comes before {1, 0}.
  return std::lexicographical_compare_three_way(left.bytes().begin(), left.bytes().end(), right.bytes().begin(),
                                                right.bytes().end());
}

vask::Iter entries_after(const vask::Tree& tree, const std::optional<vask::IVec>& cursor) {
  if (!cursor) return tree.iter();
  // Excluding the cursor keeps the last key walked from being visited again by the next stretch.
  return tree.range(vask::Bound::excluded(*cursor), vask::Bound::unbounded());
}

}  // namespace kestrova::root_persistent::implementations
