/*
 * Checks the conversion of text to one JSON value, including the exact wording and position of its
 * errors, and two helpers on key lists: one finds repeated keys, the other intersects two sorted
 * lists.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "kestrova_external_utils/traits/generic.hpp"

namespace kestrova::traits {
namespace {

TEST(ConvertStringToJsonValue, ReadsOneValueWithSortedKeysAndLastDuplicate) {
  auto number = convert_string_to_json_value(" 42 ");
  ASSERT_TRUE(number);
  EXPECT_EQ(*number, 42);
  auto object = convert_string_to_json_value(std::string(R"({"b":1,"a":2})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->begin().key(), "a");
  auto repeated = convert_string_to_json_value(R"({"a":1,"a":2})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, (nlohmann::json{{"a", 2}}));
}

TEST(ConvertStringToJsonValue, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{}\n\t}", "trailing characters at line 2 column 2"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& [text, error] : cases) {
    auto value = convert_string_to_json_value(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error().to_string(), error);
  }
  // 127 nested arrays are still accepted; the 128th level is the first one refused.
  EXPECT_TRUE(convert_string_to_json_value(std::string(127, '[') + std::string(127, ']')));
}

TEST(KeyListHelpers, FindDuplicatesAndIntersectSorted) {
  EXPECT_TRUE(find_duplicates({}).empty());
  EXPECT_TRUE(find_duplicates({1, 2, 3}).empty());
  auto dups = find_duplicates({5, 5, 5, 7, 7, 9});
  // Sorted here so that the check does not depend on the order in which duplicates are returned.
  std::sort(dups.begin(), dups.end());
  EXPECT_EQ(dups, (std::vector<Key>{5, 7}));
  EXPECT_EQ(intersect_sorted({1, 3, 5}, {3, 4, 5, 6}), (std::vector<Key>{3, 5}));
  // A key repeated in either list appears once in the result.
  EXPECT_EQ(intersect_sorted({1, 1, 2}, {1, 2, 2}), (std::vector<Key>{1, 2}));
  EXPECT_TRUE(intersect_sorted({1, 2}, {}).empty());
  // Above 64 bits, so a helper that narrowed keys would lose the value.
  const Key big = static_cast<Key>(1) << 100;
  EXPECT_EQ(intersect_sorted({1, big}, {big}), (std::vector<Key>{big}));
}

}  // namespace
}  // namespace kestrova::traits
