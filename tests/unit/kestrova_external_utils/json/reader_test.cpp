/*
 * Checks what `parse` makes of JSON text: the message and position it gives for malformed input,
 * and the `nlohmann::json` value it builds from good input. `error_of` flattens either result into
 * one string, so tables of cases can compare failures and unexpected successes in the same way.
 * The remaining tests look into the value directly for number types, key order and duplicate keys,
 * then push the nesting limit and feed in cut or altered texts. Each call to `parse` stands alone,
 * so the tests share no state and can run in any order.
 */
#include <cmath>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrova_external_utils/json/parse.hpp"

namespace kestrova::json {
namespace {

// A success comes back as `parsed: ` and the dumped value. A text that should have failed
// therefore shows what it was read as, and a test can also expect success through the same helper.
std::string error_of(std::string_view text, ParseOptions options = {}) {
  auto value = parse(text, options);
  if (value) return "parsed: " + value->dump();
  return value.error().to_string();
}

struct ErrorCase {
  // A view rather than a C string lets a case contain a NUL byte by giving its length, as the
  // three-byte `"\0"` case does. Built from the literal alone, the view would end at the NUL.
  std::string_view text;
  std::string_view error;
};

// Text that stops too soon and text that goes wrong get different messages: `tru` is an EOF error
// but `trux` is `expected ident`, and `1e` is an EOF error but `1ex` is `invalid number`. Keep the
// two apart when adding cases.
TEST(JsonReader, SyntaxErrorsCarryTheirTextAndPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"]", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\r\n\"a\"\n:\n", "EOF while parsing a value at line 4 column 0"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"fals0", "expected ident at line 1 column 5"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"// c\n1", "expected value at line 1 column 1"},
      // numbers
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-2e308]", "number out of range at line 1 column 7"},
      // strings
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("a\)", "EOF while parsing a string at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12g4")", "invalid escape at line 1 column 7"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string_view("\"\0\"", 3), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      // invalid UTF-8: a stray continuation byte, a bad lead byte, a cut sequence, an overlong form, an
      // encoded surrogate, a code point above U+10FFFF
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xff\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text), c.error) << "input: " << c.text;
  }
  // An integer literal has no length limit of its own, but 1 followed by 400 zeros is beyond the
  // largest double. The error stands at the last of the 401 digits.
  EXPECT_EQ(error_of("1" + std::string(400, '0')), "number out of range at line 1 column 401");
}

TEST(JsonReader, ErrorWithoutPositionIsTheMessageAlone) {
  EXPECT_EQ((Error{"missing field `raw`"}.to_string()), "missing field `raw`");
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ((Error{"expected value", 2, 7}.to_string()), "expected value at line 2 column 7");
}

