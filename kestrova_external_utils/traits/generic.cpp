#include "kestrova_external_utils/traits/generic.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "kestrova_external_utils/json/parse.hpp"

namespace kestrova::traits {

json::Result<nlohmann::json> convert_string_to_json_value(std::string_view text) {
  return json::parse(text, {json::DuplicateKeys::KeepLast});
}

std::vector<Key> find_duplicates(const std::vector<Key>& keys) {
  std::unordered_map<Key, std::size_t, KeyHash> counts;
  counts.reserve(keys.size());
  for (const Key key : keys) ++counts[key];
  std::vector<Key> out;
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
