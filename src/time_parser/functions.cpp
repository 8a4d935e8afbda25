/*
 * Turns timestamp texts into signed 64-bit Unix nanoseconds. A text is first matched to a known
 * row, whose format string then decides the path: ISO week formats go to their own parser, and the
 * others are split into items, read from left to right into Fields and assembled into a date, a
 * time or both. Failures inside these stages travel as plain strings and are logged once where
 * they become a CustomError. The calendar helpers work on day counts relative to 1970-01-01, and
 * the functions keep no state between calls.
 */
#include "src/time_parser/functions.hpp"

#include <array>
#include <charconv>
#include <expected>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/timestamps_static/timestamps.hpp"

namespace kestrova::time_parser::functions {
namespace {

constexpr std::string_view kLogTarget = "kestrova_bin::time_parser::functions";

// Fails without a log line; logged_parsing_error gives the same error after writing its reason to
// the log.
std::unexpected<CustomError> parsing_error() { return std::unexpected(CustomError(ErrorKind::TimestampParsingError)); }

std::unexpected<CustomError> logged_parsing_error(std::string_view description) {
  LOG_ERROR(kLogTarget, "{}", description);
  return parsing_error();
}

// ---- calendar arithmetic ------------------------------------------------------------------------------

bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// `month` must be 1 to 12, since it indexes the table unchecked; read_fields guarantees that range
// for its callers. February has 29 days in 2000 and 2024, but 28 in 1900.
unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Turns days since 1970-01-01 into a Gregorian date. The shift moves the origin to 0000-03-01:
// with years starting in March the leap day comes last and does not disturb the month arithmetic.
// For day 0 the steps give era 4, day of era 135080, year of era 369, day of year 306 and mp 10,
// which is 1970-01-01.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative counts are
  // lowered first to round down: -1 gives era -1 and day_of_era 146096, never a negative day.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the era's final
  // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months counted from March as 0. Five months from March on span 153 days, which lets one linear
  // formula stand in for a table of lengths.
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const unsigned day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Day of the year starting at 1: 1 March is 61 in 2024 and 60 in 2023.
std::uint16_t ordinal_of(std::int64_t year, unsigned month, unsigned day) {
  return static_cast<std::uint16_t>(days_from_civil(year, month, day) - days_from_civil(year, 1, 1) + 1);
}

// 0 = Monday ... 6 = Sunday; 1970-01-01 was a Thursday.
unsigned weekday_from_days(std::int64_t days) { return static_cast<unsigned>(((days + 3) % 7 + 7) % 7); }

// A year has 53 ISO weeks when it starts on a Thursday, or on a Wednesday if it is a leap year.
// 2015 (Thursday) and 2020 (leap, Wednesday) have 53; 2021 (Friday) has 52.
unsigned iso_weeks_in_year(std::int64_t year) {
  const unsigned jan1 = weekday_from_days(days_from_civil(year, 1, 1));
  return jan1 == 3 || (jan1 == 2 && is_leap_year(year)) ? 53 : 52;
}

// ---- integer reading with the usual explanations --------------------------------------------------------

template <typename Int>
std::expected<Int, std::string> read_integer(std::string_view text) {
  // The text is checked by hand before from_chars sees it, so that an empty text, a stray
  // character and an overflow each get their own message.
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  // Unsigned types refuse every minus sign, even in "-0".
  if (negative && !std::numeric_limits<Int>::is_signed) return std::unexpected("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  Int value{};
  // from_chars takes a leading '-' but not '+'.
  const std::string_view signed_text = negative ? text : digits;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // With the characters already checked, overflow is the failure to expect here: "300" read as
  // std::uint8_t is too large.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (ec != std::errc{} || end != signed_text.data() + signed_text.size()) {
    return std::unexpected("invalid digit found in string");
  }
  return value;
}

// ---- ISO week dates -------------------------------------------------------------------------------------

constexpr std::int64_t kMaxYear = 9999;

// Reads year, week and optionally weekday from the parts between dashes; the week may carry a
// leading 'W' or not. The result holds a date only, its time fields keeping their defaults.
Result<PrimitiveDateTime> parse_iso_week(std::string_view text, bool with_weekday) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  const std::size_t needed = with_weekday ? 3 : 2;
  if (parts.size() < needed) return logged_parsing_error(fmt::format("ISO week date {} has too few parts", text));

