// Small shared helpers on texts and key lists: reading a text as one JSON value, the JSON comparisons and
// reshaping record updates rely on, and the set operations with which the search planner combines the
// key lists of several criteria. Pure functions; callable from any thread.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/error.hpp"
#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::traits {

// The whole text as one JSON value: white space may surround it, nothing else may follow it; nesting is
// limited to 127 levels; object members are held in key order and a repeated key keeps its last value.
json::Result<nlohmann::json> convert_string_to_json_value(std::string_view text);
template <std::same_as<std::string> S>
json::Result<nlohmann::json> convert_string_to_json_value(const S& text) {
  return convert_string_to_json_value(std::string_view(text));
}

// JSON equality in which numbers of different kinds differ: 1 and 1.0 are not the same value, while an
// unsigned and a signed integer holding the same non-negative number are. Arrays compare element by
// element, objects member by member.
bool same_json(const nlohmann::json& a, const nlohmann::json& b);

// Moves the members of an object under "timestamps" to the top level of a record update (replacing
// members of the same names); anything else under that name is dropped. `update` must be an object.
void flatten_update_timestamps(nlohmann::json& update);

// Every key that occurs two or more times, once each, in unspecified order.
std::vector<Key> find_duplicates(const std::vector<Key>& keys);

// The keys common to two ascending lists, ascending; repeats match in pairs. Lists that are not ascending
// give an incomplete intersection, never an error.
std::vector<Key> intersect_sorted(const std::vector<Key>& a, const std::vector<Key>& b);

}  // namespace kestrova::traits
