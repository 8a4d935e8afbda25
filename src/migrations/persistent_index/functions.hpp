// The value index of persistent keyspaces ("__kv__" of the index database): the one builder of its entry
// keys, shared by the index processors and the start-up migration so that an entry written by either is
// found by the other, and the migration that rebuilds the index once per keyspace.
//
// Entry key: 0x01, the field name's hash (4 bytes big-endian), the value's JSON kind (0 null, 1 boolean,
// 2 number, 3 string, 4 array, 5 object), the length L of its compact JSON text (4 bytes big-endian), the
// text (object members in byte order of their names; L 0 and no text when it cannot be written), then
// the record key (16 bytes big-endian). The value is empty.
// Pure functions but migrate_all, which the start-up sequence calls alone (blocking).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::root_persistent {
class RootPersistent;
}

namespace kestrova::migrations::persistent_index {

std::vector<std::uint8_t> framed_kv_prefix(std::uint32_t hash, const nlohmann::json& value);

// Calls each(entry key) for every top-level member of `value`, in byte order of the member names; a value
// that is not an object has none.
template <typename Each>
void for_each_kv_entry(const nlohmann::json& value, Key key, Each&& each);

// For every keyspace whose index database lacks the current format marker: empties "__kv__", rebuilds
// it from the keyspace's records and sets the marker. Records whose value is not a JSON object (JSON or
// not) give no entries. The number of keyspaces migrated, or "Internal system error" (engine failures,
// logged) or "Value parsing error" (a record that cannot be decoded).
Result<std::size_t> migrate_all(const root_persistent::RootPersistent& root);

// ---- Implementation ----

void append_key(std::vector<std::uint8_t>& bytes, Key key);
std::uint32_t field_hash(const std::string& name);

template <typename Each>
void for_each_kv_entry(const nlohmann::json& value, Key key, Each&& each) {
  if (!value.is_object()) return;
  for (const auto& [name, member] : value.items()) {
    std::vector<std::uint8_t> entry = framed_kv_prefix(field_hash(name), member);
    append_key(entry, key);
    each(std::move(entry));
  }
}

}  // namespace kestrova::migrations::persistent_index
