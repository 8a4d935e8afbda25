#include "src/time_parser/functions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::time_parser::functions {
namespace {

// Counts the ERROR lines written while it is alive.
class ErrorLines {
 public:
  ErrorLines() {
    logging::set_sink([this](logging::Level level, std::string_view, std::string) {
      if (level == logging::Level::Error) ++count_;
    });
  }
  ~ErrorLines() { logging::set_sink(nullptr); }
  int count() const { return count_; }

 private:
  int count_ = 0;
};

constexpr std::int64_t kDay = 86'400'000'000'000;
constexpr std::int64_t k2024_03_05 = 1'709'596'800'000'000'000;
constexpr std::int64_t k14_30_15 = (14 * 3600 + 30 * 60 + 15) * 1'000'000'000LL;

TEST(GetRegularTimestamp, EachRowParses) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"2024-01-01", 1'704'067'200'000'000'000},
      {"01-01-2024", 1'704'067'200'000'000'000},
      {"01/01/2024", 1'704'067'200'000'000'000},  // day first, always
      {"05.03.2024", k2024_03_05},
      {"2024/03/05", k2024_03_05},
      {"05 Mar 2024", k2024_03_05},
      {"05 May 2024", k2024_03_05 + 61 * kDay},
      {"05 September 2024", 1'725'494'400'000'000'000},
      {"Mar 05, 2024", k2024_03_05},
      {"2024-02-29", 1'709'164'800'000'000'000},
      {"14:30", (14 * 3600 + 30 * 60) * 1'000'000'000LL},
      {"14:30:15", k14_30_15},
      {"12:30 PM", 45'000'000'000'000},
      {"12:30 AM", 1'800'000'000'000},
      {"02:30 PM", (14 * 3600 + 30 * 60) * 1'000'000'000LL},
      {"14:30:15.250", k14_30_15 + 250'000'000},
      {"14:30:15.123456", k14_30_15 + 123'456'000},
      {"2024-03-05 14:30:15", k2024_03_05 + k14_30_15},
      {"2024-03-05T14:30:15", k2024_03_05 + k14_30_15},
      {"2024-03-05 14:30:15.000001Z", k2024_03_05 + k14_30_15 + 1'000},
      {"2024-03-05T14:30:15.123Z", k2024_03_05 + k14_30_15 + 123'000'000},
      {"2024-W01", 1'704'067'200'000'000'000},    // 2024-01-01 is a Monday
      {"2024-W10", k2024_03_05 - kDay},
      {"2024-W10-2", k2024_03_05},
      {"2020-W53-5", 1'609'459'200'000'000'000},  // 2021-01-01
      {"2021-W01-1", 1'609'718'400'000'000'000},  // 2021-01-04
      {"1970-01-01", 0},
      {"1969-12-31", -kDay},
  };
  for (const auto& [text, expected] : cases) {
    const auto result = get_regular_timestamp(text);
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_EQ(*result, expected) << text;
  }
}

TEST(GetRegularTimestamp, RefusalsAndTheirLogLines) {
  struct Case {
    std::string text;
    bool logged;
  };
  const Case cases[] = {
      {"2024-02-30", true},                   // recognised by row 1, the month has no 30th
      {"2023-02-29", true},
      {"13:30 PM", true},
      {"00:30 AM", true},
      {"24:00", true},
      {"14:30:60", true},
      {"05 mar 2024", true},                  // month names are case-sensitive
      {"05 Sept 2024", true},
      {"2024-03-05T14:30:15Z", true},         // row 18 needs exactly three fraction digits
      {"2024-03-05T14:30:15.5Z", true},
      {"2024-03-05 14:30:15.1Z", true},       // row 15 needs exactly six
      {"2021-W53", true},
      {"2024-W00", true},
      {"2024-W54-1", true},
      {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-03-05", true},  // recognised, but only ASCII digits parse
      {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-W01", true},
      {"2024-W01-0", false},                  // weekday outside 1..7
      {"2024-W01-8", false},
      {"2024-03-05 ", false},                 // no row matches
      {"2024-03-05\n", false},
      {"2024-03-05T14:30:15+02:00", false},
      {"", false},
      // Instants that signed 64-bit nanoseconds cannot hold are refused, not wrapped.
      {"1677-09-21", true},
      {"2262-04-12", true},
      {"2262-04-11T23:47:17.000Z", true},
      {"0000-W01", true},
      {"9999-12-31", true},
  };
  for (const auto& c : cases) {
    ErrorLines lines;
    const auto result = get_regular_timestamp(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind(), ErrorKind::TimestampParsingError) << c.text;
    EXPECT_EQ(result.error().stringify(), "Timestamp parsing error");
    EXPECT_EQ(lines.count(), c.logged ? 1 : 0) << c.text;
  }
}

TEST(GetRegularTimestamp, EdgesOfTheRepresentableRange) {
  EXPECT_EQ(get_regular_timestamp("1677-09-22"), -9'223'286'400'000'000'000);
  EXPECT_EQ(get_regular_timestamp("2262-04-11"), 9'223'286'400'000'000'000);
  EXPECT_EQ(get_regular_timestamp("2262-04-11T23:47:16.854Z"), 9'223'372'036'854'000'000);
}

TEST(ParseTimestamps, YieldsDateAndTimeWithoutOffset) {
  const auto date_time = parse_timestamps("2024-03-05 14:30:15.123456Z",
                                          "[year]-[month]-[day] [hour]:[minute]:[second].[subsecond digits:6]Z");
  ASSERT_TRUE(date_time.has_value());
  EXPECT_EQ(*date_time, (PrimitiveDateTime{2024, 65, 14, 30, 15, 123'456'000}));
  const auto time_only = parse_timestamps("14:30:15.5", "[hour]:[minute]:[second].[subsecond]");
  ASSERT_TRUE(time_only.has_value());
  EXPECT_EQ(*time_only, (PrimitiveDateTime{1970, 1, 14, 30, 15, 500'000'000}));
  const auto leap_week = parse_timestamps("2020-W53-7", "[year]-W[week]-[weekday]");
  ASSERT_TRUE(leap_week.has_value());
  EXPECT_EQ(*leap_week, (PrimitiveDateTime{2021, 3}));
  // Characters left after the last component are an error.
  EXPECT_FALSE(parse_timestamps("2024-03-05x", "[year]-[month]-[day]").has_value());
  EXPECT_FALSE(parse_timestamps("2024-03-05", "[year]-[month]-[day").has_value());
  EXPECT_FALSE(parse_timestamps("2024-03-05", "[year]-[nonsense]-[day]").has_value());
}

TEST(GetRangeTimestamps, NeedsExactlyTwoIncreasingInstants) {
  const auto parse = [](const char* text) {
    const auto values = nlohmann::json::parse(text);
    return get_range_timestamps(values.get_ref<const nlohmann::json::array_t&>());
  };
  const auto ok = parse(R"([5, "2024-01-01", null, "not a date", "2024-03-05"])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::int64_t>{1'704'067'200'000'000'000, k2024_03_05}));

  const char* refused[] = {
      R"(["2024-03-05", "2024-03-05"])",                // equal
      R"(["2024-03-05", "2024-01-01"])",                // descending
      R"(["2024-01-01", "2024-02-01", "2024-03-01"])",  // three
      R"(["2024-01-01"])",
      R"([])",
      R"(["2024-01-01", "2024-02-30", "2024-03-01"])",  // a recognised text that fails ends it
  };
  for (const char* text : refused) {
    const auto result = parse(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().kind(), ErrorKind::TimestampParsingError);
  }
  ErrorLines lines;
  EXPECT_FALSE(parse(R"(["2024-03-05", "2024-01-01"])").has_value());
  EXPECT_EQ(lines.count(), 0);
}

}  // namespace
}  // namespace kestrova::time_parser::functions
