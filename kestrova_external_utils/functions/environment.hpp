// The one reader of environment numbers and texts: every setting that an environment variable can
// override reads it through here, so all of them accept and refuse the same spellings.
// Functions only read the environment; callable from any thread while nobody modifies the environment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::functions {

// Why a text is not an unsigned decimal integer, in the order the digits are read: an empty text; a lone
// sign or any character that is not a digit (met before the value grew too large); a value above the
// limit (met before any later character that is not a digit).
enum class NumberParseError { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string" or "number too large to fit
// in target type": the texts that administrators see in the log for a refused number.
std::string_view describe(NumberParseError error);

// An unsigned decimal integer: an optional leading "+", then one or more ASCII digits and nothing else,
// with a value of at most `max`.
std::expected<std::uint64_t, NumberParseError> read_unsigned_decimal(std::string_view text, std::uint64_t max);
// read_unsigned_decimal without the reason: anything else (spaces, "-", empty, too large) gives nullopt.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

// The variable's text when it is set and valid UTF-8; nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The variable read by `parse_unsigned_decimal`; nullopt (use the default) when it is unset, not valid
// UTF-8 or not such a number.
std::optional<std::uint64_t> env_u64(const char* name);
std::optional<std::uint16_t> env_u16(const char* name);

}  // namespace kestrova::functions
