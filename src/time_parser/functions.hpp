// Timestamp parsing: turns an instant written in one of the timestamp table's layouts into a date and time
// (always UTC) and into signed 64-bit Unix nanoseconds. Every failure is TimestampParsingError; failures of
// the parse itself are logged at ERROR first. Stateless apart from the shared read-only table: callable
// from any task or thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "src/time_parser/structure.hpp"

namespace kestrova::time_parser::functions {

// Parses `text` with `format`, a format description of the timestamp table (the ISO week forms
// "[year]-W[week]" and "[year]-W[week]-[weekday]" included). The whole text must be consumed.
Result<PrimitiveDateTime> parse_timestamps(std::string_view text, std::string_view format);

// Recognises the layout of `text` (first matching table row) and converts it to Unix nanoseconds with that
// row's format: nothing when no row recognises the text, else the parse result (a recognised text that
// does not parse, or whose instant has no signed 64-bit nanosecond count, fails).
std::optional<Result<std::int64_t>> recognise_and_convert(std::string_view text);

// Recognises the layout of `text` (first matching table row), parses it with that row's format and
// converts the result to Unix nanoseconds. A text that no row matches, or whose instant has no signed
// 64-bit nanosecond count, fails too. Record writers use this same sequence for their timestamp fields.
Result<std::int64_t> get_regular_timestamp(std::string_view text);

// The two bounds of a range criterion, from the elements of its JSON array: non-string elements and
// strings that no row recognises are passed over; a recognised string that does not parse fails at once.
// Exactly two instants, the first strictly smaller than the second, must remain.
Result<std::vector<std::int64_t>> get_range_timestamps(std::span<const nlohmann::json> values);

}  // namespace kestrova::time_parser::functions
