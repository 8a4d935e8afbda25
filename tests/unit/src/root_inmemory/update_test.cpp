// Updating and removing records.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/unit/src/root_inmemory/root_fixture.hpp"

namespace kestrova::root_inmemory {
namespace {

using nlohmann::json;
using root_item::DependingKeysMap;
using testing::kCurrent;
using testing::ref;

class UpdateTest : public testing::RootFixture {};

std::optional<value_types::IndexValue> parsed(const char* text) { return value_types::IndexValue::parsed(json::parse(text)); }

TEST_F(UpdateTest, MergeTable) {
  struct Case {
    std::string stored;
    std::string update;
    bool allow_new_fields;
    std::string result;  // the stored value afterwards
    std::optional<value_types::IndexValue> old_values;
    std::optional<value_types::IndexValue> new_values;
    bool changed;
  };
  const Case cases[] = {
      {R"({"age":30,"name":"A"})", R"({"age":31})", true, R"({"age":31,"name":"A"})", parsed(R"({"age":30})"),
       parsed(R"({"age":31})"), true},
      {R"({"age":31,"name":"A"})", R"({"age":31})", true, R"({"age":31,"name":"A"})", std::nullopt,
       parsed(R"({"age":31})"), false},
      // Without new fields a member the record lacks neither reaches it nor is indexed.
      {R"({"name":"A"})", R"({"city":"Oslo","name":"B"})", false, R"({"name":"B"})", parsed(R"({"name":"A"})"),
       parsed(R"({"name":"B"})"), true},
      {R"({"name":"A"})", R"({"city":"Oslo"})", true, R"({"city":"Oslo","name":"A"})", std::nullopt,
       parsed(R"({"city":"Oslo"})"), true},
      // 1 and 1.0 are different values.
      {R"({"n":1})", R"({"n":1.0})", true, R"({"n":1.0})", parsed(R"({"n":1})"), parsed(R"({"n":1.0})"), true},
      {R"({"n":[1,{"a":2}]})", R"({"n":[1,{"a":2}]})", true, R"({"n":[1,{"a":2}]})", std::nullopt,
       parsed(R"({"n":[1,{"a":2}]})"), false},
      // A stored value that is not an object takes no members and is written back compact.
      {R"([1, 2])", R"({"a":1})", true, "[1,2]", std::nullopt, parsed("{}"), false},
      // An update that is not an object replaces the value as sent: a change, whose old members (if the
      // old value had any) leave the index.
      {"41", "42", true, "42", std::nullopt, std::nullopt, true},
      {R"({"a":1})", R"( [3,  4] )", true, R"( [3,  4] )", parsed(R"({"a":1})"), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " <- " + c.update);
    const Key key = add("users", c.stored);
    const std::size_t before = stored_bytes("users", key)->size() + kRecordOverhead;
    auto listener = listen("users", kCurrent);
    auto updated = update("users", key, c.update, std::nullopt, c.allow_new_fields);
    ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
    EXPECT_EQ(updated->key, key);
    // The sizes volume accounting counts the change by.
    EXPECT_EQ(updated->volume, kCurrent);
    EXPECT_EQ(updated->previous_size, before);
    EXPECT_EQ(updated->size, stored_bytes("users", key)->size() + kRecordOverhead);
    EXPECT_EQ(item("users", key).value, c.result);
    EXPECT_EQ(updated->old_values, c.old_values);
    EXPECT_EQ(updated->new_values, c.new_values);
    EXPECT_EQ(updated->changed, c.changed);
    // Written and announced even when nothing changed.
    EXPECT_EQ(drain(listener), (std::vector<ChangeMessage>{{key, c.result}}));
  }

  // The same text as stored, not an object: nothing is written or announced.
  const Key same = add("users", "41");
  auto listener = listen("users", kCurrent);
  auto unchanged = update("users", same, "41", 500);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_FALSE(unchanged->changed);
  EXPECT_EQ(unchanged->size, unchanged->previous_size);
  EXPECT_TRUE(drain(listener).empty());
}

TEST_F(UpdateTest, ExpiryMovesOnlyWithAnObjectUpdate) {
  const Key key = add("users", R"({"a":1})", {.expiry = 100});
  auto kept = update("users", key, R"({"a":1})");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->previous_expiry, 100u);
  EXPECT_EQ(kept->expiry, 100u);

