/*
 * Checks and repairs UTF-8 and parses whole strings as decimal integers. Both UTF-8 functions
 * advance by valid_sequence_length and differ only at a bad byte, where one gives up and the other
 * substitutes. parse_i64 strips the sign and leaves digits and 64-bit overflow to parse_u64.
 */
#include "vask/text.hpp"

#include <limits>

namespace vask::text {
namespace {

// Length of the valid UTF-8 sequence at the front of `bytes`, or 0 when it is not valid.
std::size_t valid_sequence_length(std::string_view bytes) {
  // The view must not be empty; both callers loop only while bytes remain.
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, so the overlong test below needs no case for
  // length 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    code = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    code = b0 & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = valid_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = valid_sequence_length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte keeps a valid sequence that starts right after it; a cut-off E2 82
      // yields two replacement characters.
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently: after 1844674407370955161 a
    // digit 5 still fits and a 6 does not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // parse_u64 accepts a plus of its own, so without this test "-+5" would parse as -5.
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto magnitude = parse_u64(text);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further, to a magnitude of 2^63, which is why the negation
    // below is done unsigned.
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace vask::text
