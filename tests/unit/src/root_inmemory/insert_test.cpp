// Inserting records: how the value is stored and indexed, keys and volumes, announcements and refusals.
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/src/root_inmemory/root_fixture.hpp"

namespace kestrova::root_inmemory {
namespace {

using nlohmann::json;
using testing::kCurrent;
using testing::ref;
using testing::text;

class InsertTest : public testing::RootFixture {};

TEST_F(InsertTest, ValueTable) {
  struct Case {
    std::string value;
    std::string stored;  // empty: refused with `error`
    std::optional<json> index;  // none: the stored text, unparsed
    root_item::TimestampMap timestamps;
    std::string error;
  };
  const std::int64_t day = 86'400'000'000'000;
  const Case cases[] = {
      // Neither trigger: stored as sent, never parsed.
      {R"({ "b": 2, "a": 1 })", R"({ "b": 2, "a": 1 })", std::nullopt, {}, ""},
      {"not json", "not json", std::nullopt, {}, ""},
      // A "pointers" object goes; the rewritten text is compact with sorted members.
      {R"({ "b": 1, "pointers": {}, "a": 2 })", R"({"a":2,"b":1})", json{{"a", 2}, {"b", 1}}, {}, ""},
      // Triggered but nothing to take out: the text stays as sent.
      {R"({"pointers": 5, "x": 1})", R"({"pointers": 5, "x": 1})", json{{"pointers", 5}, {"x", 1}}, {}, ""},
      {R"({"note": "see timestamps"})", R"({"note": "see timestamps"})", json{{"note", "see timestamps"}}, {}, ""},
      {R"({"timestamps": 3})", R"({"timestamps": 3})", json{{"timestamps", 3}}, {}, ""},
      // Timestamp members move up (replacing a member of the same name); only the recognised ones count.
      {R"({"when": "x", "timestamps": {"when": "1970-01-02 00:00:00", "n": 5}, "a": 1})",
       R"({"a":1,"n":5,"when":"1970-01-02 00:00:00"})", json{{"a", 1}, {"n", 5}}, {{"when", day}}, ""},
      {R"({"timestamps": {"y2k": "2000-01-01 00:00:00"}})", R"({"y2k":"2000-01-01 00:00:00"})", json::object(),
       {{"y2k", 946'684'800'000'000'000}}, ""},
      {R"({"timestamps": {"x": "not a date"}})", "", {}, {}, "Timestamp parsing error"},
      {R"({"timestamps": {}})", "", {}, {}, "Timestamp parsing error"},
      {R"({"timestamps": {"x": "2021-02-30 00:00:00"}})", "", {}, {}, "Timestamp parsing error"},
      {R"({"timestamps": )", "", {}, {}, "Value parsing error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto inserted = insert("users", c.value);
    if (c.stored.empty()) {
      ASSERT_FALSE(inserted.has_value());
      EXPECT_EQ(inserted.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(inserted.has_value()) << inserted.error().to_string();
    const root_item::RootItem stored = item("users", inserted->key);
    EXPECT_EQ(stored.value, c.stored);
    EXPECT_FALSE(stored.pointers);
    EXPECT_EQ(stored.timestamps, c.timestamps.empty() ? std::nullopt : std::optional(c.timestamps));
    EXPECT_EQ(inserted->timestamps, stored.timestamps);
    EXPECT_EQ(inserted->index_value,
              c.index ? value_types::IndexValue::parsed(*c.index) : value_types::IndexValue::raw(c.stored));
    EXPECT_EQ(inserted->size, stored_bytes("users", inserted->key)->size() + 40);
  }
  EXPECT_EQ(errors().size(), 2u);  // the impossible date and the broken text
}

TEST_F(InsertTest, OrderedKeysNameTheirVolumeAndTheRecordIsAnnouncedThere) {
  auto listener = listen("users", kCurrent);
  auto inserted = insert("users", R"({"a":1})", {.expiry = 99, .schema = "unenforced"});
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(key_volume(inserted->key), kCurrent);
  EXPECT_EQ(inserted->volume, kCurrent);
  const root_item::RootItem stored = item("users", inserted->key);
  EXPECT_EQ(stored.expiration_time, 99u);
  EXPECT_EQ(stored.schema, "unenforced");  // kept although no schema of that name is enforced
  EXPECT_EQ(drain(listener), (std::vector<ChangeMessage>{{inserted->key, R"({"a":1})"}}));

  // The bulk insert's volume choice is used in place of the current volume.
  auto elsewhere = insert("users", "1", {.volume = 0});
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(key_volume(elsewhere->key), 0u);
}

TEST_F(InsertTest, ClientKeysLiveInTheVolumeTheyName) {
  auto zero = listen("users", 0);
  auto inserted = insert("users", "5", {.custom_key = "+5", .volume = kCurrent});
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(inserted->key, Key{5});
  EXPECT_EQ(inserted->volume, 0u);  // the volume input does not apply to a client key
  EXPECT_EQ(drain(zero), (std::vector<ChangeMessage>{{Key{5}, "5"}}));
  EXPECT_EQ(item("users", 5).value, "5");

  // A client key with bits 32..63 set is stored where every look-up by key searches.
  const Key high = (Key{1} << 64) | (Key{kCurrent} << 32) | 9;
  auto placed = insert("users", "9", {.custom_key = key_to_string(high)});
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->volume, kCurrent);
  EXPECT_EQ(item("users", high).value, "9");
  EXPECT_EQ(root_.get_keys_root_inmemory("s", "users", {.volumes = {std::to_string(kCurrent)}}).value(),
            std::vector<std::string>{key_to_string(high)});

  struct Refusal {
    std::string keyspace;
    std::string key;
    std::string value;
    std::string error;
  };
  add_keyspace("no_zero", {kCurrent}, kCurrent);
  const Refusal refusals[] = {
      {"users", "5", "6", "Key already exists"},
      {"no_zero", "5", "6", "Internal volume not found 0"},
      {"users", key_to_string(Key{12345} << 32), "6", "Internal volume not found 12345"},
      {"users", "-5", "6", "Key parsing error -5"},
      // Problems of the value come before problems of the key.
      {"users", "x", R"({"pointers":{"p":["nope","1"]}})", "Keyspace nope with corresponding pointer does not exist"},
  };
  for (const Refusal& r : refusals) {
    auto refused = insert(r.keyspace, r.value, {.custom_key = r.key});
    ASSERT_FALSE(refused.has_value()) << r.key;
    EXPECT_EQ(refused.error().to_string(), r.error);
  }
  EXPECT_EQ(item("users", 5).value, "5");
  EXPECT_TRUE(drain(zero).empty());
}

TEST_F(InsertTest, MissingLevelsAndEnforcedSchemas) {
  EXPECT_EQ(insert("unregistered", "1").error().to_string(), "Internal system error");
  EXPECT_EQ(insert("users", "1", {.store = text("other")}).error().to_string(), "Internal system error");

  // Registered in the structure but not in the root.
  structure_.root_inmemory_current.try_emplace("ghost", traits::keyspace_record::make_keyspace_map());
  (*structure_.root_inmemory_current.get("s"))
      ->insert("ghost", std::make_shared<traits::keyspace_record::KeyspaceRecord>(
                            kCurrent, 0, traits::volume_naming::VolumeUsage{}, false, false));
  EXPECT_EQ(insert("ghost", "1").error().to_string(), "Keyspace ghost not found");

  // The current volume has no key map: refused, and nothing is stored.
  add_keyspace("rotated", {0}, kCurrent + 1);
  EXPECT_EQ(insert("rotated", "1").error().to_string(), "Internal volume not found 7001");
  EXPECT_EQ((*root_.find_keyspace("s", "rotated")->get(0))->size(), 0u);

  ASSERT_TRUE(run(structure_.enforced_schemas.enforce_schema("s", "users", "person", json::parse(R"({"name":["String"]})"))));
  struct Case {
    std::string value;
    bool stored;
  };
  const Case cases[] = {
      {R"({"name":"A"})", true},
      {R"({"name":1})", false},
      {R"({"name":"A","extra":1})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    auto inserted = insert("users", c.value, {.schema = "person"});
    EXPECT_EQ(inserted.has_value(), c.stored) << c.value;
    if (!inserted) {
      EXPECT_EQ(inserted.error().to_string(), "Schema mismatch or definition error");
    }
  }
}

}  // namespace
}  // namespace kestrova::root_inmemory
