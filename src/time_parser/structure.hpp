// The value that timestamp parsing yields: a calendar date (year and day of the year) and a time of day,
// without an offset; every user takes it as UTC and reduces it to Unix nanoseconds. Plain data, freely
// copied between threads.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrova::time_parser {

struct PrimitiveDateTime {
  std::int32_t year = 1970;
  std::uint16_t ordinal = 1;  // day of the year, 1 = 1 January
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;

  // Nanoseconds since 1970-01-01T00:00:00 UTC, or nothing when the instant lies outside what a signed
  // 64-bit count can hold (before 1677-09-21T00:12:43.145224192 or after 2262-04-11T23:47:16.854775807).
  std::optional<std::int64_t> unix_nanos() const;

  bool operator==(const PrimitiveDateTime&) const = default;
};

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before it). Month 1-12, day 1-31.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace kestrova::time_parser