  auto moved = update("users", key, R"({"a":1})", 200);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->previous_expiry, 100u);  // the bucket the key is registered in
  EXPECT_EQ(moved->expiry, 200u);
  EXPECT_FALSE(moved->changed);  // a new expiry alone is no change of the value
  EXPECT_EQ(item("users", key).expiration_time, 200u);

  auto replaced = update("users", key, "7", 300);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->previous_expiry, 200u);
  EXPECT_EQ(replaced->expiry, 200u);
  EXPECT_EQ(item("users", key).expiration_time, 200u);

  const Key fresh = add("users", R"({"a":1})");
  auto first = update("users", fresh, R"({"a":1})", 50);
  EXPECT_EQ(first->previous_expiry, 0u);
  EXPECT_EQ(first->expiry, 50u);
}

TEST_F(UpdateTest, TimestampFields) {
  const std::int64_t day = 86'400'000'000'000;
  const Key key = add("users", R"({"timestamps":{"created":"1970-01-02 00:00:00"},"n":1})");

  auto moved = update("users", key, R"({"timestamps":{"created":"1970-01-03 00:00:00"},"n":2})");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->old_timestamps, (root_item::TimestampMap{{"created", day}}));
  EXPECT_EQ(moved->new_timestamps, (root_item::TimestampMap{{"created", 2 * day}}));
  EXPECT_EQ(moved->old_values, parsed(R"({"n":1})"));
  EXPECT_EQ(moved->new_values, parsed(R"({"n":2})"));
  EXPECT_TRUE(moved->changed);
  root_item::RootItem stored = item("users", key);
  EXPECT_EQ(stored.value, R"({"created":"1970-01-03 00:00:00","n":2})");
  EXPECT_EQ(stored.timestamps, (root_item::TimestampMap{{"created", 2 * day}}));

  // A text that no layout recognises is an ordinary member; the instant stays.
  auto plain = update("users", key, R"({"created":"soon"})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->new_timestamps);
  EXPECT_EQ(plain->new_values, parsed(R"({"created":"soon"})"));
  stored = item("users", key);
  EXPECT_EQ(stored.timestamps, (root_item::TimestampMap{{"created", 2 * day}}));

  // A number for a timestamp field is refused and nothing changes.
  const Record before = *stored_bytes("users", key);
  EXPECT_EQ(update("users", key, R"({"created":5,"n":9})").error().to_string(), "Timestamp parsing error");
  EXPECT_EQ(*stored_bytes("users", key), before);

  // A record without that timestamp field merges the text as an ordinary member.
  const Key other = add("users", R"({"n":1})");
  auto merged = update("users", other, R"({"timestamps":{"created":"1970-01-02 00:00:00"}})");
  ASSERT_TRUE(merged.has_value());
  EXPECT_FALSE(merged->new_timestamps);
  EXPECT_EQ(item("users", other).value, R"({"created":"1970-01-02 00:00:00","n":1})");
}

