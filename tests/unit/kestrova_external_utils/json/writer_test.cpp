/*
 * Checks the JSON text the writer produces for doubles, strings, whole `nlohmann::json` values and
 * plain standard containers. Doubles are also read back through `parse`, so the chosen layout must
 * keep both value and sign. String tests place bytes that need escaping at many offsets and
 * densities, comparing the longer texts with a simple escaper kept in the test. Where the output
 * buffer already holds text, that text must survive both a successful write and a failed one.
 */
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrova_external_utils/json/parse.hpp"
#include "kestrova_external_utils/json/writer.hpp"

namespace kestrova::json {
namespace {

// A failure becomes text that no expected JSON equals, so a table comparison shows the message
// instead of reading an empty result.
std::string text_of(const nlohmann::json& value) {
  auto text = to_text(value);
  return text ? *text : "error: " + text.error().message;
}

TEST(JsonWriter, DoublesUseTheShortestRoundTripLayout) {
  // Whole values keep a `.0`, since without it `parse` would read them back as integers. The cases
  // pin the places where the layout changes: 0.00001 is written out but 0.000001 becomes `1e-6`,
  // and 1e15 is written out but 1e16 is not.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {0.001234, "0.001234"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.234e33, "1.234e33"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e17, "1e17"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1234567890123456.8, "1234567890123456.8"},
      {5e-324, "5e-324"},
      {-1.7976931348623157e308, "-1.7976931348623157e308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    ASSERT_TRUE(write_f64(out, value));
    EXPECT_EQ(out, text);
    // Every layout reads back to the same double.
    auto back = parse(out);
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(back->get<double>(), value) << out;
    // The equality above accepts 0.0 for -0.0, so the sign needs its own check.
    EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(value)) << out;
  }
}

TEST(JsonWriter, NonFiniteDoublesAreAnError) {
  for (double value : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(write_f64(out, value));
    // A refused number must leave no partial output behind: the buffer still holds just the `x` it
    // started with.
    EXPECT_EQ(out, "x");
    // The error has to come up through the enclosing array. The `dump()` of `nlohmann::json` would
    // write `null` here instead.
    EXPECT_FALSE(to_text(nlohmann::json::array({1, value})));
  }
  // Binary values have no JSON form, so they are an error as well.
  EXPECT_FALSE(to_text(nlohmann::json::binary({1, 2})));
}

TEST(JsonWriter, StringsEscapeByteByByte) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"/ \x7f \xc3\xa9 \xf0\x9f\x98\x80", "\"/ \x7f \xc3\xa9 \xf0\x9f\x98\x80\""},
      // Bytes are not validated on the way out: whatever is held is written unchanged.
      {"\xff", "\"\xff\""},
  };
  for (const auto& [input, expected] : cases) {
    std::string out;
    write_string(out, input);
    EXPECT_EQ(out, expected);
  }
}

// Long plain runs are passed over eight bytes at a time: a byte to escape, or one that is kept though it
// stops the fast scan (above 0x7F), is handled at every offset within and across those words.
TEST(JsonWriter, LongStringsEscapeAtEveryOffset) {
  const std::pair<std::string_view, std::string_view> specials[] = {
      {"\"", R"(\")"}, {"\\", R"(\\)"}, {"\n", R"(\n)"}, {std::string_view("\0", 1), R"(\u0000)"},
      {"\x1f", R"(\u001f)"}, {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"},
  };
  for (const auto& [special, escaped] : specials) {
    // The plain bytes always total 17, two words of eight and one more, while the special byte
    // moves through them. Offsets 7 and 8 lie on either side of a word boundary, and at 7 the
    // two-byte é straddles it.
    for (std::size_t offset = 0; offset <= 17; ++offset) {
      const std::string before(offset, 'a');
      const std::string after(17 - offset, 'b');
      std::string out = "x";
      write_string(out, before + std::string(special) + after);
      EXPECT_EQ(out, "x\"" + before + std::string(escaped) + after + "\"") << "offset " << offset;
    }
  }
}

// Room for escapes is made a round at a time: texts of every density of escapes, written after text
// already in the buffer, come out as a byte-by-byte escaper writes them.
TEST(JsonWriter, TextsDenseWithEscapesComeOutWhole) {
  // Written one byte at a time with no fast path, so it shares none of the writer's buffer
  // handling. Keep it simple, or the comparison loses its worth.
  auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          // Where `char` is signed, bytes above 0x7F are negative and would pass as control bytes
          // without the cast.
          if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
          } else {
            out += c;
          }
      }
    }
    return out + "\"";
  };
  for (const std::size_t every : {1, 2, 3, 5, 64}) {  // one byte in `every` is a control byte
    for (const std::size_t length : {1, 7, 9, 100, 5000}) {
      std::string text;
      // The control byte cycles with `i % 32`, and the filler `a"z` adds quotes that need escapes
      // too. With `every` at 1 and 5000 bytes, the quoted output grows to 26882 bytes, over five
      // times the input.
      for (std::size_t i = 0; i < length; ++i) text += i % every == 0 ? static_cast<char>(i % 32) : "a\"z"[i % 3];
      std::string out = "prefix";
      write_string(out, text);
      EXPECT_EQ(out, "prefix" + reference(text)) << every << " " << length;
    }
  }
}

TEST(JsonWriter, ValuesAreCompactWithSortedKeys) {
  // Keys sort by byte value, so `Z` (0x5A) comes before `z` (0x7A) and é, starting with 0xC3,
  // comes last. In the braces, a list made up wholly of pairs that start with a string becomes an
  // object, and other lists become arrays.
  const std::pair<nlohmann::json, std::string_view> cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {nlohmann::json::array(), "[]"},
      {nlohmann::json::object(), "{}"},
      {"", R"("")"},
      {-5, "-5"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {nlohmann::json{{"b", 1}, {"a", {true, nullptr}}}, R"({"a":[true,null],"b":1})"},
      {nlohmann::json{{"\xc3\xa9", 1}, {"z", 2}, {"Z", 3}}, "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {nlohmann::json{{"n", {1.0, 0.5, 0.0000001}}}, R"({"n":[1.0,0.5,1e-7]})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(text_of(value), text);
}

// Standard containers are written without first building a `nlohmann::json`. An empty optional
// inside a list becomes `null` and keeps its place, and an empty list is still written as `[]`.
TEST(JsonWriter, WriteAnyCoversPayloadShapes) {
  std::string out;
  const std::map<std::string, std::vector<std::string>> keys{{"a", {"1", "2"}}, {"b", {}}};
  ASSERT_TRUE(write_any(out, keys));
  EXPECT_EQ(out, R"({"a":["1","2"],"b":[]})");
  out.clear();
  const std::vector<std::optional<std::uint32_t>> counts{7, std::nullopt};
  ASSERT_TRUE(write_any(out, counts));
  EXPECT_EQ(out, "[7,null]");
}

}  // namespace
}  // namespace kestrova::json
