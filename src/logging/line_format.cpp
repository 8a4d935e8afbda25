/*
 * Renders log lines and daily file names from a time point. Both take their date from split_utc,
 * so the same instant gives the same UTC day in either.
 */
#include "src/logging/line_format.hpp"

#include <fmt/format.h>

namespace kestrova::logging {
namespace {

using std::chrono::system_clock;

struct UtcParts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::microseconds> time;
};

// Rounds down rather than towards zero, which keeps the time of day non-negative before 1970 too:
// one microsecond before the epoch gives the previous day and 23:59:59.999999.
UtcParts split_utc(system_clock::time_point time) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(micros);
  return {std::chrono::year_month_day{day}, std::chrono::hh_mm_ss{micros - day}};
}

}  // namespace

std::string format_log_line(system_clock::time_point time, Level level, std::string_view target,
                            std::string_view message) {
  const UtcParts parts = split_utc(time);
  std::string line = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: ", static_cast<int>(parts.date.year()),
      static_cast<unsigned>(parts.date.month()), static_cast<unsigned>(parts.date.day()),
      parts.time.hours().count(), parts.time.minutes().count(), parts.time.seconds().count(),
      parts.time.subseconds().count(), level_name(level), target);
  line.append(message);
  line.push_back('\n');
  return line;
}

std::string daily_file_name(std::string_view base_name, system_clock::time_point time) {
  const UtcParts parts = split_utc(time);
  return fmt::format("{}.{:04}-{:02}-{:02}", base_name, static_cast<int>(parts.date.year()),
                     static_cast<unsigned>(parts.date.month()), static_cast<unsigned>(parts.date.day()));
}

// The result is strictly later than `time`: 00:00:00 exactly gives the midnight 24 hours on, so a
// day runs from its own midnight up to, but not including, the next.
system_clock::time_point next_utc_midnight(system_clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time) + std::chrono::days{1};
}

}  // namespace kestrova::logging
