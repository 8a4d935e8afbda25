/*
 * Helpers for JSON values and key lists. The JSON part parses text, compares values with stricter
 * number rules than the library's own equality, and reshapes updates in place. The list part
 * counts keys by hash to find repeats, or walks two sorted lists in step to intersect them.
 */
#include "kestrova_external_utils/traits/generic.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "kestrova_external_utils/json/parse.hpp"

namespace kestrova::traits {

json::Result<nlohmann::json> convert_string_to_json_value(std::string_view text) {
  return json::parse(text, {json::DuplicateKeys::KeepLast});
}

bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // is_number_integer is also true for unsigned values, so both have to be excluded explicitly.
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned()) {
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    // One signed, one unsigned: equal only as the same non-negative number.
    const auto& signed_one = a.is_number_unsigned() ? b : a;
    const auto& unsigned_one = a.is_number_unsigned() ? a : b;
    // The sign is tested before the cast, since -1 would otherwise equal 18446744073709551615.
    return signed_one.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(signed_one.get<std::int64_t>()) == unsigned_one.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects iterate in key order, so equal objects meet the same key at each step.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
    }
    return true;
  }
  // Numbers and containers were handled above, so the library's equality cannot treat 1 and 1.0 as
  // the same here.
  return a == b;
}

void flatten_update_timestamps(nlohmann::json& update) {
  auto found = update.find("timestamps");
  if (found == update.end()) return;
  // Moved out before the erase, which destroys the member. Erasing before the merge also lets an
  // inner field named "timestamps" survive at the top level.
  nlohmann::json fields = std::move(*found);
  update.erase(found);
  if (!fields.is_object()) return;
  for (auto& [name, field] : fields.items()) update[name] = std::move(field);
}

std::vector<Key> find_duplicates(const std::vector<Key>& keys) {
  std::unordered_map<Key, std::size_t, KeyHash> counts;
  counts.reserve(keys.size());
  for (const Key key : keys) ++counts[key];
  std::vector<Key> out;
  // Only a starting capacity; the list grows if more keys repeat.
  out.reserve(keys.size() / 5);
  for (const auto& [key, count] : counts) {
    if (count >= 2) out.push_back(key);
  }
  return out;
}

std::vector<Key> intersect_sorted(const std::vector<Key>& a, const std::vector<Key>& b) {
  std::vector<Key> out;
  out.reserve(std::min(a.size(), b.size()));
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      out.push_back(a[i]);
      // Advancing both sides pairs repeats: 1,1,2 with 1,1,1 gives 1,1.
      ++i, ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

}  // namespace kestrova::traits
