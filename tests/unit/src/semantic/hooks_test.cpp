// Which text of a record is embedded, for values held as text and as parsed JSON, with and without a
// configured field.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/semantic/hooks/functions.hpp"

namespace kestrova::semantic::hooks {
namespace {

using value_types::IndexValue;

// With a field, a string comes back without its quotes and other values as compact JSON, so 42
// gives 42 and a list loses its spaces; an empty string, though, comes back as two quote
// characters. Null, a missing field, a value that is no object and broken JSON give nothing. The
// name a.b is one key, not a path. Without a field, raw text is returned as it stands, spaces
// included, while a parsed value is written out anew.
TEST(ExtractText, FollowsTheConfiguredFieldOrTakesTheWholeValue) {
  const std::optional<std::string> title = "title";
  const struct {
    std::optional<IndexValue> value;
    std::optional<std::string> field;
    std::optional<std::string> text;
  } cases[] = {
      {IndexValue::raw(R"({"title":"Red bike"})"), title, "Red bike"},
      {IndexValue::parsed(nlohmann::json::parse(R"({"title":"Red bike"})")), title, "Red bike"},
      {IndexValue::raw(R"({"title":42})"), title, "42"},
      {IndexValue::raw(R"({"title":["a", "b"]})"), title, R"(["a","b"])"},
      {IndexValue::raw(R"({"title":""})"), title, R"("")"},
      {IndexValue::raw(R"({"title":{"x":true}})"), title, R"({"x":true})"},
      {IndexValue::raw(R"({"title":null})"), title, std::nullopt},
      {IndexValue::raw(R"({"name":"x"})"), title, std::nullopt},
      {IndexValue::raw(R"(["title"])"), title, std::nullopt},
      {IndexValue::raw(R"({"title": "x")"), title, std::nullopt},  // not JSON
      {IndexValue::raw(R"({"a.b":"dotted"})"), "a.b", "dotted"},
      {IndexValue::raw(R"({ "title" : "Red bike" })"), std::nullopt, R"({ "title" : "Red bike" })"},
      {IndexValue::parsed(nlohmann::json::parse(R"({ "title" : "Red bike" })")), std::nullopt,
       R"({"title":"Red bike"})"},
      {IndexValue::parsed("plain"), std::nullopt, R"("plain")"},
      {IndexValue::parsed(nullptr), std::nullopt, "null"},
      {IndexValue::raw(""), std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing case by its value, with a dash for none. The field is not shown, and
    // several cases print the same value.
    const std::string shown = c.value ? (c.value->raw_text() ? *c.value->raw_text() : c.value->parsed_value()->dump()) : "-";
    EXPECT_EQ(extract_text_from_index_value(c.value, c.field), c.text) << shown;
  }
}

}  // namespace
}  // namespace kestrova::semantic::hooks