  const auto year = read_integer<std::int32_t>(parts[0]);
  if (!year) return logged_parsing_error(year.error());
  std::string_view week_text = parts[1];
  if (week_text.starts_with('W')) week_text.remove_prefix(1);
  const auto week = read_integer<std::uint8_t>(week_text);
  if (!week) return logged_parsing_error(week.error());
  // Without a weekday the date is the Monday of the week.
  unsigned weekday = 1;
  if (with_weekday) {
    const auto day = read_integer<std::uint8_t>(parts[2]);
    if (!day) return logged_parsing_error(day.error());
    if (*day < 1 || *day > 7) return parsing_error();
    weekday = *day;
  }

  // The year is bounded before the calendar helpers run, because the week check below already
  // computes with it.
  if (*year < -kMaxYear || *year > kMaxYear) {
    return logged_parsing_error(fmt::format("year {} is outside -9999..=9999", *year));
  }
  if (*week < 1 || *week > iso_weeks_in_year(*year)) {
    return logged_parsing_error(fmt::format("week {} does not exist in ISO year {}", *week, *year));
  }
  // Week 1 is the week that holds 4 January; weeks start on Monday.
  const std::int64_t jan4 = days_from_civil(*year, 1, 4);
  // Steps back from 4 January to the Monday of week 1, then forward. For 2020-W53-5, 4 January is
  // a Saturday, so week 1 starts on 2019-12-30; adding 52 * 7 days gives 2020-12-28 and 4 more
  // give 2021-01-01. The calendar year can thus differ from the ISO year, which is why it is taken
  // from `date`.
  const std::int64_t days = jan4 - weekday_from_days(jan4) + (*week - 1) * 7 + (weekday - 1);
  const CivilDate date = civil_from_days(days);
  PrimitiveDateTime result;
  result.year = static_cast<std::int32_t>(date.year);
  result.ordinal = ordinal_of(date.year, date.month, date.day);
  return result;
}

// ---- format descriptions --------------------------------------------------------------------------------

enum class Component {
  Literal,
  Year,
  MonthNumerical,
  MonthShort,
  MonthLong,
  Day,
  Hour24,
  Hour12,
  Period,
  Minute,
  Second,
  Subsecond,
  OffsetHour,
  OffsetMinute,
};

// One step of a parsed format. `literal` is a view into the format string, so items must not
// outlive that string.
struct Item {
  Component component = Component::Literal;
  std::string_view literal;   // Literal only
  unsigned min_digits = 0;    // Subsecond only
  unsigned max_digits = 0;    // Subsecond only
  bool sign_mandatory = false;  // OffsetHour only
};

// Parses the text between two brackets: the first word names the component, the rest are key:value
// modifiers, and repeated spaces are skipped. "hour repr:12" becomes Hour12; "hour" alone becomes
// Hour24.
std::expected<Item, std::string> parse_component(std::string_view inside) {
  std::vector<std::string_view> words;
  for (std::size_t start = 0; start < inside.size();) {
    const std::size_t space = inside.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? inside.size() : space;
    if (end > start) words.push_back(inside.substr(start, end - start));
    start = end + 1;
  }
  if (words.empty()) return std::unexpected("empty component in format description");
  const std::string_view name = words[0];
  std::optional<std::string_view> repr;
  std::optional<std::string_view> digits;
  std::optional<std::string_view> sign;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::size_t colon = words[i].find(':');
    const std::string_view key = words[i].substr(0, colon);
    // A modifier without a colon gets an empty value, which none of the checks below accept. If a
    // modifier is repeated, the last one counts.
    const std::string_view value = colon == std::string_view::npos ? std::string_view{} : words[i].substr(colon + 1);
    if (key == "repr" && (name == "month" || name == "hour")) {
      repr = value;
    } else if (key == "digits" && name == "subsecond") {
      digits = value;
    } else if (key == "sign" && name == "offset_hour") {
      sign = value;
    } else {
      // A modifier is accepted only on the component that uses it, so "day repr:short" is an error
      // and not silently ignored.
      return std::unexpected(fmt::format("invalid modifier `{}` for component `{}`", words[i], name));
    }
  }
  auto simple = [](Component component) {
    Item item;
    item.component = component;
    return item;
  };
  if (name == "year") return simple(Component::Year);
  if (name == "day") return simple(Component::Day);
  if (name == "minute") return simple(Component::Minute);
  if (name == "second") return simple(Component::Second);
  if (name == "period") return simple(Component::Period);
  if (name == "offset_minute") return simple(Component::OffsetMinute);
  // An unknown repr matches no return in this branch or the hour branch and falls through to the
  // error at the end of the function.
  if (name == "month") {
    if (!repr || *repr == "numerical") return simple(Component::MonthNumerical);
    if (*repr == "short") return simple(Component::MonthShort);
    if (*repr == "long") return simple(Component::MonthLong);
  } else if (name == "hour") {
    if (!repr || *repr == "24") return simple(Component::Hour24);
    if (*repr == "12") return simple(Component::Hour12);
  } else if (name == "subsecond") {
    Item item = simple(Component::Subsecond);
    item.min_digits = 1;
    item.max_digits = 9;
    if (digits && *digits != "one_or_more") {
      if (digits->size() != 1 || (*digits)[0] < '1' || (*digits)[0] > '9') {
        return std::unexpected(fmt::format("invalid subsecond digits `{}`", *digits));
      }
      // A single digit fixes both limits: "digits:3" takes exactly three digits, while the default
      // takes one to nine.
      item.min_digits = item.max_digits = static_cast<unsigned>((*digits)[0] - '0');
    }
    return item;
  } else if (name == "offset_hour") {
    Item item = simple(Component::OffsetHour);
    if (sign && *sign != "mandatory" && *sign != "automatic") {
      return std::unexpected(fmt::format("invalid offset sign `{}`", *sign));
    }
    item.sign_mandatory = sign && *sign == "mandatory";
    return item;
  } else {
    return std::unexpected(fmt::format("unknown component `{}` in format description", name));
  }
  return std::unexpected(fmt::format("invalid representation for component `{}`", name));
}

