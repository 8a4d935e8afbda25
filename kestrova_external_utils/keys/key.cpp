#include "kestrova_external_utils/keys/key.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace kestrova {
namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

template <typename T>
std::expected<T, std::string_view> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmpty);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(kInvalidDigit);
  constexpr T kMax = std::numeric_limits<T>::max();
  // The largest value another digit may follow, and the largest digit that may follow it: constant
  // bounds, so no digit costs a division (a 128-bit one is a library call).
  constexpr T kLastBase = kMax / 10;
  constexpr auto kLastDigit = static_cast<unsigned>(kMax % 10);
  T value = 0;
  // Each character is checked before it is accumulated, and an overflow ends the parse where it occurs.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    const auto digit = static_cast<unsigned>(c - '0');
    if (value > kLastBase || (value == kLastBase && digit > kLastDigit)) return std::unexpected(kTooLarge);
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// A text of 1 to 38 decimal digits (no sign), read eight digits at a time: below 10^38 it cannot leave
// the 128-bit range, so nothing is checked but the digits. Anything else is left to parse_unsigned,
// which also gives every error.
std::optional<Key> short_key_digits(std::string_view text) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  if (text.empty() || text.size() > 38) return std::nullopt;
  Key value = 0;
  std::size_t i = 0;
  for (; text.size() - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // Every byte is '0' to '9': its high half is 3, and adding 6 keeps it 3.
    if (((word & 0xF0F0F0F0F0F0F0F0) | (((word + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) !=
        0x3333333333333333) {
      return std::nullopt;
    }
    // Pairs, then quadruples, then all eight digits, the first digit the most significant.
    word -= 0x3030303030303030;
    word = word * 10 + (word >> 8);
    word = (((word & 0x000000FF000000FF) * 0x000F424000000064) +
            (((word >> 16) & 0x000000FF000000FF) * 0x0000271000000001)) >> 32;
    value = value * 100'000'000 + static_cast<std::uint32_t>(word);
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

std::string key_to_string(Key key) {
  // The key is cut into parts of 19 digits (each fits 64 bits), lowest first, so that at most three
  // 128-bit divisions are made instead of one per digit; every part but the highest is padded with zeros.
  constexpr std::uint64_t kPart = 10'000'000'000'000'000'000ULL;
  constexpr std::size_t kPartDigits = 19;
  std::array<char, 40> digits{};
  std::size_t begin = digits.size();
  do {
    auto part = static_cast<std::uint64_t>(key % kPart);
    key /= kPart;
    const std::size_t part_end = begin;
    do {
      digits[--begin] = static_cast<char>('0' + part % 10);
      part /= 10;
    } while (part != 0);
    if (key != 0) {
      while (part_end - begin < kPartDigits) digits[--begin] = '0';
    }
  } while (key != 0);
  return std::string(digits.data() + begin, digits.size() - begin);
}

std::optional<Key> key_from_string(std::string_view text) {
  if (text.starts_with('+')) return std::nullopt;
  auto key = parse_decimal_key(text);
  if (!key) return std::nullopt;
  return *key;
}

std::expected<Key, std::string_view> parse_decimal_key(std::string_view text) {
  // Keys are mostly 37 or 38 digits long, and every request that names one reads it.
  if (auto key = short_key_digits(text)) return *key;
  return parse_unsigned<Key>(text);
}

std::expected<std::uint32_t, std::string_view> parse_decimal_u32(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text);
}

}  // namespace kestrova
