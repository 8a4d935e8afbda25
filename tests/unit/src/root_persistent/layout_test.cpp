/*
 * Pins the byte layout of index keys and the rules for index tree names. Expected keys are joined
 * with cat from literals and from the helpers for hashes and record keys, then compared whole.
 * Numbers in the keys are big-endian, so byte order agrees with numeric order. The value-index
 * tests collect what for_each_kv_entry emits for parsed JSON; the others compare single functions
 * with fixed results.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/root_persistent/kv_entries.hpp"
#include "src/root_persistent/layout.hpp"

namespace kestrova::root_persistent::layout {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename Array>
Bytes bytes_of(const Array& array) {
  return Bytes(array.begin(), array.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Passes no timestamp map, so no member is left out as a timestamp field, and keeps the order of
// emission.
std::vector<Bytes> kv_entries(const nlohmann::json& value, Key key) {
  std::vector<Bytes> entries;
  for_each_kv_entry(value, key, std::nullopt, [&](Bytes entry) { entries.push_back(std::move(entry)); });
  return entries;
}

TEST(ValueIndexKeys, FrameTheMemberNameValueAndKey) {
  // An entry is tag 1, hash 4, kind 1, length 4, text 1 and key 16 bytes: 27 in all.
  const Bytes hash_a = bytes_of(u32_bytes(hash_to_u32("a")));
  const Bytes key_1 = cat({Bytes(15, 0), {0x01}});
  // A field a holding 7, record key 1: 27 bytes.
  EXPECT_EQ(kv_entries(nlohmann::json::parse(R"({"a":7})"), 1),
            (std::vector<Bytes>{cat({{0x01}, hash_a, {0x02}, {0, 0, 0, 1}, text("7"), key_1})}));
  EXPECT_EQ(kv_entries(nlohmann::json::parse(R"({"a":7})"), 1)[0].size(), 27u);

  const std::uint32_t h = 0x01020304;
  const Bytes hash = {1, 2, 3, 4};
  struct Case {
    const char* value;
    std::uint8_t kind;
    std::string text;
  };
  // The text is compact JSON, so strings keep their quotes, and 1 and 1.0 get different prefixes
  // although they are equal as numbers.
  const std::vector<Case> cases = {
      {R"("ab")", 3, R"("ab")"}, {R"("x")", 3, R"("x")"},  {"null", 0, "null"},          {"true", 1, "true"},
      {"1", 2, "1"},             {"1.0", 2, "1.0"},        {"[1, 2]", 4, "[1,2]"},
      // Members come out in byte order of their names, without white space.
      {R"({"y": 2, "x": 1})", 5, R"({"x":1,"y":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A single length byte is enough only while each case's text stays under 256 bytes.
    const auto size = static_cast<std::uint8_t>(c.text.size());
    EXPECT_EQ(framed_kv_prefix(h, nlohmann::json::parse(c.value)),
              cat({{0x01}, hash, {c.kind}, {0, 0, 0, size}, text(c.text)}));
  }
}

TEST(ValueIndexKeys, OneEntryPerMemberOfAnObjectOnly) {
  // nlohmann::json keeps members sorted by name, so a comes before b. The nested object gives one
  // entry holding its whole text; x and y get none of their own.
  const auto record = nlohmann::json::parse(R"({"b": 1, "a": {"y": 2, "x": 1}})");
  const auto entries = kv_entries(record, 5);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], cat({framed_kv_prefix(hash_to_u32("a"), record["a"]), bytes_of(key_bytes(5))}));
  EXPECT_EQ(entries[1], cat({framed_kv_prefix(hash_to_u32("b"), record["b"]), bytes_of(key_bytes(5))}));
  for (const char* value : {"[1]", "3", R"("s")", "true", "null", "{}"}) {
    EXPECT_TRUE(kv_entries(nlohmann::json::parse(value), 5).empty()) << value;
  }
}

TEST(ValueIndexKeys, OneFieldsEntriesAndTheHashTheyBeginWith) {
  const auto record = nlohmann::json::parse(R"({"b": 1, "a": {"y": 2, "x": 1}, "t": 3})");
  const root_item::TimestampMap timestamps{{"t", 3}};
  // The last argument limits the walk to the member whose name has this hash, while the timestamp
  // map still applies.
  const auto of_field = [&](const char* name) {
    std::vector<Bytes> entries;
    for_each_kv_entry(record, 5, timestamps, [&](Bytes entry) { entries.push_back(std::move(entry)); },
                      hash_to_u32(name));
    return entries;
  };
  // The reference walk has no timestamp map and so also emits t, but t sorts last and index 0 is
  // still a's entry.
  EXPECT_EQ(of_field("a"), (std::vector<Bytes>{kv_entries(record, 5)[0]}));
  EXPECT_EQ(kv_entry_field_hash(of_field("a")[0]), hash_to_u32("a"));
  // A timestamp field has no value-index entry, also when asked for by its hash.
  EXPECT_TRUE(of_field("t").empty());
  // The tag and four hash bytes are needed, so four bytes in total are one too few.
  EXPECT_EQ(kv_entry_field_hash(Bytes{0x01, 1, 2, 3}), std::nullopt);
  EXPECT_EQ(kv_entry_field_hash(Bytes{0x01, 1, 2, 3, 4}), 0x01020304u);
}

TEST(IndexKeys, SchemaTimestampAndGlobalKeyLayouts) {
  const Key key = (Key{7} << 32) | 9;
  EXPECT_EQ(bytes_of(schema_entry("person", key)),
            cat({bytes_of(u32_bytes(hash_to_u32("person"))), bytes_of(key_bytes(key))}));
  EXPECT_EQ(bytes_of(schema_prefix("person")), bytes_of(u32_bytes(hash_to_u32("person"))));

  // The sign bit is inverted, so entries of one field sort in time order across 1970.
  EXPECT_EQ(bytes_of(ordered_timestamp(0)), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes_of(ordered_timestamp(-1)), (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(bytes_of(ordered_timestamp(1)), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 1}));
  // Vectors compare byte by byte as unsigned values. Without the inversion -1 would be eight 0xFF
  // bytes and sort after 0; with it, -1 starts with 0x7F, below the 0x80 of 0.
  EXPECT_LT(bytes_of(timestamp_entry("t", -1, key)), bytes_of(timestamp_entry("t", 0, key)));
  EXPECT_LT(bytes_of(timestamp_entry("t", 0, key)), bytes_of(timestamp_entry("t", 1, key)));
  EXPECT_EQ(bytes_of(timestamp_entry("t", 0, key)),
            cat({bytes_of(u32_bytes(hash_to_u32("t"))), {0x80, 0, 0, 0, 0, 0, 0, 0}, bytes_of(key_bytes(key))}));

  EXPECT_EQ(global_keys_tree(12), "v12__global_keys__");
  EXPECT_EQ(global_keys_rev_tree(12), "v12__global_keys_rev__");
  EXPECT_EQ(bytes_of(position_bytes(1)), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  // A buffer one byte short, 7 for a position or 15 for a key, gives nullopt, not a partial
  // number.
  EXPECT_EQ(position_from_bytes(position_bytes(0x0102030405060708ULL)), 0x0102030405060708ULL);
  EXPECT_EQ(position_from_bytes(Bytes(7, 0)), std::nullopt);
  EXPECT_EQ(key_from_bytes(key_bytes(key)), key);
  EXPECT_EQ(key_from_bytes(Bytes(15, 0)), std::nullopt);
  EXPECT_EQ(bytes_of(volume_tree_name(0x01020304)), (Bytes{1, 2, 3, 4}));
}

TEST(IndexTreeNames, GlobalKeysVolumesAndLegacyNames) {
  // The volume is an unsigned 32-bit decimal: 4294967295 still fits, and one more gives nullopt
  // instead of wrapping to 0. A plus sign is accepted, and the reverse tree's name does not match.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> volumes = {
      {"v7__global_keys__", 7},         {"v+7__global_keys__", 7},      {"v4294967295__global_keys__", 4294967295U},
      {"v__global_keys__", std::nullopt}, {"vx__global_keys__", std::nullopt}, {"v7__global_keys_rev__", std::nullopt},
      {"v4294967296__global_keys__", std::nullopt}, {"w7__global_keys__", std::nullopt}, {"__kv__", std::nullopt},
  };
  for (const auto& [name, volume] : volumes) EXPECT_EQ(global_keys_tree_volume(name), volume) << name;

  // The bare name __schema__ counts as legacy, but __kv__ does so only with a name in front; the
  // plural forms below do not.
  for (const char* name : {"age__kv__", "person__schema__", "__schema__", "created__timestamp__"}) {
    EXPECT_TRUE(is_legacy_index_tree(name)) << name;
  }
  for (const char* name : {"__kv__", "__schemas__", "__timestamps__", "__index_metadata__", "__vectors__",
                           "v1__global_keys__", "__vask__default"}) {
    EXPECT_FALSE(is_legacy_index_tree(name)) << name;
  }
}

}  // namespace
}  // namespace kestrova::root_persistent::layout
