/*
 * Tests the two value types behind indexing: IndexValue, which holds JSON as raw text or as a
 * parsed value, and IndexEntry, a typed scalar used as a hash key. The IndexValue case converts
 * values to log text and back, including an absent value and a number JSON cannot express. The
 * IndexEntry cases cover which JSON values become entries, how equality and hashing treat special
 * floats, and the debug text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/parse.hpp"
#include "src/value_types/index_entry.hpp"
#include "src/value_types/index_value.hpp"

namespace kestrova::value_types {
namespace {

nlohmann::json parsed(const char* text) { return json::parse(text).value(); }

TEST(IndexValue, LogTextRoundTrip) {
  EXPECT_EQ(index_value_to_text(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(index_value_to_text(IndexValue::raw(R"( {"b": 1 , "a":2} )")).value(),
            std::optional<std::string>(R"( {"b": 1 , "a":2} )"));  // raw text unchanged
  EXPECT_EQ(index_value_to_text(IndexValue::parsed(parsed(R"({"b":1.0,"a":[true,null,"x"]})"))).value(),
            std::optional<std::string>(R"({"a":[true,null,"x"],"b":1.0})"));  // compact, keys in order

  EXPECT_EQ(index_value_from_text(std::nullopt), std::nullopt);
  // Reading from the log keeps the text unparsed; value() does the parsing on request.
  const auto back = index_value_from_text(std::string("[1,2]"));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->is_parsed());
  EXPECT_EQ(*back->raw_text(), "[1,2]");
  EXPECT_EQ(back->value().value(), parsed("[1,2]"));

  // raw() accepts malformed text, and the error appears only when the value is asked for.
  EXPECT_FALSE(IndexValue::raw("{not json").value().has_value());
  // JSON has no NaN, and nlohmann's dump would write null, silently changing the value. The
  // conversion returns an error instead.
  const auto nan = index_value_to_text(IndexValue::parsed(nlohmann::json(std::nan(""))));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().kind(), ErrorKind::ValueParsingError);
}

TEST(IndexEntry, FromJson) {
  struct Case {
    const char* text;
    std::optional<IndexEntry> entry;
  };
  // Integers stay numbers while they fit a signed 64-bit value. 9223372036854775807 is the
  // largest; one more becomes a float. Arrays and objects yield no entry.
  const Case cases[] = {
      {"null", IndexEntry::null_entry()},
      {"true", IndexEntry::bool_entry(true)},
      {"-5", IndexEntry::number_entry(-5)},
      {"1", IndexEntry::number_entry(1)},
      {"1.0", IndexEntry::float_entry(1.0)},
      {"9223372036854775807", IndexEntry::number_entry(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", IndexEntry::number_entry(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", IndexEntry::float_entry(9223372036854775808.0)},
      {"18446744073709551615", IndexEntry::float_entry(18446744073709551615.0)},
      {"\"abc\"", IndexEntry::string_entry("abc")},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(IndexEntry::from_json(parsed(c.text)), c.entry) << c.text;
  // The string limit is inclusive: 4096 characters give an entry, 4097 give none.
  EXPECT_EQ(IndexEntry::from_json(nlohmann::json(std::string(4096, 'x'))), IndexEntry::string_entry(std::string(4096, 'x')));
  EXPECT_EQ(IndexEntry::from_json(nlohmann::json(std::string(4097, 'x'))), std::nullopt);
  EXPECT_NE(IndexEntry::number_entry(1), IndexEntry::float_entry(1.0));  // the reader's kind is kept
}

TEST(IndexEntry, EqualityAndHashAgree) {
  const IndexEntryHash hash;
  // The two NaNs differ in sign and payload, and NaN compares unequal even to itself as a double.
  // Entries must still treat them as equal with one hash, or a stored NaN could not be found
  // again.
  const double nan_a = std::nan("1");
  const double nan_b = -std::nan("2");
  EXPECT_EQ(IndexEntry::float_entry(nan_a), IndexEntry::float_entry(nan_b));
  EXPECT_EQ(hash(IndexEntry::float_entry(nan_a)), hash(IndexEntry::float_entry(nan_b)));
  // The two zeros compare equal but have different bits, so hashing the raw bits would break the
  // match between equality and hash.
  EXPECT_EQ(IndexEntry::float_entry(-0.0), IndexEntry::float_entry(0.0));
  EXPECT_EQ(hash(IndexEntry::float_entry(-0.0)), hash(IndexEntry::float_entry(0.0)));

  std::unordered_set<IndexEntry> set{IndexEntry::null_entry(),        IndexEntry::bool_entry(false),
                                     IndexEntry::bool_entry(true),    IndexEntry::number_entry(0),
                                     IndexEntry::float_entry(0.0),    IndexEntry::string_entry(""),
                                     IndexEntry::string_entry("0"),   IndexEntry::float_entry(-0.0)};
  // Eight initialisers leave seven elements because -0.0 duplicates 0.0. Number 0, float 0.0,
  // false and "0" stay distinct by kind.
  EXPECT_EQ(set.size(), 7u);
  EXPECT_TRUE(set.contains(IndexEntry::string_entry("0")));
  EXPECT_FALSE(set.contains(IndexEntry::number_entry(1)));
}

TEST(IndexEntry, DebugForm) {
  EXPECT_EQ(IndexEntry::string_entry("a\"b").debug_string(), R"(StringEntry("a\"b"))");
  EXPECT_EQ(IndexEntry::number_entry(-3).debug_string(), "NumberEntry(-3)");
  // The fraction is kept, so a whole-valued float still reads as a float.
  EXPECT_EQ(IndexEntry::float_entry(1.0).debug_string(), "FloatEntry(1.0)");
  EXPECT_EQ(IndexEntry::bool_entry(true).debug_string(), "BoolEntry(true)");
  EXPECT_EQ(IndexEntry::null_entry().debug_string(), "NullEntry");
}

}  // namespace
}  // namespace kestrova::value_types
