// What the record, pointer and read operations of the in-memory root share: JSON text in and out of
// records (every failure logged with the underlying message and reported as "Value parsing error") and
// the depending-keys changes on a decoded record. Internal to root_inmemory. Pure functions; callable
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/keyspace_common/functions.hpp"
#include "src/root_item/structure.hpp"

namespace kestrova::root_inmemory::implementations {

inline constexpr std::string_view kLogTarget = "kestrova_bin::root_inmemory";

// JSON text in and out of records, failures logged under this root's target.
inline Result<nlohmann::json> parse_json_text(std::string_view text) {
  return keyspace_common::parse_json_text(text, kLogTarget);
}
inline Result<std::string> write_json_text(const nlohmann::json& value) {
  return keyspace_common::write_json_text(value, kLogTarget);
}

// The set of `depending_keyspace` gains (loses) the key. A set that becomes empty goes; the map itself,
// once present, stays even when empty.
void add_depending_key(root_item::RootItem& item, const std::string& depending_keyspace, Key depending_key);
void drop_depending_key(root_item::RootItem& item, const std::string& depending_keyspace, Key depending_key);

}  // namespace kestrova::root_inmemory::implementations
