// The rules both keyspace classes apply to record values, search criteria and listings, written once so
// that an in-memory and a persistent keyspace read the same request the same way: JSON text in and out of
// records, lifting a value's timestamps, the enforced-schema check of a value made ready for storing, the
// pointer members of reads and searches, and volume lists. Plain functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_item/structure.hpp"
#include "src/value_types/index_value.hpp"

namespace kestrova::keyspace_common {

// The text as one JSON value (object members in ascending name order, a repeated member keeping its last
// value), and a value as compact text with object members in ascending byte order. A failure is logged at
// ERROR under `log_target` with the reader's or writer's text and gives "Value parsing error".
Result<nlohmann::json> parse_json_text(std::string_view text, std::string_view log_target);
Result<std::string> write_json_text(const nlohmann::json& value, std::string_view log_target);

// Lifts the members of an object under "timestamps" to the top level (replacing members of the same
// names) and reads the instants of those that are recognised timestamp texts, rewriting `text` compactly
// from `value`; none without such an object. "Timestamp parsing error" when none is recognised or one
// does not parse.
Result<std::optional<root_item::TimestampMap>> lift_timestamps(nlohmann::json& value, std::string& text,
                                                               std::string_view log_target);

// Whether a value made ready for storing meets an enforced schema's definition. `parsed` is the value as
// the insert shaped it, checked with the pointers and timestamps taken out of it; without it `text` is
// parsed here and checked alone, and a text that is no JSON fails (logged at ERROR under `log_target`).
bool satisfies_schema(const std::optional<nlohmann::json>& parsed, std::string_view text,
                      const nlohmann::json& definition, const std::optional<root_item::PointerMap>& pointers,
                      const std::optional<root_item::TimestampMap>& timestamps, std::string_view log_target);

// What value indexing learns of a parsed value: the value without the fields that became timestamps.
value_types::IndexValue indexed_value(nlohmann::json parsed, const root_item::TimestampMap* timestamps);

// A pointer's member in a read with pointer metadata: the pointed value `shown` (when it is an object)
// or an empty object, given "__keyspace__" and "__key__" of the pointed record.
nlohmann::json with_pointer_metadata(std::optional<nlohmann::json> shown, const std::string& keyspace, Key key);

// Takes the member "pointers" out of search criteria known to be an object: its value, or an empty object
// when there is none; "Search Criteria parsing error" when it is not an object.
Result<nlohmann::json> take_pointer_criteria(nlohmann::json& criteria);

// One entry of a search's "pointers" criterion, already known to be an array: (pointed keyspace name,
// pointed key as sent), its first two elements; further ones are ignored. "Invalid request" when it has
// fewer than two elements or either of them is not a text.
Result<std::pair<std::string, std::string>> read_pointer_criterion(const nlohmann::json& entry);

// The volume numbers that the texts name (an optional '+', then decimal digits, below 2^32), in the order
// given; other texts are skipped.
std::vector<std::uint32_t> parse_volume_list(const std::vector<std::string>& texts);

}  // namespace kestrova::keyspace_common
