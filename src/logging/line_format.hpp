// The log's text layout: one line per event ("2025-03-07T09:15:02.123456Z  INFO target: message") and
// the daily file name ("kestrova.log.2025-03-07"). Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::logging {

// One complete line, newline included: UTC time with microseconds, the level right-aligned in five
// characters, the target, ": " and the message, written as given.
std::string format_log_line(std::chrono::system_clock::time_point time, Level level,
                            std::string_view target, std::string_view message);

// "<base_name>.YYYY-MM-DD" for the UTC day holding `time`.
std::string daily_file_name(std::string_view base_name, std::chrono::system_clock::time_point time);

// The first instant of the UTC day after the one holding `time`.
std::chrono::system_clock::time_point next_utc_midnight(std::chrono::system_clock::time_point time);

}  // namespace kestrova::logging
