// Small text helpers of the engine: UTF-8 validity and lossy conversion (invalid sequences become
// U+FFFD), and strict decimal number parsing. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vask::text {

bool is_valid_utf8(std::string_view bytes);
std::string lossy_utf8(std::string_view bytes);

// Decimal digits only, an optional leading "+"; no spaces; overflow refused.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// Decimal digits only, an optional leading "+" or "-"; no spaces; overflow refused.
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace vask::text
