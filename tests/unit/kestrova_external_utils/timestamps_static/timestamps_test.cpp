#include "kestrova_external_utils/timestamps_static/timestamps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestrova::timestamps_static {
namespace {

// Row number (1-based) of the first matching row, 0 when none matches.
std::size_t row_of(std::string_view text) {
  const TimestampRow* row = recognise_timestamp(text);
  return row == nullptr ? 0 : static_cast<std::size_t>(row - TIMESTAMPS_REG_EXP().data()) + 1;
}

TEST(TimestampTable, FirstMatchingRowDecides) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"2024-03-05", 1},
      {"05-03-2024", 2},
      {"05.03.2024", 3},
      {"2024/03/05", 4},
      {"05 Mar 2024", 5},
      {"05 May 2024", 5},  // May is three letters, so the short row takes it
      {"05 mar 2024", 5},
      {"05 September 2024", 6},
      {"05 Sept 2024", 6},
      {"Mar 05, 2024", 7},
      {"05/03/2024", 8},
      {"14:30", 9},
      {"14:30:15", 10},
      {"02:30 PM", 11},
      {"13:30 PM", 11},
      {"14:30:15.250", 12},
      {"14:30:15.123456", 12},
      {"2024-03-05 14:30:15", 13},
      {"2024-03-05T14:30:15", 14},
      {"2024-03-05 14:30:15.123456Z", 15},
      {"2024-03-05 14:30:15.1Z", 15},
      {"2024-W10", 16},
      {"2024-W10-2", 17},
      {"2024-03-05T14:30:15.123Z", 18},
      {"2024-03-05T14:30:15Z", 18},
      {"2024-03-05T14:30:15.5Z", 18},
  };
  for (const auto& [text, row] : cases) EXPECT_EQ(row_of(text), row) << text;
}

TEST(TimestampTable, AnchorsAndUnicodeClasses) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"2024-03-05\n", 0},  // "$" matches only at the very end
      {"2024-03-05 ", 0},
      {" 2024-03-05", 0},
      {"2024-03-05+02:00", 0},
      {"2024-03-05T14:30:15+02:00", 0},
      {"14:30:15.12", 0},       // row 12 wants 3 to 6 fraction digits
      {"14:30:15.1234567", 0},
      {"2024-03-05T14:30:15.1234Z", 0},
      {"", 0},
      {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-03-05", 1},  // Arabic-Indic digits are Unicode digits
      {"05 M\xC3\xA4r 2024", 5},                       // a Unicode letter is a word character
      {"2024-03-0\xFF", 0},                            // invalid UTF-8 never matches
  };
  for (const auto& [text, row] : cases) EXPECT_EQ(row_of(text), row) << text;
}

TEST(TimestampTable, SharedSafelyAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> rows(8);
  for (std::size_t t = 0; t < rows.size(); ++t) {
    threads.emplace_back([&rows, t] {
      std::size_t sum = 0;
      for (int i = 0; i < 200; ++i) sum += row_of("2024-03-05T14:30:15.123Z");
      rows[t] = sum;
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t sum : rows) EXPECT_EQ(sum, 200u * 18);
}

}  // namespace
}  // namespace kestrova::timestamps_static