// Splits a format into components and the literal runs between them: "[hour]:[minute]" gives three
// items. There is no escape for '[', which always opens a component; a ']' outside a component is
// ordinary literal text.
std::expected<std::vector<Item>, std::string> parse_description(std::string_view description) {
  std::vector<Item> items;
  std::size_t i = 0;
  while (i < description.size()) {
    if (description[i] == '[') {
      const std::size_t close = description.find(']', i);
      if (close == std::string_view::npos) {
        return std::unexpected(fmt::format("unclosed opening bracket at byte index {}", i));
      }
      auto item = parse_component(description.substr(i + 1, close - i - 1));
      if (!item) return std::unexpected(item.error());
      items.push_back(*item);
      i = close + 1;
    } else {
      // With no further bracket find returns npos, and the minimum turns that into the end of the
      // format.
      const std::size_t next = std::min(description.find('[', i), description.size());
      Item item;
      item.literal = description.substr(i, next - i);
      items.push_back(item);
      i = next;
    }
  }
  return items;
}

// ---- reading a text with a parsed description -----------------------------------------------------------

struct Fields {
  // An empty field means that the format had no such component; assemble decides which ones are
  // required. If a component occurs twice, the later value replaces the earlier.
  std::optional<std::int64_t> year;
  std::optional<unsigned> month, day, hour24, hour12, minute, second;
  std::optional<bool> pm;
  std::optional<std::uint32_t> nanosecond;
};

// The index plus one is the month number, and the first three letters serve as the short form.
constexpr std::array<std::string_view, 12> kMonthNames{"January", "February", "March",     "April",
                                                       "May",     "June",     "July",      "August",
                                                       "September", "October", "November", "December"};

std::string component_failure(std::string_view name) {
  return fmt::format("the '{}' component could not be parsed", name);
}

