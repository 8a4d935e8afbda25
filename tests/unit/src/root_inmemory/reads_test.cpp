// Reading records and values, pointer expansion, and key listings.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/src/root_inmemory/root_fixture.hpp"

namespace kestrova::root_inmemory {
namespace {

using server::requests::store::ResultOrder;
using testing::kCurrent;
using testing::ref;

// Reads back stored records as single values, as text checks over many keys, and as listings by
// volume. Pointed values are fetched when the pointing record is read, so removing a target shows
// in the next expanded read, and after such a read the dead link is gone from the stored record
// too. Plain reads return the stored text unparsed; wrapping and expansion have to parse it and
// can fail where a plain read succeeds. The listing tests fill a keyspace of their own by hand, so
// that the volume of each key is known.
class ReadsTest : public testing::RootFixture {
 protected:
  Result<std::string> value(const std::string& keyspace, Key key, ValueOptions options = {}) {
    return root_.get_value_root_inmemory("s", keyspace, key, options);
  }
};

TEST_F(ReadsTest, PlainAndWrappedValues) {
  const Key key = add("users", R"({ "b": 1, "a": [2] })");
  EXPECT_EQ(value("users", key).value(), R"({ "b": 1, "a": [2] })");
  // Wrapping parses the value, so its members come back sorted and without spaces, unlike the
  // plain read above.
  EXPECT_EQ(value("users", key, {.key_included = true}).value(),
            R"({"__key__":")" + key_to_string(key) + R"(","__value__":{"a":[2],"b":1}})");

  struct Case {
    std::string store;
    std::string keyspace;
    Key key;
    std::string error;
  };
  // The third key is the stored one with bits 32 to 63 cleared and then set to 4242, so it differs
  // in its volume alone.
  const Case cases[] = {
      {"x", "users", key, "Store x not found"},
      {"s", "nope", key, "Keyspace nope not found"},
      {"s", "users", (key & ~(Key{0xFFFFFFFF} << 32)) | (Key{4242} << 32), "Internal volume not found 4242"},
      {"s", "users", key + 1, "Key not found: " + key_to_string(key + 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root_.get_value_root_inmemory(c.store, c.keyspace, c.key, {}).error().to_string(), c.error);
    EXPECT_EQ(root_.get_item_root_inmemory(c.store, c.keyspace, c.key).error().to_string(), c.error);
  }

  const Key broken = add("users", "not json");
  EXPECT_EQ(value("users", broken).value(), "not json");
  EXPECT_EQ(value("users", broken, {.key_included = true}).error().to_string(), "Value parsing error");
}

TEST_F(ReadsTest, TextChecksOfManyRecordsAcrossVolumes) {
  const Key first = add("users", R"({"a":1})");
  // Key 5 has no bits set above 31 and so lands in volume 0, while the generated keys go to the
  // current volume.
  const Key low = add("users", R"({"a":2})", {.custom_key = "5"});
  const Key second = add("users", R"({"a":3})");
  const Key damaged = add("users", R"({"a":4})");
  damage("users", damaged);
  ASSERT_NE(key_volume(low), key_volume(first));
  const Key in_no_volume = (first & ~(Key{0xFFFFFFFF} << 32)) | (Key{4242} << 32);
  // Volumes alternate, so each run of keys in one volume is looked up apart from the next.
  const std::vector<std::pair<Key, std::string_view>> checked = {
      {first, R"({"a":1})"}, {low, R"({"a":2})"}, {second, R"({"a":1})"},    {second + 100, R"({"a":3})"},
      {in_no_volume, "{}"},  {damaged, R"({"a":4})"}, {first, R"({"a":1})"},
  };
  // True and false tell whether the text matches; no answer means no readable record, as for the
  // unused key, the volume that does not exist and the damaged bytes. Answers follow the input
  // order, and the repeated first key is answered again.
  EXPECT_EQ(root_.holds_value_texts("s", "users", checked),
            (std::vector<std::optional<bool>>{true, true, false, std::nullopt, std::nullopt, std::nullopt, true}));
  // A missing store or keyspace holds none of them.
  EXPECT_EQ(root_.holds_value_texts("s", "nope", checked), std::vector<std::optional<bool>>(checked.size()));
  // The expected list is seven empty optionals, one for each key asked about, and not an empty
  // list.
  EXPECT_EQ(root_.holds_value_texts("x", "users", checked), std::vector<std::optional<bool>>(checked.size()));
}

TEST_F(ReadsTest, PointerExpansionAndMetadata) {
  const Key alice = add("users", R"({"name":"alice"})");
  const Key number = add("users", "42");
  const Key order = add("orders", R"({"total":3,"pointers":{"owner":)" + ref("users", alice) + R"(,"n":)" +
                                      ref("users", number) + "}}");
  // The closing brace is left off because the expanded form continues with the record's own
  // members; the expectation without expansion adds it. The number has no members, so its metadata
  // object is complete.
  const std::string alice_meta = R"({"__key__":")" + key_to_string(alice) + R"(","__keyspace__":"users")";
  const std::string number_meta = R"({"__key__":")" + key_to_string(number) + R"(","__keyspace__":"users"})";

  EXPECT_EQ(value("orders", order, {.with_pointers = true}).value(),
            R"({"n":42,"owner":{"name":"alice"},"total":3})");
  // With both options the metadata is merged into an object value, but 42 cannot hold members, so
  // the metadata object takes its place.
  EXPECT_EQ(value("orders", order, {.with_pointers = true, .pointers_metadata = true}).value(),
            R"({"n":)" + number_meta + R"(,"owner":)" + alice_meta + R"(,"name":"alice"},"total":3})");
  EXPECT_EQ(value("orders", order, {.pointers_metadata = true}).value(),
            R"({"n":)" + number_meta + R"(,"owner":)" + alice_meta + R"(},"total":3})");

  // A pointed record that is gone: left out, and cleaned from the stored record.
  ASSERT_TRUE(remove("users", number).has_value());
  EXPECT_EQ(value("orders", order, {.with_pointers = true}).value(), R"({"owner":{"name":"alice"},"total":3})");
  EXPECT_EQ(item("orders", order).pointers, (root_item::PointerMap{{"owner", {"users", alice}}}));
  ASSERT_TRUE(remove("users", alice).has_value());
  EXPECT_EQ(value("orders", order, {.with_pointers = true}).value(), R"({"total":3})");
  // Losing the last link leaves no pointer map at all, unlike depending keys, which become an
  // empty map.
  EXPECT_FALSE(item("orders", order).pointers);
  EXPECT_EQ(value("orders", order, {.pointers_metadata = true}).value(), R"({"total":3})");
}

TEST_F(ReadsTest, ExpansionFailuresAndValuesWithoutRoom) {
  const Key broken = add("users", "not json");
  // The insert checks that the target exists and can be linked, not that its value parses, so the
  // problem first appears on expansion.
  const Key order = add("orders", R"({"pointers":{"p":)" + ref("users", broken) + "}}");
  EXPECT_EQ(value("orders", order).value(), "{}");
  EXPECT_EQ(value("orders", order, {.with_pointers = true}).error().to_string(), "Value parsing error");

  // A value that became a number has nowhere to put pointed values: they are not expanded.
  const Key fine = add("users", R"({"a":1})");
  const Key pointing = add("orders", R"({"pointers":{"p":)" + ref("users", fine) + "}}");
  ASSERT_TRUE(update("orders", pointing, "5").has_value());
  EXPECT_EQ(value("orders", pointing, {.with_pointers = true, .pointers_metadata = true}).value(), "5");
  // Unlike 5, null gives way to an object that can hold the pointed value. The result also shows
  // that the link outlived both updates.
  ASSERT_TRUE(update("orders", pointing, "null").has_value());
  EXPECT_EQ(value("orders", pointing, {.with_pointers = true}).value(), R"({"p":{"a":1}})");
}

class ListingTest : public testing::RootFixture {
 protected:
  // Volumes 0, 7, 8 and 9 with keys 1..8 spread over them.
  void SetUp() override {
    RootFixture::SetUp();
    // Volume 9 is both the current and the highest one. Listing calls are not given the structure
    // registry, so latest_volume is answered from the root alone.
    add_keyspace("list", {0, 7, 8, 9}, 9);
    auto volume_map = root_.find_keyspace("s", "list");
    const std::pair<std::uint32_t, std::vector<Key>> placement[] = {{0, {1}}, {7, {2, 3}}, {8, {4, 5, 6}}, {9, {7, 8}}};
    for (const auto& [volume, keys] : placement) {
      for (const Key key : keys) {
        root_item::RootItem record;
        // The value repeats the key's low part, so a value listing can be compared with the same
        // short numbers as a key listing.
        record.value = std::to_string(static_cast<int>(key));
        auto archive = record.convert_to_bytes_zero_copy();
        (*volume_map->get(volume))->insert((Key{volume} << 32) | key, std::move(*archive));
      }
    }
  }

  // Cuts key texts down to their lowest byte: volume 8 with key 5 is 34359738373, which gives "5".
  // This is enough because the placed keys end in 1 to 8; each text has to parse, as the result is
  // used unchecked.
  static std::vector<std::string> low_parts(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const std::string& key : keys) out.push_back(std::to_string(static_cast<int>(*key_from_string(key) & 0xFF)));
    return out;
  }

  std::vector<std::string> list(KeyListing listing) {
    auto keys = root_.get_keys_root_inmemory("s", "list", std::move(listing));
    EXPECT_TRUE(keys.has_value());
    return keys ? low_parts(*keys) : std::vector<std::string>{};
  }
};

TEST_F(ListingTest, VolumeSelectionOrderAndWindows) {
  using V = std::vector<std::string>;
  struct Case {
    // The limit is a start and an exclusive end over the ordered keys, highest first unless an
    // order is given. Over 8 7 6 5 4 3 2, {1, 3} gives 7 and 6. An end of 0 means no end, one past
    // the last key is cut back, and a start at or past the seven keys gives nothing.
    KeyListing listing;
    V keys;
  };
  // Volume texts that are not 32-bit numbers ("x", "-1", "4294967296") and volumes without a key
  // map (3) are skipped without an error, while "+8" reads as 8; that leaves volumes 7 and 8 with
  // keys 2 to 6. A listing that selects nothing is empty.
  const Case cases[] = {
      {{}, {}},
      {{.volumes = {"7", "x", "-1", "+8", "4294967296", "3"}, .order = ResultOrder::Ascending}, {"2", "3", "4", "5", "6"}},
      {{.latest_volume = true, .order = ResultOrder::Ascending}, {"7", "8"}},
      {{.volumes = {"7"}, .latest_volume = true, .order = ResultOrder::Ascending}, {"2", "3", "7", "8"}},
      {{.volumes = {"0"}, .order = ResultOrder::Descending}, {"1"}},
      // With an order or a limit but no volumes, every volume except 0.
      {{.order = ResultOrder::Ascending}, {"2", "3", "4", "5", "6", "7", "8"}},
      {{.limit = std::pair{0, 0}}, {"8", "7", "6", "5", "4", "3", "2"}},
      {{.limit = std::pair{5, 0}}, {"3", "2"}},
      {{.limit = std::pair{1, 3}}, {"7", "6"}},
      {{.limit = std::pair{2, 100}, .order = ResultOrder::Ascending}, {"4", "5", "6", "7", "8"}},
      {{.limit = std::pair{7, 0}}, {}},
      {{.limit = std::pair{9, 2}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(list(c.listing), c.keys);

  // Without order or limit the volumes come highest first, each in its map's own order.
  V unordered = list({.volumes = {"7", "9"}});
  // This has to stop the test on failure, since the iterators below reach two elements in.
  ASSERT_EQ(unordered.size(), 4u);
  // Both orders of 7 and 8 are accepted because a key map promises none; the check is that volume
  // 9 comes before volume 7.
  EXPECT_EQ(V(unordered.begin(), unordered.begin() + 2) == V({"7", "8"}) ||
                V(unordered.begin(), unordered.begin() + 2) == V({"8", "7"}),
            true);

  EXPECT_EQ(root_.get_keys_root_inmemory("x", "list", {}).error().to_string(), "Store x not found");
  EXPECT_EQ(root_.get_keys_root_inmemory("s", "nope", {}).error().to_string(), "Keyspace nope not found");
}

TEST_F(ListingTest, ValueListingsLeaveOutWhatCannotBeRead) {
  damage("list", (Key{8} << 32) | 5);
  // Giving value_options at all turns the listing from keys into values; key_included = false only
  // leaves them unwrapped.
  auto values = root_.get_keys_root_inmemory(
      "s", "list", {.volumes = {"8"}, .order = ResultOrder::Ascending, .value_options = ValueOptions{.key_included = false}});
  ASSERT_TRUE(values.has_value());
  // The damaged record 5 is dropped from the result and does not fail the whole listing.
  EXPECT_EQ(*values, (std::vector<std::string>{"4", "6"}));
  EXPECT_EQ(errors().size(), 2u);  // the decoder's line and the listing's
}

}  // namespace
}  // namespace kestrova::root_inmemory
