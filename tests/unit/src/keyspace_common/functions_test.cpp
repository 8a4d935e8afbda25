/*
 * Checks the helpers that turn loosely typed request parts into volume numbers, pointer pairs and
 * pointer metadata. Unreadable volume texts are skipped, while a malformed pointer criterion or
 * "pointers" member comes back as an error whose text is compared exactly. Taking pointer criteria
 * changes the object passed in, so those checks look at both the result and what is left behind.
 */
#include "src/keyspace_common/functions.hpp"

#include <gtest/gtest.h>

namespace kestrova::keyspace_common {
namespace {

using nlohmann::json;

TEST(KeyspaceCommon, VolumeListsKeepOnlyTextsThatNameAVolume) {
  // "+3" reads as 3, and 4294967295 is the largest 32-bit value, so 4294967296 is skipped rather
  // than wrapped to 0. The leading space is enough to skip " 5". Accepted numbers keep the order
  // of their texts.
  const std::vector<std::string> texts{"7", "+3", "0", "4294967295", "4294967296", "-1", "", "x", " 5", "12"};
  EXPECT_EQ(parse_volume_list(texts), (std::vector<std::uint32_t>{7, 3, 0, 4294967295u, 12}));
}

TEST(KeyspaceCommon, PointerCriterionNeedsTwoLeadingTexts) {
  struct Case {
    json entry;
    bool valid;
  };
  const Case cases[] = {
      {json::array({"users", "42"}), true},
      {json::array({"users", "42", 7}), true},
      {json::array({"users"}), false},
      {json::array(), false},
      {json::array({"users", 42}), false},
      {json::array({1, "42"}), false},
  };
  for (const Case& c : cases) {
    auto read = read_pointer_criterion(c.entry);
    ASSERT_EQ(read.has_value(), c.valid) << c.entry.dump();
    if (c.valid) {
      EXPECT_EQ(*read, (std::pair<std::string, std::string>("users", "42")));
    } else {
      EXPECT_EQ(read.error().stringify(), "Invalid request");
    }
  }
}

TEST(KeyspaceCommon, PointerCriteriaAreTakenOutOfTheCriteria) {
  json criteria{{"pointers", {{"owner", {"users", "1"}}}}, {"age", 3}};
  auto taken = take_pointer_criteria(criteria);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (json{{"owner", {"users", "1"}}}));
  EXPECT_EQ(criteria, (json{{"age", 3}}));

  // The first call removed the member, so this one covers its absence, which is an empty object
  // and not an error.
  auto none = take_pointer_criteria(criteria);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, json::object());

  // A refused member is still taken out.
  json wrong{{"pointers", json::array()}};
  auto refused = take_pointer_criteria(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stringify(), "Search Criteria parsing error");
  EXPECT_EQ(wrong, json::object());
}

TEST(KeyspaceCommon, PointerMetadataJoinsAnObjectAndReplacesAnythingElse) {
  const json metadata{{"__keyspace__", "users"}, {"__key__", "42"}};
  // The numeric key 42 is stored as the text "42".
  EXPECT_EQ(with_pointer_metadata(std::nullopt, "users", 42), metadata);
  EXPECT_EQ(with_pointer_metadata(json("text"), "users", 42), metadata);
  EXPECT_EQ(with_pointer_metadata(json::array({1}), "users", 42), metadata);
  EXPECT_EQ(with_pointer_metadata(json{{"name", "a"}}, "users", 42),
            (json{{"name", "a"}, {"__keyspace__", "users"}, {"__key__", "42"}}));
}

}  // namespace
}  // namespace kestrova::keyspace_common