TEST_F(UpdateTest, PointerMembersRetargetExistingPointers) {
  const Key alice = add("users", R"({"name":"alice"})");
  const Key bob = add("users", R"({"name":"bob"})");
  const Key order = add("orders", R"({"total":1,"pointers":{"owner":)" + ref("users", alice) + "}}");

  auto same = update("orders", order, R"({"owner":)" + ref("users", alice) + R"(,"total":2})");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->new_values, parsed(R"({"total":2})"));  // the pointer member is not a value member
  EXPECT_EQ(item("users", alice).depending_keys, (DependingKeysMap{{"orders", {order}}}));

  const Key gone = alice + 1000;
  const Record before = *stored_bytes("orders", order);
  EXPECT_EQ(update("orders", order, R"({"owner":)" + ref("users", gone) + "}").error().to_string(),
            "Corresponding pointer " + key_to_string(gone) + " not found");
  EXPECT_EQ(*stored_bytes("orders", order), before);
  EXPECT_EQ(update("orders", order, R"({"owner":"alice"})").error().to_string(), "Value parsing error");

  auto moved = update("orders", order, R"({"owner":)" + ref("users", bob) + "}");
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(moved->changed);
  EXPECT_EQ(item("orders", order).pointers, (root_item::PointerMap{{"owner", {"users", bob}}}));
  EXPECT_EQ(item("users", alice).depending_keys, DependingKeysMap{});
  EXPECT_EQ(item("users", bob).depending_keys, (DependingKeysMap{{"orders", {order}}}));

  // A failed link moves back the back-references moved before it.
  const Key carol = add("users", R"({"name":"carol"})");
  const Key pair = add("orders", R"({"pointers":{"a":)" + ref("users", alice) + R"(,"b":)" + ref("users", bob) + "}}");
  EXPECT_EQ(update("orders", pair, R"({"a":)" + ref("users", carol) + R"(,"b":)" + ref("users", gone) + "}")
                .error()
                .to_string(),
            "Corresponding pointer " + key_to_string(gone) + " not found");
  EXPECT_EQ(item("users", alice).depending_keys, (DependingKeysMap{{"orders", {pair}}}));
  EXPECT_EQ(item("users", carol).depending_keys, DependingKeysMap{});
  ASSERT_TRUE(remove("orders", pair).has_value());

  // Pointing at itself: the record's own depending keys change with it.
  auto self = update("orders", order, R"({"owner":)" + ref("orders", order) + "}");
  ASSERT_TRUE(self.has_value());
  const root_item::RootItem stored = item("orders", order);
  EXPECT_EQ(stored.pointers, (root_item::PointerMap{{"owner", {"orders", order}}}));
  EXPECT_EQ(stored.depending_keys, (DependingKeysMap{{"orders", {order}}}));
  EXPECT_EQ(item("users", bob).depending_keys, DependingKeysMap{});
}

TEST_F(UpdateTest, MissingLevelsAndUnreadableRecords) {
  const Key key = add("users", R"({"a":1})");
  struct Case {
    std::string keyspace;
    Key key;
    std::string update;
    std::string error;
  };
  const Case cases[] = {
      {"nope", key, "{}", "Keyspace nope not found"},
      {"users", Key{4242} << 32, "{}", "Internal volume not found 4242"},
      {"users", key + 1, "{}", "Key not found: " + key_to_string(key + 1)},
      {"users", key, "{", "Value parsing error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update(c.keyspace, c.key, c.update).error().to_string(), c.error);
    if (c.error != "Value parsing error") {
      EXPECT_EQ(remove(c.keyspace, c.key).error().to_string(), c.error);
    }
  }
  EXPECT_EQ(root_.update_item_root_inmemory(testing::text("x"), testing::text("users"), key, "{}", {}, true)
                .error()
                .to_string(),
            "Store x not found");

  damage("users", key);
  EXPECT_EQ(update("users", key, "{}").error().to_string(), "Value parsing error");
  // A record that cannot be decoded stays removed.
  EXPECT_EQ(remove("users", key).error().to_string(), "Value parsing error");
  EXPECT_EQ(remove("users", key).error().to_string(), "Key not found: " + key_to_string(key));
}

TEST_F(UpdateTest, RemovalUnlinksAnnouncesAndReportsTheRecord) {
  const Key alice = add("users", R"({"name":"alice"})");
  const Key bob = add("users", R"({"name":"bob"})");
  const Key order = add("orders", R"({"timestamps":{"at":"1970-01-02 00:00:00"},"pointers":{"a":)" +
                                      ref("users", alice) + R"(,"b":)" + ref("users", bob) + "}}",
                        {.expiry = 77, .schema = "receipt"});
  const std::size_t bytes = stored_bytes("orders", order)->size();
  auto listener = listen("orders", kCurrent);

  auto removed = remove("orders", order);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->key, order);
  EXPECT_EQ(removed->value, value_types::IndexValue::raw(R"({"at":"1970-01-02 00:00:00"})"));
  EXPECT_EQ(removed->expiry, 77u);
  EXPECT_EQ(removed->timestamps, (root_item::TimestampMap{{"at", 86'400'000'000'000}}));
  EXPECT_EQ(removed->schema, "receipt");
  EXPECT_EQ(removed->volume, kCurrent);
  EXPECT_EQ(removed->size, bytes + 40);
  EXPECT_EQ(item("users", alice).depending_keys, DependingKeysMap{});
  EXPECT_EQ(item("users", bob).depending_keys, DependingKeysMap{});
  EXPECT_EQ(drain(listener), (std::vector<ChangeMessage>{{order, std::nullopt}}));
}