// A cursor over the text. `pos_` never passes the end, which keeps the subtraction in digits from
// wrapping and the substr in literal from throwing. On failure digits, literal and sign leave the
// cursor in place; fraction may already have moved it.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  // Exactly `count` ASCII digits.
  std::optional<unsigned> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      // Cannot overflow with the two or four digits that read_fields asks for.
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += count;
    return value;
  }

  // Between `min` and `max` ASCII digits (as many as present), scaled to nanoseconds.
  std::optional<std::uint32_t> fraction(unsigned min, unsigned max) {
    // Items allow at most nine digits, so the value stays below 1000000000 and fits 32 bits.
    // Further digits remain in the text for the next item to meet.
    std::uint32_t value = 0;
    unsigned count = 0;
    while (count < max && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
      ++pos_;
      ++count;
    }
    if (count < min) return std::nullopt;
    // Pads to nine places so that the digits count as a fraction: "25" becomes 250000000
    // nanoseconds.
    for (unsigned i = count; i < 9; ++i) value *= 10;
    return value;
  }

  bool literal(std::string_view expected) {
    // Near the end substr returns a shorter piece, which then compares unequal, so a truncated
    // text fails here without reading past its end.
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }

  std::optional<char> sign() {
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) return text_[pos_++];
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Treats a missing number and one out of range alike, so both give the same message.
std::expected<unsigned, std::string> ranged(std::optional<unsigned> value, std::string_view name, unsigned lo,
                                            unsigned hi) {
  if (!value || *value < lo || *value > hi) return std::unexpected(component_failure(name));
  return *value;
}

// Follows the items strictly in order and never goes back: the first one that does not fit ends
// the read. Checks that need several fields are left to assemble, since a format may put the day
// before the month and year.
std::expected<Fields, std::string> read_fields(std::string_view text, const std::vector<Item>& items) {
  Fields fields;
  TextReader reader(text);
  for (const Item& item : items) {
    switch (item.component) {
      case Component::Literal:
        if (!reader.literal(item.literal)) return std::unexpected("a character literal was not valid");
        break;
      case Component::Year: {
        // Exactly four digits and no sign, so years run from 0000 to 9999.
        const auto year = reader.digits(4);
        if (!year) return std::unexpected(component_failure("year"));
        fields.year = *year;
        break;
      }
      case Component::MonthNumerical: {
        const auto month = ranged(reader.digits(2), "month", 1, 12);
        if (!month) return std::unexpected(month.error());
        fields.month = *month;
        break;
      }
      case Component::MonthShort:
      case Component::MonthLong: {
        const bool short_form = item.component == Component::MonthShort;
        std::optional<unsigned> found;
        for (unsigned m = 0; m < kMonthNames.size() && !found; ++m) {
          // literal moves the cursor only on a match, so failed tries do no harm. The short form
          // takes just three letters: in "January" it reads "Jan" and leaves "uary" for the next
          // item.
          if (reader.literal(short_form ? kMonthNames[m].substr(0, 3) : kMonthNames[m])) found = m + 1;
        }
        if (!found) return std::unexpected(component_failure("month"));
        fields.month = *found;
        break;
      }
      case Component::Day: {
        const auto day = ranged(reader.digits(2), "day", 1, 31);
        if (!day) return std::unexpected(day.error());
        fields.day = *day;
        break;
      }
      case Component::Hour24: {
        const auto hour = ranged(reader.digits(2), "hour", 0, 23);
        if (!hour) return std::unexpected(hour.error());
        fields.hour24 = *hour;
        break;
      }
      case Component::Hour12: {
        // A 12-hour clock has no hour 0. The 24-hour value is worked out in assemble, because the
        // period may come later in the text.
        const auto hour = ranged(reader.digits(2), "hour", 1, 12);
        if (!hour) return std::unexpected(hour.error());
        fields.hour12 = *hour;
        break;
      }
      case Component::Period:
        if (reader.literal("AM")) {
          fields.pm = false;
        } else if (reader.literal("PM")) {
          fields.pm = true;
        } else {
          return std::unexpected(component_failure("period"));
        }
        break;
      case Component::Minute: {
        const auto minute = ranged(reader.digits(2), "minute", 0, 59);
        if (!minute) return std::unexpected(minute.error());
        fields.minute = *minute;
        break;
      }
      case Component::Second: {
        // 60 is refused, so a text that names a leap second fails.
        const auto second = ranged(reader.digits(2), "second", 0, 59);
        if (!second) return std::unexpected(second.error());
        fields.second = *second;
        break;
      }
      case Component::Subsecond: {
        const auto nanos = reader.fraction(item.min_digits, item.max_digits);
        if (!nanos) return std::unexpected(component_failure("subsecond"));
        fields.nanosecond = *nanos;
        break;
      }
      case Component::OffsetHour: {
        const auto sign = reader.sign();
        // When the sign is optional and absent, reading goes straight on to the digits.
        if (!sign && item.sign_mandatory) return std::unexpected(component_failure("offset hour"));
        const auto hours = ranged(reader.digits(2), "offset hour", 0, 23);
        if (!hours) return std::unexpected(hours.error());
        break;  // the offset is read for validity only; callers take every instant as UTC
      }
      case Component::OffsetMinute: {
        const auto minutes = ranged(reader.digits(2), "offset minute", 0, 59);
        if (!minutes) return std::unexpected(minutes.error());
        break;
      }
    }
  }
  // The format must account for the whole text; a valid date followed by one more character is an
  // error.
  if (!reader.at_end()) return std::unexpected("unexpected trailing characters; the end of input was expected");
  return fields;
}

