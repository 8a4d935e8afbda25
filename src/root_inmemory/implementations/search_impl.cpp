// The pointer criteria of searches: the records that point to a named record, read from that record's
// depending keys.
#include <utility>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/keyspace_common/functions.hpp"
#include "src/root_inmemory/implementations/support.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_item/functions.hpp"

namespace kestrova::root_inmemory {

using implementations::kLogTarget;
using keyspace_common::read_pointer_criterion;
using keyspace_common::take_pointer_criteria;

// Reads the reverse relation instead of scanning `keyspace`: each named record already lists the
// keys that depend on it. The criteria add up rather than narrow each other, and a key that
// matches two of them appears twice in the result.
Result<std::vector<Key>> RootInmemory::search_by_pointers(nlohmann::json& criteria, const std::string& store,
                                                          const std::string& keyspace) const {
  if (!criteria.is_object()) return std::unexpected(CustomError(ErrorKind::InvalidRequest));
  auto pointers = take_pointer_criteria(criteria);
  if (!pointers) return std::unexpected(pointers.error());

  std::vector<Key> keys;
  for (const auto& [name, entry] : pointers->items()) {
    // An entry that is not an array is skipped and contributes no keys, whereas an array that
    // cannot be read as a reference fails the whole search.
    if (!entry.is_array()) continue;
    auto reference = read_pointer_criterion(entry);
    if (!reference) return std::unexpected(reference.error());
    auto& [pointed_keyspace, key_text] = *reference;
    auto pointed_key = parse_decimal_key(key_text);
    if (!pointed_key) {
      LOG_ERROR(kLogTarget, "{}", pointed_key.error());
      return std::unexpected(CustomError::pointing_key_parsing_error(key_text));
    }
    auto key_map = locate_key_map(store, pointed_keyspace, *pointed_key);
    // Every case returns, so the key map is present below. The errors name the pointed keyspace
    // and volume, not the searched keyspace.
    if (!key_map) {
      switch (key_map.error()) {
        case MissingLevel::Store: return std::unexpected(CustomError::store_not_found(store));
        case MissingLevel::Keyspace: return std::unexpected(CustomError::keyspace_not_found(pointed_keyspace));
        case MissingLevel::Volume:
          return std::unexpected(CustomError::volume_not_found(std::to_string(key_volume(*pointed_key))));
      }
    }
    auto depending = (*key_map)->with(*pointed_key, [&](const Record& bytes) {
      return root_item::functions::find_depending_keys(bytes.bytes(), keyspace);
    });
    // The outer optional is empty when the pointed record does not exist; the inner result fails
    // when its bytes cannot be read.
    if (!depending) return std::unexpected(CustomError::pointer_not_found(key_to_string(*pointed_key)));
    if (!*depending) return std::unexpected(depending->error());
    keys.insert(keys.end(), (*depending)->begin(), (*depending)->end());
  }
  return keys;
}

}  // namespace kestrova::root_inmemory
