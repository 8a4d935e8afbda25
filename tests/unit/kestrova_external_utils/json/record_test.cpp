/*
 * Checks how a record description turns JSON into a C++ struct, from raw text and from a value
 * already parsed. One `read_json` template serves both: `read_record` matches members or array
 * elements to the field table and calls back with a field index, and the callback reads that field
 * through the cursor. `from_text` and `from_value` wrap the two cursors, and `text_error` and
 * `value_error` reduce their results to a string for the tables of cases. The same mistakes are
 * expected to give the same message in both, with a position only where the cursor runs over text.
 * Later tests use the cursors directly for maps, raw text and the depth limit.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/json/parse.hpp"
#include "kestrova_external_utils/json/record.hpp"

namespace kestrova::json {
namespace {

enum class Colour { Red, Green, Blue };
// The order must follow `Colour`, because the index of the matched word is cast straight to the
// enumeration: `blue` is index 2, which is `Colour::Blue`.
constexpr std::string_view kColourNames[] = {"red", "green", "blue"};

// A record with every kind of field the toolkit reads: required texts, numbers and lists, an optional
// value, a nested map and an enumeration word, and a trailing field with a default.
struct Sample {
  std::string name;
  std::uint16_t port = 0;
  std::vector<std::string> tags;
  std::optional<std::int64_t> offset;
  Colour colour = Colour::Red;
  bool flag = false;
};

// The position in this table is the number `read_json` switches on and also the place in the array
// form, so fields cannot be reordered here alone. `flag` is marked `false` as it may be absent and
// then keeps the default in `Sample`.
constexpr Field kSampleFields[] = {{"name"}, {"port"}, {"tags"}, {"offset"}, {"colour"}, {"flag", false}};
// The text is what messages print after `expected`, as in `expected struct Sample with 6
// elements`. That count covers every field, the one with a default too.
constexpr RecordShape kSampleShape{"struct Sample", kSampleFields};

template <JsonCursor C>
Status read_json(C& cursor, Sample& out) {
  // The callback writes straight into `out`, so after an error `out` may hold the fields read so
  // far. Both callers drop it in that case.
  return read_record(cursor, kSampleShape, [&](std::size_t field, C& c) -> Status {
    switch (field) {
      case 0: return read_into(c, out.name);
      case 1: return read_into(c, out.port);
      case 2: return read_into(c, out.tags);
      case 3: return read_into(c, out.offset);
      case 4: {
        auto colour = read_variant(c, kColourNames);
        if (!colour) return std::unexpected(std::move(colour.error()));
        out.colour = static_cast<Colour>(*colour);
        return {};
      }
      default: return read_into(c, out.flag);
    }
  });
}

Result<Sample> from_text(std::string_view text) {
  TextCursor cursor(text);
  Sample sample;
  if (auto status = read_json(cursor, sample); !status) return std::unexpected(status.error());
  if (auto status = cursor.finish(); !status) return std::unexpected(status.error());
  return sample;
}

// Errors from `parse` keep their line and column, while those from the `ValueCursor` have none.
// There is no `finish()` step, since `parse` has already dealt with whatever follows the value.
Result<Sample> from_value(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  ValueCursor cursor(*value);
  Sample sample;
  if (auto status = read_json(cursor, sample); !status) return std::unexpected(status.error());
  return sample;
}

std::string text_error(std::string_view text) {
  auto sample = from_text(text);
  return sample ? "read" : sample.error().to_string();
}

std::string value_error(std::string_view text) {
  auto sample = from_value(text);
  return sample ? "read" : sample.error().to_string();
}

TEST(JsonRecord, ReadsBothFormsFromTextAndFromAValue) {
  // The members stand in a different order from the field table, so they must be matched by name.
  // The unknown `x` has to be passed over whole, nested values and all; its `1e999` is too large
  // for a double, yet skipping it is no error because no number is made from it.
  const std::string_view object =
      R"({"flag":true,"colour":"blue","x":{"deep":[1,{"z":null}],"n":1e999},"tags":["a","b"],)"
      R"("offset":null,"port":8080,"name":"srv"})";
  const std::string_view array = R"(["srv",8080,["a","b"],null,"blue",true])";
  for (auto reader : {from_text, from_value}) {
    for (std::string_view text : {object, array}) {
      if (reader == from_value && text == object) continue;  // 1e999 does not parse into a value
      auto sample = reader(text);
      ASSERT_TRUE(sample) << text << ": " << sample.error().to_string();
      EXPECT_EQ(sample->name, "srv");
      EXPECT_EQ(sample->port, 8080);
      EXPECT_EQ(sample->tags, (std::vector<std::string>{"a", "b"}));
      EXPECT_FALSE(sample->offset);
      EXPECT_EQ(sample->colour, Colour::Blue);
      EXPECT_TRUE(sample->flag);
    }
  }
  // Five elements for six fields: only the trailing `flag` is left out, so it stays false. Leaving
  // out a required field fails instead, as `["a",1]` does with `invalid length 2`.
  auto short_array = from_text(R"(["srv",1,[],-3,"red"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->offset, -3);
  EXPECT_FALSE(short_array->flag);
}

struct RecordErrorCase {
  std::string_view text;
  std::string_view error;
};

TEST(JsonRecord, RecordErrorsFromTextCarryTheStopPosition) {
  // A scalar of the wrong kind is read before it is refused, so the column is its last byte: 70000
  // fills bytes 20 to 24 and the error is at 24. A container is refused before it is opened: in
  // `{"tags":{}}` the brace is byte 9 and the error is at 8. When several fields are missing, the
  // first in table order is named, at the closing brace. Numbers are printed by value and not as
  // spelled, so `1e0` appears as `1.0`.
  const RecordErrorCase cases[] = {
      {R"({"name":"a","port":1})", "missing field `tags` at line 1 column 21"},
      {R"({"port":1,"tags":[] , "offset":0,"colour":"red" })", "missing field `name` at line 1 column 49"},
      {R"({"name":"a","name" :"b"})", "duplicate field `name` at line 1 column 19"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":1e0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":true})", "invalid type: boolean `true`, expected u16 at line 1 column 23"},
      {R"({"tags":"x\"y"})", "invalid type: string \"x\\\"y\", expected a sequence at line 1 column 14"},
      {R"({"tags":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"offset":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29"},
      {R"({"colour":"pink"})", "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 16"},
      {R"({"colour":null})", "invalid type: null, expected a string at line 1 column 14"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Sample at line 1 column 5"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 6 elements at line 1 column 7"},
      {"[]", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
      {R"(["a",1,[],null,"red",true,5])", "trailing characters at line 1 column 27"},
      {R"(["a",1,[],null,"red",true,])", "trailing comma at line 1 column 27"},
      {R"({"name":"a","x":[1,)", "EOF while parsing a value at line 1 column 19"},
      {R"({"name":"a" "port":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;
  // Unknown members are skipped under the same depth limit.
  EXPECT_EQ(text_error(R"({"x":)" + std::string(200, '[')), "recursion limit exceeded at line 1 column 132");
}

// Compact members (no white space, strings without escapes or bytes above 0x7F) are read inline and all
// others by the full reader: texts that mix the two forms stop where the full reader alone stops.
TEST(JsonRecord, CompactAndOtherMemberFormsStopAtTheSamePlaces) {
  const RecordErrorCase cases[] = {
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a" ,"name":"b"})", "duplicate field `name` at line 1 column 19"},
      {R"({"n\u0061me":"a","name":"b"})", "duplicate field `name` at line 1 column 23"},
      {R"({"name":"a",  "tags":[],"tags":[]})", "duplicate field `tags` at line 1 column 30"},
      {R"({"name":"a","tags":[],"port":1,"tags" : [ ]})", "duplicate field `tags` at line 1 column 38"},
      {R"({"name":"a","flag":truex})", "expected `,` or `}` at line 1 column 24"},
      {R"({"name":"a","flag":fals})", "expected ident at line 1 column 24"},
      {"{\"name\":\"a\",\"tags\":[\"x\",\"y\x01\"]}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 27"},
      {"{\"name\":\"a\",\"tags\":[\"\xc3\xa9\",\"\xff\"]}", "invalid unicode code point at line 1 column 27"},
      {R"({"name":"a","colour":"re\u0064","port":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 48"},
      {R"({"name":"a","tags":["x","y\u0007"]})", "missing field `port` at line 1 column 35"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;

  // An empty list one level past the depth limit is refused as any other list.
  for (const std::size_t open : {kMaxDepth - 1, kMaxDepth}) {
    // The outer brackets are left open because only the inner list is read and `finish()` is not
    // called. With `kMaxDepth - 1` arrays open the list is the last level allowed; with
    // `kMaxDepth` open its own bracket, byte 128, is one too many.
    const std::string text = std::string(open, '[') + "[]";
    TextCursor cursor(text);
    for (std::size_t i = 0; i < open; ++i) ASSERT_TRUE(cursor.begin_array("a sequence"));
    std::vector<std::string> list;
    const Status read = read_into(cursor, list);
    EXPECT_EQ(read ? "read" : read.error().to_string(),
              open < kMaxDepth ? "read" : "recursion limit exceeded at line 1 column 128");
  }
}

TEST(JsonRecord, RecordErrorsFromAValueHaveNoPosition) {
  // These repeat cases from the text table with the position taken off, so a change of wording has
  // to be made in both tables.
  const RecordErrorCase cases[] = {
      {R"({"name":"a","port":1})", "missing field `tags`"},
      {R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"colour":"pink"})", "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {"null", "invalid type: null, expected struct Sample"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 6 elements"},
      {R"(["a",1,[],null,"red",true,5])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.error) << c.text;
}

TEST(JsonRecord, UnknownVariantListsTheNamesByCount) {
  const std::string_view names[] = {"a", "b", "c"};
  // The span takes the first names of the array, so each call meets a different wording: none,
  // one, two joined by `or`, and a list from three on.
  EXPECT_EQ(unknown_variant_message("w", std::span(names, 0)), "unknown variant `w`, expected there are no variants");
  EXPECT_EQ(unknown_variant_message("w", std::span(names, 1)), "unknown variant `w`, expected `a`");
  EXPECT_EQ(unknown_variant_message("w", std::span(names, 2)), "unknown variant `w`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant_message("w", names), "unknown variant `w`, expected one of `a`, `b`, `c`");
}

// Maps differ from records here: a repeated record field is an error, but a repeated map key
// replaces the earlier value. The second list does not add to the first, so `b` ends as `2` alone.
TEST(JsonRecord, MapsKeepTheLastValueOfARepeatedKey) {
  TextCursor cursor(R"({"b":["1"],"a":[],"b":["2"]})");
  std::map<std::string, std::vector<std::string>> out;
  ASSERT_TRUE(read_into(cursor, out));
  EXPECT_EQ(out, (std::map<std::string, std::vector<std::string>>{{"a", {}}, {"b", {"2"}}}));
}

TEST(JsonRecord, RawValueTextIsKeptAsWritten) {
  TextCursor cursor(R"({"value": {"b" : [1, "x\u0041"]} , "n":1})");
  ASSERT_TRUE(cursor.begin_object("a map"));
  ASSERT_EQ(cursor.next_key().value(), "value");
  EXPECT_EQ(cursor.read_raw().value(), R"({"b" : [1, "x\u0041"]})");
  ASSERT_EQ(cursor.next_key().value(), "n");
  EXPECT_EQ(cursor.read_raw().value(), "1");
  // An empty optional, not an error, marks the end of the members. `end_object` and `finish` come
  // after it.
  EXPECT_EQ(cursor.next_key().value(), std::nullopt);
  EXPECT_TRUE(cursor.end_object());
  EXPECT_TRUE(cursor.finish());
  TextCursor broken(R"([1,{"a":tru}])");
  // Raw reading still checks the syntax inside the value: the `}` at byte 12 stands where the `e`
  // of `true` belongs.
  EXPECT_EQ(broken.read_raw().error().to_string(), "expected ident at line 1 column 12");
}

TEST(JsonRecord, MutatedRecordsNeverCrash) {
  const std::string sample = R"({"name":"s\u00e9","port":80,"tags":["a"],"offset":-1,"colour":"green","x":[{}]})";
  ASSERT_TRUE(from_text(sample));
  for (std::size_t len = 0; len < sample.size(); ++len) {
    // Only the last byte closes the record, so each shorter prefix must fail.
    EXPECT_FALSE(from_text(std::string_view(sample).substr(0, len))) << len;
  }
  for (std::size_t i = 0; i < sample.size(); ++i) {
    // Results are ignored because a changed byte can leave a good record, such as port 80 turned
    // into 81. The loop passes if both readers return for every text.
    for (const char r : {'"', '[', '{', '}', ']', ',', '\xff', '1'}) {
      std::string mutated = sample;
      mutated[i] = r;
      (void)from_text(mutated);
      (void)from_value(mutated);
    }
  }
}

}  // namespace
}  // namespace kestrova::json
