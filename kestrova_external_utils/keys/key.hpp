// The shared key type: records live under unsigned 128-bit keys, which travel as decimal text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

using Key = unsigned __int128;

// Decimal text of a key, without sign or leading zeros ("0" for zero).
std::string key_to_string(Key key);

// Parses the decimal text of a key: one or more ASCII digits and nothing else, fitting in 128 bits.
std::optional<Key> key_from_string(std::string_view text);

}  // namespace kestrova
