/*
 * Builds the message texts of JSON read errors by plain formatting. The describe functions word
 * the value that was found, and that wording goes in as the `unexpected` part of the invalid type
 * and invalid value messages. The texts hold no position: it sits in the Error beside the message
 * and is added only by to_string.
 */
#include "kestrova_external_utils/json/error.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/json/writer.hpp"

namespace kestrova::json {

std::string Error::to_string() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string describe_null() { return "null"; }
std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
// Signed and unsigned share one wording, so 5 reads "integer `5`" whichever type held it.
std::string describe_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_float(double value) {
  // Non-finite values never come out of the reader; show them plainly rather than fail.
  if (!std::isfinite(value)) return fmt::format("floating point `{}`", value);
  return fmt::format("floating point `{}`", format_f64(value));
}
std::string describe_string(std::string_view value) { return "string " + errors::debug_quoted(value); }

std::string missing_field_message(std::string_view field) { return fmt::format("missing field `{}`", field); }
std::string duplicate_field_message(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}
std::string invalid_type_message(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}
std::string invalid_value_message(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}
// read_record passes the number of elements it read and a phrase for `expected`, as in "invalid
// length 1, expected struct Flags with 3 elements".
std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

namespace {

// serde's wording of the accepted words: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_words(std::span<const std::string_view> words, std::string_view none) {
  switch (words.size()) {
    case 0:
      // The caller's phrase replaces the list, as in "unknown field `x`, expected there are no
      // fields".
      return std::string(none);
    case 1:
      return fmt::format("`{}`", words[0]);
    case 2:
      return fmt::format("`{}` or `{}`", words[0], words[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < words.size(); ++i) {
        // The separator goes before each word but the first, so none trails.
        if (i != 0) out += ", ";
        out += fmt::format("`{}`", words[i]);
      }
      return out;
    }
  }
}

}  // namespace

std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> variants) {
  return fmt::format("unknown variant `{}`, expected {}", word, expected_words(variants, "there are no variants"));
}

std::string unknown_field_message(std::string_view field, std::span<const std::string_view> fields) {
  return fmt::format("unknown field `{}`, expected {}", field, expected_words(fields, "there are no fields"));
}

}  // namespace kestrova::json