// Selects the parts that assemble demands and fills in; the part left out keeps the defaults of
// PrimitiveDateTime.
enum class Shape { TimeOnly, DateOnly, DateTime };

std::expected<PrimitiveDateTime, std::string> assemble(const Fields& fields, Shape shape) {
  PrimitiveDateTime result;
  if (shape != Shape::TimeOnly) {
    if (!fields.year || !fields.month || !fields.day) {
      return std::unexpected("the format description does not give a complete date");
    }
    // read_fields accepts days up to 31 for each month, so 2023-02-29 gets this far and is refused
    // here.
    if (*fields.day > days_in_month(*fields.year, *fields.month)) {
      return std::unexpected(fmt::format("day {} does not exist in {:04}-{:02}", *fields.day, *fields.year,
                                         *fields.month));
    }
    result.year = static_cast<std::int32_t>(*fields.year);
    result.ordinal = ordinal_of(*fields.year, *fields.month, *fields.day);
  }
  if (shape == Shape::DateOnly) return result;

  // An hour without AM or PM is ambiguous and a period without its hour is meaningless. Once this
  // has passed, `pm` can be dereferenced wherever `hour12` is set.
  if (fields.hour12.has_value() != fields.pm.has_value()) {
    return std::unexpected("a 12-hour clock needs both the hour and the period");
  }
  // If a format gives both clocks, the 24-hour value wins.
  if (fields.hour24) {
    result.hour = static_cast<std::uint8_t>(*fields.hour24);
  } else if (fields.hour12) {
    // 12 AM is midnight, 12 PM is noon.
    result.hour = static_cast<std::uint8_t>(*fields.hour12 % 12 + (*fields.pm ? 12 : 0));
  } else {
    return std::unexpected("the format description does not give an hour");
  }
  // Minutes, seconds and fractions are optional and count as zero; only the hour is required.
  result.minute = static_cast<std::uint8_t>(fields.minute.value_or(0));
  result.second = static_cast<std::uint8_t>(fields.second.value_or(0));
  result.nanosecond = fields.nanosecond.value_or(0);
  return result;
}

// Runs the three stages and logs the reason of the first that fails. The items refer to `format`,
// which the caller keeps alive for the whole call.
Result<PrimitiveDateTime> parse_with(std::string_view text, std::string_view format, Shape shape) {
  const auto items = parse_description(format);
  if (!items) return logged_parsing_error(items.error());
  const auto fields = read_fields(text, *items);
  if (!fields) return logged_parsing_error(fields.error());
  const auto result = assemble(*fields, shape);
  if (!result) return logged_parsing_error(result.error());
  return *result;
}

