/*
 * Checks proposed store and keyspace names in two steps, the shared identifier rule first and then
 * the rule that keeps directory names from colliding, and returns the first failure as an error.
 */
#include "src/raw_operations/root_ops/names.hpp"

#include <algorithm>
#include <string>

#include "kestrova_external_utils/functions/identifier.hpp"
#include "src/root_persistent/layout.hpp"

namespace kestrova::raw_operations::root_ops {

using root_persistent::layout::kIndexDirectorySuffix;
using root_persistent::layout::kSystemDirectories;

// Only a whole, exact match with a system directory name is refused; a longer name that merely
// contains one passes.
Result<void> validate_store_name(std::string_view store) {
  if (auto valid = functions::validate_identifier(store, "store", functions::kMaxIdentifierBytes); !valid) return valid;
  if (std::ranges::find(kSystemDirectories, store) != std::end(kSystemDirectories)) {
    return std::unexpected(CustomError::invalid_identifier("store", "system directory names are not allowed"));
  }
  return {};
}

Result<void> validate_keyspace_name(std::string_view keyspace, std::size_t max_bytes) {
  if (auto valid = functions::validate_identifier(keyspace, "keyspace", max_bytes); !valid) {
    return valid;
  }
  // With the suffix "__index__", a keyspace "orders__index__" would use the same directory as the
  // indexes of a keyspace "orders".
  if (keyspace.ends_with(kIndexDirectorySuffix)) {
    return std::unexpected(
        CustomError::invalid_identifier("keyspace", std::string("the ") + std::string(kIndexDirectorySuffix) +
                                                        " suffix is not allowed"));
  }
  return {};
}

}  // namespace kestrova::raw_operations::root_ops