TEST_F(UpdateTest, RemovalWithAFailingUnlinkPutsTheRecordBackButAGoneTargetCountsAsUnlinked) {
  const Key alice = add("users", R"({"name":"alice"})");
  const Key bob = add("users", R"({"name":"bob"})");
  const Key order = add("orders", R"({"pointers":{"a":)" + ref("users", alice) + R"(,"b":)" + ref("users", bob) + "}}");
  const Record before = *stored_bytes("orders", order);

  damage("users", bob);
  auto listener = listen("orders", kCurrent);
  EXPECT_EQ(remove("orders", order).error().to_string(), "Value parsing error");
  EXPECT_EQ(*stored_bytes("orders", order), before);
  EXPECT_EQ(item("users", alice).depending_keys, (DependingKeysMap{{"orders", {order}}}));  // linked again
  EXPECT_TRUE(drain(listener).empty());

  ASSERT_TRUE(remove("users", bob).error().to_string() == "Value parsing error");  // bob is gone now
  ASSERT_TRUE(remove("users", alice).has_value());
  auto removed = remove("orders", order);
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_FALSE(stored_bytes("orders", order));
}

// When the record cannot be put back (another record took its key while the unlink was failing) it is
// gone: the removal reports it together with the unlink error, so its follow-up runs, and says so in the
// log; the record that took the key stays. A writer keeps trying the key until it lands in that moment.
TEST_F(UpdateTest, ARecordThatCannotBePutBackIsReportedRemovedWithTheError) {
  const Key bob = add("users", R"({"name":"bob"})");
  InsertInput custom;
  custom.custom_key = "5";
  const Key order = add("orders", R"({"n":1,"pointers":{"b":)" + ref("users", bob) + "}}", std::move(custom));
  const Record before = *stored_bytes("orders", order);
  damage("users", bob);

  std::atomic<bool> stop{false};
  std::thread taker([&] {
    const std::optional<std::string> key = "5";
    while (!stop.load()) {
      (void)root_.insert_empty_record_root_inmemory(testing::text("s"), testing::text("orders"), key, {});
    }
  });
  std::optional<Removal> lost;
  for (int i = 0; i < 200000 && !lost; ++i) {
    auto removal = root_.remove_key_root_inmemory(testing::text("s"), testing::text("orders"), order);
    ASSERT_TRUE(removal.error.has_value());
    ASSERT_EQ(removal.error->to_string(), "Value parsing error");
    if (removal.removed) {
      lost = std::move(removal);
    } else {
      ASSERT_EQ(*stored_bytes("orders", order), before);  // put back as it was
    }
  }
  stop.store(true);
  taker.join();

  ASSERT_TRUE(lost) << "the key was never taken while the removal ran";
  EXPECT_EQ(lost->removed->key, order);
  EXPECT_EQ(lost->removed->value, value_types::IndexValue::raw(R"({"n":1})"));
  EXPECT_EQ(item("orders", order).value, "");  // the record that took the key
  const auto logged = errors();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
    return line.starts_with("Record 5 of s/orders is removed: unlinking it from ") &&
           line.ends_with("and it could not be put back (its key holds another record)");
  }));
}

}  // namespace
}  // namespace kestrova::root_inmemory
