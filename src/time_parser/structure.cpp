/*
 * Reduces a date and time of day to nanoseconds since the Unix epoch, through a day count that
 * also works before 1970.
 */
#include "src/time_parser/structure.hpp"

#include <limits>

namespace kestrova::time_parser {

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Counts in 400-year eras starting on 1 March, so the leap day is the last day of its "year".
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, which leaves year_of_era
  // at 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::optional<std::int64_t> PrimitiveDateTime::unix_nanos() const {
  // 128-bit arithmetic lets the range test below see the true product, not a wrapped one.
  constexpr __int128 kNanosPerSecond = 1'000'000'000;
  const __int128 days = days_from_civil(year, 1, 1) + ordinal - 1;
  const __int128 seconds = days * 86'400 + hour * 3'600 + minute * 60 + second;
  const __int128 nanos = seconds * kNanosPerSecond + nanosecond;
  if (nanos < std::numeric_limits<std::int64_t>::min() || nanos > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(nanos);
}

}  // namespace kestrova::time_parser
