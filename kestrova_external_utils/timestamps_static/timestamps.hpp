// The timestamp table: eighteen (pattern, format description) rows that recognise the layout of an instant
// written as text, and the four format descriptions that denote a bare time of day. The first row whose
// pattern matches the whole text decides how the text is parsed (the parser lives in time_parser).
// The table is built once on first use and is read-only afterwards: callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

struct pcre2_real_code_8;

namespace kestrova::timestamps_static {

inline constexpr std::size_t kTimestampRowCount = 18;

// A compiled pattern with Unicode "\d" and "\w" and a "$" that matches only at the very end of the text.
class TimestampPattern {
 public:
  explicit TimestampPattern(std::string_view pattern);
  ~TimestampPattern();
  TimestampPattern(const TimestampPattern&) = delete;
  TimestampPattern& operator=(const TimestampPattern&) = delete;

  // True when the pattern matches `text`; text that is not valid UTF-8 never matches.
  bool matches(std::string_view text) const;

 private:
  pcre2_real_code_8* code_;
};

struct TimestampRow {
  TimestampPattern pattern;
  std::string_view format;
};

using TimestampTable = std::array<TimestampRow, kTimestampRowCount>;

// The ordered rows; built on the first call (thread-safe), never changed afterwards.
const TimestampTable& TIMESTAMPS_REG_EXP();

// Format descriptions that parse as a time of day on 1970-01-01 (compared byte for byte).
inline constexpr std::array<std::string_view, 4> TIME_ONLY_FORMATS_ARRAY{
    "[hour]:[minute]",
    "[hour]:[minute]:[second]",
    "[hour repr:12]:[minute] [period]",
    "[hour]:[minute]:[second].[subsecond]",
};

// The first row whose pattern matches `text`, or nullptr when none does.
const TimestampRow* recognise_timestamp(std::string_view text);

}  // namespace kestrova::timestamps_static