// The spelling and the size of a number choose its type. Whole literals become unsigned, or signed
// when negative, as long as they fit 64 bits; a fraction, an exponent or a value outside that
// range gives a double. So `1E2` is a float although it is whole, and 18446744073709551616, one
// past the unsigned maximum, is a float too. Underflow is not an error: `1e-400` becomes 0.0.
TEST(JsonReader, ValuesAndTheNumberModel) {
  auto value = parse(R"( {"s":"a\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00é","t":true,"f":false,"n":null,"e":[],"o":{}} )");
  ASSERT_TRUE(value) << value.error().to_string();
  // The escaped and the literal é must both give the bytes c3 a9. The surrogate pair D83D DE00
  // joins into the single code point U+1F600, which takes the four bytes f0 9f 98 80.
  EXPECT_EQ((*value)["s"], "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_EQ((*value)["t"], true);
  EXPECT_TRUE((*value)["n"].is_null());
  EXPECT_TRUE((*value)["e"].is_array() && (*value)["e"].empty());
  EXPECT_TRUE((*value)["o"].is_object() && (*value)["o"].empty());
  // The expected string is built by count because a `"\0"` literal would convert to an empty
  // string and hide a lost byte.
  EXPECT_EQ(parse(R"("\u0000")")->get<std::string>(), std::string(1, '\0'));

  struct NumberCase {
    std::string_view text;
    nlohmann::json::value_t type;
    double value;
  };
  using T = nlohmann::json::value_t;
  const NumberCase numbers[] = {
      {"0", T::number_unsigned, 0},
      {"42", T::number_unsigned, 42},
      {"-5", T::number_integer, -5},
      {"1.0", T::number_float, 1.0},
      {"1E2", T::number_float, 100.0},
      {"1e-400", T::number_float, 0.0},
      {"0e999999999999", T::number_float, 0.0},
      {"5e-324", T::number_float, 5e-324},
      {"1.7976931348623157e308", T::number_float, 1.7976931348623157e308},
      {"18446744073709551616", T::number_float, 18446744073709551616.0},
      {"-9223372036854775809", T::number_float, -9223372036854775809.0},
      {"123456789012345678901234567890", T::number_float, 1.2345678901234568e29},
      {"0.1", T::number_float, 0.1},
  };
  for (const auto& c : numbers) {
    auto n = parse(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error().to_string();
    EXPECT_EQ(n->type(), c.type) << c.text;
    // The comparison is exact on purpose: a result one unit off in the last place is a failure, so
    // the conversion must round correctly.
    EXPECT_EQ(n->get<double>(), c.value) << c.text;
  }
  // The two extremes are read back as integers, not through the double of the table.
  // 18446744073709551615 has no exact double and would round to 18446744073709551616, hiding an
  // error of one.
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  // "-0" keeps its sign, so it is the double negative zero, as is a negative literal below the range.
  for (std::string_view text : {"-0", "-1e-400"}) {
    auto zero = parse(text);
    ASSERT_TRUE(zero && zero->is_number_float()) << text;
    // Negative zero compares equal to zero, so only the sign bit can tell whether the minus was
    // kept.
    EXPECT_TRUE(std::signbit(zero->get<double>())) << text;
  }
}

TEST(JsonReader, ObjectsAreKeySortedAndDuplicateKeysFollowTheOption) {
  // By default the last of the repeated keys wins, and it may change the type: `a` is first 2 and
  // ends as an object.
  auto value = parse(R"({"b":1,"a":2,"a":{"x":[1]}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"a":{"x":[1]},"b":1})");
  // The duplicate is reported before its value is read, once the white space after the key is
  // passed. The second key closes at byte 10, a space follows at 11 and the colon is at 12, so the
  // column is 11.
  EXPECT_EQ(error_of(R"({"a":1,"a" :2})", {DuplicateKeys::Fail}), "duplicate field `a` at line 1 column 11");
  // Repeats count within one object only. `b` occurs at two levels here, which is allowed even
  // under `Fail`.
  EXPECT_EQ(error_of(R"({"a":{"b":1,"c":{"b":2}}})", {DuplicateKeys::Fail}), R"(parsed: {"a":{"b":1,"c":{"b":2}}})");
}

// Arrays and objects share one limit: 127 open levels are accepted and the 128th is refused as it
// opens. The inputs with 100000 levels must stop at that same place, so depth in the text cannot
// use up the call stack.
TEST(JsonReader, NestingIsLimitedWithoutRecursion) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 127; ++i) text += R"({"a":)";
    text += "1";
    text += std::string(127, '}');
    return text;
  }();
  EXPECT_TRUE(parse(objects));
  EXPECT_EQ(error_of(std::string(128, '[') + std::string(128, ']')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += R"({"a":)";
  // Each level takes the five bytes `{"a":`, so the 128th brace is byte 127 * 5 + 1 = 636.
  EXPECT_EQ(error_of(deep_objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, TruncationsAndMutationsNeverCrash) {
  const std::string sample =
      R"({"raw":["create-keyspace","store","s1"],"credentials":["u","p\u00e9\uD83D\uDE00"],)"
      R"("n":[0,-1,1.5e3,18446744073709551616,-0.0],"o":{"t":true,"f":false,"z":null,"s":"é\n"}})";
  ASSERT_TRUE(parse(sample));
  // The root object closes only with the last byte of the sample, so every shorter prefix, the
  // empty one included, has to fail. This would not hold for a sample that ends in a bare number
  // or in white space.
  for (std::size_t len = 0; len < sample.size(); ++len) {
    EXPECT_FALSE(parse(std::string_view(sample).substr(0, len))) << len;
  }
  const char replacements[] = {'\0', '"', '\\', '[', ']', '{', '}', ',', ':', '-', 'e', '\x80', '\xff', ' '};
  for (std::size_t i = 0; i < sample.size(); ++i) {
    for (const char r : replacements) {
      std::string mutated = sample;
      mutated[i] = r;
      // Some changes still leave valid JSON, for example a letter swapped inside a string, so
      // success is allowed. What is checked is that a failure carries a message.
      auto value = parse(mutated);
      if (!value) {
        EXPECT_FALSE(value.error().message.empty());
      }
    }
  }
}

}  // namespace
}  // namespace kestrova::json
