#include "kestrova_external_utils/keys/key.hpp"

#include <algorithm>

namespace kestrova {

std::string key_to_string(Key key) {
  if (key == 0) return "0";
  std::string out;
  while (key != 0) {
    out += static_cast<char>('0' + static_cast<int>(key % 10));
    key /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<Key> key_from_string(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr Key kMax = ~Key{0};
  Key value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kestrova
