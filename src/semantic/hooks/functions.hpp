// Which text of a record is embedded: the configured field of the keyspace's configuration, or the whole
// value when no field is configured. Used by the write hook, the worker's staleness check and backfill.
// Texts are neither trimmed nor shortened here. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "src/value_types/index_value.hpp"

namespace kestrova::semantic::hooks {

// Absent value: none. Text form: extract_text. Parsed form with a field: field_text; without one, the
// value's compact JSON text (a JSON string keeps its quotes; null gives "null").
std::optional<std::string> extract_text_from_index_value(const std::optional<value_types::IndexValue>& value,
                                                         const std::optional<std::string>& field);

// Without a field: the text itself unless it is empty. With one: field_text of the text read as JSON;
// none when it is not JSON.
std::optional<std::string> extract_text(std::string_view text, const std::optional<std::string>& field);

// The top-level member `field` of an object (a name with dots or slashes is one member name): none when
// the value is no object, the member is missing or null; a non-empty string's content; anything else
// (booleans, numbers, arrays, objects, the empty string) as compact JSON text.
std::optional<std::string> field_text(const nlohmann::json& value, std::string_view field);

}  // namespace kestrova::semantic::hooks
