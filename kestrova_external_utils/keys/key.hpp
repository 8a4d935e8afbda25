// The shared key type: records live under unsigned 128-bit keys, which travel as decimal text. An ordered
// key carries the number of the volume that holds its record in bits 32..63.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

using Key = unsigned __int128;

// Decimal text of a key, without sign or leading zeros ("0" for zero).
std::string key_to_string(Key key);

// Parses the decimal text of a key: one or more ASCII digits and nothing else, fitting in 128 bits.
std::optional<Key> key_from_string(std::string_view text);

// Unsigned decimal parsing as clients' key and volume texts are read: one optional leading '+', then
// ASCII digits only. A failure is the standard parser's message: "cannot parse integer from empty
// string", "invalid digit found in string" or "number too large to fit in target type".
std::expected<Key, std::string_view> parse_decimal_key(std::string_view text);
std::expected<std::uint32_t, std::string_view> parse_decimal_u32(std::string_view text);

// The volume that holds the record of `key`: bits 32..63 of the key.
constexpr std::uint32_t key_volume(Key key) { return static_cast<std::uint32_t>(key >> 32); }

// Mixes both halves: the low half of an ordered key alone repeats across milliseconds.
struct KeyHash {
  std::size_t operator()(Key key) const noexcept {
    const auto low = static_cast<std::uint64_t>(key);
    const auto high = static_cast<std::uint64_t>(key >> 64);
    return std::hash<std::uint64_t>{}(low ^ (high * 0x9E3779B97F4A7C15ULL));
  }
};

}  // namespace kestrova
