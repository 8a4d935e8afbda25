// Pointer references, the checks of the records they name, and depending keys.
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/src/root_inmemory/root_fixture.hpp"

namespace kestrova::root_inmemory {
namespace {

using nlohmann::json;
using root_item::DependingKeysMap;
using testing::kCurrent;
using testing::ref;

// Follows pointer references from JSON text to links between stored records. Inserting a value
// with a "pointers" object parses each reference, checks the record it names, takes the object out
// of the stored text and adds the new key to the target's depending keys. A link therefore exists
// on both sides, and the tests read both. Targets have to be stored before the records that point
// at them, and refused inserts are checked for leaving neither a record nor a link behind.
class PointersTest : public testing::RootFixture {};

TEST(PointerReference, ReadingTable) {
  struct Case {
    std::string reference;
    std::string keyspace;  // empty: refused with `error`
    Key key;
    std::string error;
  };
  // Only the first two elements count, so a four-element array still gives key 17. The key has to
  // be text: "+17" reads as 17, while the bare number 17 is refused.
  const Case cases[] = {
      {R"(["users","+17"])", "users", 17, ""},
      {R"(["users","17","ignored",3])", "users", 17, ""},
      {R"(["users",17])", "", 0, "Invalid request"},
      {R"(["users"])", "", 0, "Invalid request"},
      {R"({"users":"17"})", "", 0, "Value parsing error"},
      {R"(["users","17x"])", "", 0, "Pointing key parsing error 17x"},
      {R"([5,"17"])", "", 0, "Invalid request"},
      {R"([5,"17x"])", "", 0, "Pointing key parsing error 17x"},  // the key is read first
  };
  for (const Case& c : cases) {
    auto target = RootInmemory::get_foreign_items(json::parse(c.reference));
    if (c.keyspace.empty()) {
      ASSERT_FALSE(target.has_value()) << c.reference;
      EXPECT_EQ(target.error().to_string(), c.error) << c.reference;
    } else {
      ASSERT_TRUE(target.has_value()) << c.reference;
      EXPECT_EQ(target->keyspace, c.keyspace);
      EXPECT_EQ(target->key, c.key);
    }
  }
}

TEST_F(PointersTest, InsertTakesThePointersOutChecksThemAndLinksBack) {
  const Key alice = add("users", R"({"name":"alice"})");
  const Key bob = add("users", R"({"name":"bob"})");
  // ref gives a JSON array such as ["users","5"], so it is spliced into the text without quotes
  // around it.
  const Key order = add("orders", R"({"total":3,"pointers":{"owner":)" + ref("users", alice) +
                                      R"(,"seller":)" + ref("users", bob) + "}}");
  const root_item::RootItem stored = item("orders", order);
  EXPECT_EQ(stored.value, R"({"total":3})");
  EXPECT_EQ(stored.pointers,
            (root_item::PointerMap{{"owner", {"users", alice}}, {"seller", {"users", bob}}}));
  // Depending keys are grouped by the keyspace of the pointing record, which is why this entry is
  // under "orders" and not under "users".
  EXPECT_EQ(item("users", alice).depending_keys, (DependingKeysMap{{"orders", {order}}}));

  // A second pointing record joins the same set; the same link twice stays one entry.
  const Key second = add("orders", R"({"pointers":{"owner":)" + ref("users", alice) + "}}");
  // The arguments are the pointing keyspace, the target's keyspace, the pointing key and the
  // target key. The insert has already made this link, so the call repeats it.
  ASSERT_TRUE(root_.insert_depending_key("s", "orders", "users", second, alice));
  EXPECT_EQ(item("users", alice).depending_keys, (DependingKeysMap{{"orders", {order, second}}}));

  ASSERT_TRUE(root_.remove_depending_key("s", "orders", "users", order, alice));
  EXPECT_EQ(item("users", alice).depending_keys, (DependingKeysMap{{"orders", {second}}}));
  // The last key takes its "orders" group with it: what remains is a map without groups, not a
  // group with an empty set.
  ASSERT_TRUE(root_.remove_depending_key("s", "orders", "users", second, alice));
  EXPECT_EQ(item("users", alice).depending_keys, DependingKeysMap{});  // emptied, not absent
}

TEST_F(PointersTest, ReferencesThatNameNoUsableRecordAreRefused) {
  // This record exists and can be read; having an expiry is enough to make it unusable as a
  // target.
  const Key expiring = add("users", "1", {.expiry = 4'000'000'000});
  // This key names the existing volume 7000 but is not stored there, so the record is what is
  // missing. The next key names volume 4242, which has no key map, and fails one level earlier.
  const Key absent = (Key{1} << 64) | (Key{kCurrent} << 32) | 1;
  const Key no_volume = Key{4242} << 32;
  struct Case {
    std::string pointers;
    std::string error;
  };
  const Case cases[] = {
      {R"({"p":["nope","1"]})", "Keyspace nope with corresponding pointer does not exist"},
      {R"({"p":)" + ref("users", no_volume) + "}", "Internal volume not found 4242"},
      {R"({"p":)" + ref("users", absent) + "}", "Corresponding pointer " + key_to_string(absent) + " not found"},
      {R"({"p":)" + ref("users", expiring) + "}", "Corresponding pointer " + key_to_string(expiring) + " has expiration flag"},
      // Fields are checked in ascending order of their names.
      {R"({"b":["nope","1"],"a":)" + ref("users", expiring) + "}",
       "Corresponding pointer " + key_to_string(expiring) + " has expiration flag"},
      {R"({"a":[1]})", "Invalid request"},
  };
  for (const Case& c : cases) {
    auto refused = insert("orders", R"({"pointers":)" + c.pointers + "}");
    ASSERT_FALSE(refused.has_value()) << c.pointers;
    EXPECT_EQ(refused.error().to_string(), c.error);
  }
  EXPECT_EQ((*root_.find_keyspace("s", "orders")->get(kCurrent))->size(), 0u);
  // Absent rather than an empty map: no refused insert got as far as linking back.
  EXPECT_FALSE(item("users", expiring).depending_keys);
}

TEST_F(PointersTest, DependingKeyChangesNameTheMissingLevelAndLeaveDamagedRecordsAlone) {
  const Key target = add("users", "1");
  struct Case {
    std::string keyspace;
    Key key;
    std::string error;
  };
  // A missing volume is reported here as a missing keyspace, whereas the check made during an
  // insert names the volume.
  const Case cases[] = {
      {"nope", target, "Keyspace nope with corresponding pointer does not exist"},
      {"users", Key{4242} << 32, "Keyspace users with corresponding pointer does not exist"},
      {"users", target + 1, "Corresponding pointer " + key_to_string(target + 1) + " not found"},
  };
  for (const Case& c : cases) {
    // Key 1 is not stored in "orders", yet each error is about the target: the pointing side is
    // not what these calls complain about.
    EXPECT_EQ(root_.insert_depending_key("s", "orders", c.keyspace, 1, c.key).error().to_string(), c.error);
    EXPECT_EQ(root_.remove_depending_key("s", "orders", c.keyspace, 1, c.key).error().to_string(), c.error);
  }
  EXPECT_EQ(root_.insert_depending_key("other", "orders", "users", 1, target).error().to_string(),
            "Store other not found");

  damage("users", target);
  // Read before the attempt, so the comparison below shows that a record which cannot be decoded
  // is not overwritten.
  const Record damaged = *stored_bytes("users", target);
  EXPECT_EQ(root_.insert_depending_key("s", "orders", "users", 1, target).error().to_string(), "Value parsing error");
  EXPECT_EQ(*stored_bytes("users", target), damaged);
}

}  // namespace
}  // namespace kestrova::root_inmemory
