// The value index of persistent keyspaces ("__kv__" of the index database): the one builder of its entry
// keys, shared by the index processors, the start-up migration and the value search, so that an entry
// written by one is found by the others.
//
// Entry key: 0x01, the field name's hash (4 bytes big-endian), the value's JSON kind (0 null, 1 boolean,
// 2 number, 3 string, 4 array, 5 object), the length L of its compact JSON text (4 bytes big-endian), the
// text (object members in byte order of their names; L 0 and no text when it cannot be written), then
// the record key (16 bytes big-endian). The value is empty. Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_item/structure.hpp"

namespace kestrova::root_persistent::layout {

// Everything of an entry key but the record key: the entries of one field holding one value.
std::vector<std::uint8_t> framed_kv_prefix(std::uint32_t hash, const nlohmann::json& value);

void append_key(std::vector<std::uint8_t>& bytes, Key key);
std::uint32_t field_hash(std::string_view name);

// The field-name hash an entry key begins with; none for bytes too short to be an entry key.
std::optional<std::uint32_t> kv_entry_field_hash(std::span<const std::uint8_t> entry);

// Calls each(entry key) for every top-level member of `value` whose name hash `only_hash` allows (every
// member when it is none), in byte order of the member names, but the record's timestamp fields
// (`timestamps`), which the timestamp index holds instead; a value that is not an object has none.
template <typename Each>
void for_each_kv_entry(const nlohmann::json& value, Key key, const std::optional<root_item::TimestampMap>& timestamps,
                       Each&& each, std::optional<std::uint32_t> only_hash = std::nullopt) {
  if (!value.is_object()) return;
  for (const auto& [name, member] : value.items()) {
    if (timestamps && timestamps->contains(name)) continue;
    const std::uint32_t hash = field_hash(name);
    if (only_hash && hash != *only_hash) continue;
    std::vector<std::uint8_t> entry = framed_kv_prefix(hash, member);
    append_key(entry, key);
    each(std::move(entry));
  }
}

}  // namespace kestrova::root_persistent::layout
