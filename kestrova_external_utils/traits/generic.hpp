// Small shared helpers on texts and key lists: reading a text as one JSON value, and the set operations
// with which the search planner combines the key lists of several criteria. Pure functions; callable from
// any thread.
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

// Every key that occurs two or more times, once each, in unspecified order.
std::vector<Key> find_duplicates(const std::vector<Key>& keys);

// The keys common to two ascending lists, ascending; repeats match in pairs. Lists that are not ascending
// give an incomplete intersection, never an error.
std::vector<Key> intersect_sorted(const std::vector<Key>& a, const std::vector<Key>& b);

}  // namespace kestrova::traits
