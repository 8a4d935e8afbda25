// The error value of the JSON reader and writer, and the fixed texts with which strict record readers
// describe a document that does not fit the record. Errors raised while reading text carry the position
// where the reader stopped; errors raised on an already-parsed value carry none.
// Plain owned data; every function here is pure and callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::json {

struct Error {
  std::string message;
  // 1-based line; 0 when the error has no position.
  std::size_t line = 0;
  // Bytes consumed so far on that line: the 1-based column of the last byte the reader consumed.
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "{message} at line {line} column {column}", or the message alone when there is no position.
  std::string to_string() const;

  bool operator==(const Error&) const = default;
};

using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

// Descriptions of the value that was found, for invalid_type_message and invalid_value_message.
std::string describe_null();
std::string describe_bool(bool value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_signed(std::int64_t value);
std::string describe_float(double value);  // as the writer writes the number
std::string describe_string(std::string_view value);  // debug-quoted
inline std::string describe_sequence() { return "sequence"; }
inline std::string describe_map() { return "map"; }

std::string missing_field_message(std::string_view field);
std::string duplicate_field_message(std::string_view field);
std::string invalid_type_message(std::string_view unexpected, std::string_view expected);
std::string invalid_value_message(std::string_view unexpected, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
// "unknown variant `w`, expected `a` or `b`" and the other list forms.
std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> variants);
// "unknown field `f`, expected one of `a`, `b`, `c`" (and the shorter list forms), for strict records.
std::string unknown_field_message(std::string_view field, std::span<const std::string_view> fields);

}  // namespace kestrova::json
