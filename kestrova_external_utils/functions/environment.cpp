/*
 * Turns environment variables into checked texts and bounded numbers. The numeric readers take
 * their text from env_text and parse it with parse_unsigned_decimal, which drops the reason that
 * read_unsigned_decimal reports and describe puts into words.
 */
#include "kestrova_external_utils/functions/environment.hpp"

#include <cstdlib>
#include <limits>

#include "kestrova_external_utils/functions/utf8.hpp"

namespace kestrova::functions {

std::string_view describe(NumberParseError error) {
  switch (error) {
    case NumberParseError::Empty: return "cannot parse integer from empty string";
    case NumberParseError::InvalidDigit: return "invalid digit found in string";
    case NumberParseError::TooLarge: break;
  }
  return "number too large to fit in target type";
}

std::expected<std::uint64_t, NumberParseError> read_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(NumberParseError::Empty);
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A lone "+" counts as a bad digit, not as an empty text.
    if (text.empty()) return std::unexpected(NumberParseError::InvalidDigit);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(NumberParseError::InvalidDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so the value cannot wrap. With max 65535 and value 6553,
    // digit 5 passes (65530 / 10 = 6553) and digit 6 fails (65529 / 10 = 6552).
    if (value > (max - digit) / 10) return std::unexpected(NumberParseError::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  const auto value = read_unsigned_decimal(text, max);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer from
  // getenv.
  std::string text(raw);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> env_u64(const char* name) {
  const auto text = env_text(name);
  if (!text) return std::nullopt;
  return parse_unsigned_decimal(*text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint16_t> env_u16(const char* name) {
  const auto text = env_text(name);
  if (!text) return std::nullopt;
  const auto value = parse_unsigned_decimal(*text, std::numeric_limits<std::uint16_t>::max());
  if (!value) return std::nullopt;
  // The limit passed above makes this narrowing lossless.
  return static_cast<std::uint16_t>(*value);
}

}  // namespace kestrova::functions