// Steps back over UTF-8 continuation bytes, so that cutting here removes a whole character and
// never part of one. The text must not be empty, or size() - 1 would wrap.
std::size_t last_code_point_start(std::string_view text) {
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

Result<PrimitiveDateTime> parse_timestamps(std::string_view text, std::string_view format) {
  // Week formats must branch off first: parse_component knows neither "week" nor "weekday" and
  // would reject them.
  if (format.find("[week]") != std::string_view::npos) {
    return parse_iso_week(text, format.find("[weekday]") != std::string_view::npos);
  }
  // Exact matches with the time-only list come before the test for time components, which would
  // otherwise demand a date from them.
  for (std::string_view time_only : timestamps_static::TIME_ONLY_FORMATS_ARRAY) {
    if (format == time_only) return parse_with(text, format, Shape::TimeOnly);
  }
  // Only the bare spellings are searched for; a format with "[hour repr:12]" counts as having a
  // time through its "[minute]" or "[second]".
  const bool has_time = format.find("[hour]") != std::string_view::npos ||
                        format.find("[minute]") != std::string_view::npos ||
                        format.find("[second]") != std::string_view::npos;
  if (!has_time) return parse_with(text, format, Shape::DateOnly);
  if (format.ends_with('Z')) {
    // The trailing "Z" is read as an explicit +00:00 offset, which is then dropped.
    if (text.empty()) return logged_parsing_error("empty timestamp text");
    // Format and text are rewritten in step: "2024-05-01T10:20:30Z" becomes
    // "2024-05-01T10:20:30+00:00", which the mandatory sign and the offset minutes then consume.
    // Both strings are locals that outlive the call using views of them.
    std::string with_offset_format(format.substr(0, format.size() - 1));
    with_offset_format += "[offset_hour sign:mandatory]:[offset_minute]";
    std::string with_offset_text(text.substr(0, last_code_point_start(text)));
    with_offset_text += "+00:00";
    return parse_with(with_offset_text, with_offset_format, Shape::DateTime);
  }
  return parse_with(text, format, Shape::DateTime);
}

// Has three outcomes: nullopt when no row recognises the text, an error when a row does but the
// text cannot be converted, and otherwise the nanoseconds. Callers need the first two apart,
// because get_range_timestamps skips the one and fails on the other.
std::optional<Result<std::int64_t>> recognise_and_convert(std::string_view text) {
  const timestamps_static::TimestampRow* row = timestamps_static::recognise_timestamp(text);
  if (row == nullptr) return std::nullopt;
  const auto parsed = parse_timestamps(text, row->format);
  if (!parsed) return std::unexpected(parsed.error());
  const auto nanos = parsed->unix_nanos();
  // Signed 64-bit nanoseconds reach only from about 1677 to 2262, so a date in year 9999 parses
  // well and still fails here.
  if (!nanos) {
    return logged_parsing_error(
        fmt::format("timestamp {} lies outside the range of signed 64-bit Unix nanoseconds", text));
  }
  return *nanos;
}

Result<std::int64_t> get_regular_timestamp(std::string_view text) {
  auto result = recognise_and_convert(text);
  // A single value has to be a timestamp, so an unrecognised text is an error here.
  if (!result) return parsing_error();
  return *result;
}

// Picks the two ends of a range out of a mixed list. Values that are not strings and strings that
// no row recognises are passed over, but a recognised timestamp that fails to convert fails the
// whole call.
Result<std::vector<std::int64_t>> get_range_timestamps(std::span<const nlohmann::json> values) {
  std::vector<std::int64_t> instants;
  for (const nlohmann::json& value : values) {
    if (!value.is_string()) continue;
    auto instant = recognise_and_convert(value.get_ref<const std::string&>());
    if (!instant) continue;
    if (!*instant) return std::unexpected(instant->error());
    instants.push_back(**instant);
  }
  // Exactly two instants must remain, the earlier first. Equal ends, reversed ends and a third
  // timestamp are all refused.
  if (instants.size() != 2 || instants[0] >= instants[1]) return parsing_error();
  return instants;
}

}  // namespace kestrova::time_parser::functions
