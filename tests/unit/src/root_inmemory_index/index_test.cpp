// The value, timestamp and schema indexes of in-memory keyspaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/parse.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::root_inmemory_index {
namespace {

using root_inmemory::find_keyspace_level;

// There is no fallback for text that does not parse, so pass only valid JSON; broken texts go to
// json::parse directly.
nlohmann::json parsed(std::string_view text) { return json::parse(text).value(); }

// Keys narrowed for readable comparisons; the tests use small keys.
std::vector<std::uint64_t> narrow(const std::vector<Key>& keys) { return {keys.begin(), keys.end()}; }

class IndexTest : public testing::RuntimeFixture {
 protected:
  IndexTest() : RuntimeFixture("kestrova_index_") {}

  // Searches keyspace "k" of store "s". A failed search also returns an empty list, but the EXPECT
  // has then already failed the test, so an error cannot pass for "no match".
  std::vector<std::uint64_t> search(std::string_view criteria) {
    auto keys = index_.search_kv(parsed(criteria), "s", "k");
    EXPECT_TRUE(keys.has_value()) << criteria;
    return keys ? narrow(*keys) : std::vector<std::uint64_t>{};
  }

  // Counts distinct values, not keys or members: {"a":"v","b":"v"} adds one entry. The result of
  // the look-up is used unchecked, so the keyspace must exist.
  std::size_t entry_count() { return find_keyspace_level(index_.index_kv, "s", "k")->size(); }

  IndexInmemory index_;
};

TEST_F(IndexTest, ValueSearchMatchesEveryUsableCriterion) {
  index_.add_new_store_and_keyspace("s", "k");
  index_.index_value("s", "k", 1, parsed(R"({"a":1,"b":2,"name":"x","list":[1],"nested":{"a":1}})"));
  index_.index_value("s", "k", 2, parsed(R"({"a":1,"b":3,"f":1.0,"z":-0.0})"));
  index_.index_value("s", "k", 3, parsed(R"({"a":1.0,"big":18446744073709551615,"n":null,"t":true})"));
  index_.index_value("s", "k", 4, parsed(R"([{"a":1}])"));  // not an object: nothing filed
  // "edge" sits exactly on the 4096-byte limit and must still be found; "long" is one byte over.
  index_.index_value("s", "k", 5, nlohmann::json::object({{"long", std::string(4097, 'x')}, {"edge", std::string(4096, 'x')}}));

  struct Case {
    std::string criteria;
    std::vector<std::uint64_t> keys;
  };
  // The quotes are added by hand because the text is spliced into a JSON criterion below.
  const std::string edge = "\"" + std::string(4096, 'x') + "\"";
  const Case cases[] = {
      {R"({"a":1})", {1, 2}},
      {R"({"a":1.0})", {3}},                // an integer and a float are different entries
      {R"({"a":1,"b":2})", {1}},            // AND
      {R"({"a":1,"b":4})", {}},             // a usable criterion without entry empties the result
      {R"({"a":1,"b":[2]})", {1, 2}},       // arrays neither match nor count
      {R"({"list":[1],"nested":{"a":1}})", {}},
      {R"({})", {}},
      {R"({"f":1.0,"z":0.0})", {2}},        // -0.0 and 0.0 find each other
      {R"({"big":18446744073709551614})", {3}},  // both round to one double
      {R"({"n":null,"t":true})", {3}},
      {R"({"name":"x"})", {1}},
      {R"({"edge":)" + edge + "}", {5}},
      {R"({"long":"x"})", {}},
  };
  // Vectors are compared element by element, so the search must also return its keys in ascending
  // order.
  for (const Case& c : cases) EXPECT_EQ(search(c.criteria), c.keys) << c.criteria;

  // "a":1 alone would match keys 1 and 2, yet the oversized text fails the whole search; it is not
  // skipped the way an array is.
  auto too_large = index_.search_kv(nlohmann::json::object({{"a", 1}, {"b", std::string(4097, 'y')}}), "s", "k");
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().to_string(), "Index value is too large for in-memory index: 4097 bytes exceeds 4096 bytes");
  EXPECT_EQ(index_.search_kv(parsed("[1]"), "s", "k").error().kind(), ErrorKind::SearchCriteriaParsingError);
  // The store is looked up before the keyspace, and the message names the level that is missing.
  EXPECT_EQ(index_.search_kv(parsed(R"({"a":1})"), "t", "k").error().to_string(), "Store t not found");
  EXPECT_EQ(index_.search_kv(parsed(R"({"a":1})"), "s", "q").error().to_string(), "Keyspace q not found");
}

// Dropping a record takes two steps: removal takes the key out of its sets but leaves emptied sets
// standing, then pruning deletes the sets, and after them the entries, that hold no key.
TEST_F(IndexTest, RemovalAndPruningDropOnlyWhatHoldsNoKey) {
  // Missing levels: removing creates nothing.
  index_.remove_index_value("s", "k", 1, parsed(R"({"a":1})"));
  EXPECT_FALSE(find_keyspace_level(index_.index_kv, "s", "k"));

  const auto record = parsed(R"({"a":"v","b":"v","c":[1],"d":{"e":1}})");
  // Neither level exists yet, as the check above shows; filing creates both.
  index_.index_value("s", "k", 1, record);
  index_.index_value("s", "k", 2, parsed(R"({"a":"v"})"));
  const auto v = IndexEntry::string_entry("v");

  index_.remove_index_value("s", "k", 1, record);
  // The record passed through filing and removal, yet each unsupported member is reported once,
  // not twice.
  EXPECT_EQ(errors(), (std::vector<std::string>{"Unsupported value type for key c: [1]",
                                                "Unsupported value type for key d: {\"e\":1}"}));
  EXPECT_TRUE(index_.check_if_very_inner_key_empty("s", "k", v, "b"));
  EXPECT_FALSE(index_.check_if_very_inner_key_empty("s", "k", v, "a"));
  // A member that is not there does not count as empty; only an existing set without keys does.
  EXPECT_FALSE(index_.check_if_very_inner_key_empty("s", "k", v, "missing"));
  EXPECT_FALSE(index_.check_if_entry_empty("s", "k", v));
  EXPECT_EQ(search(R"({"b":"v"})"), std::vector<std::uint64_t>{});  // the empty set stays until pruned

  // Pruning takes no key, only the record's values, which tell it which entries and members to
  // look at.
  index_.prune_index_value("s", "k", record);
  EXPECT_FALSE(index_.check_if_very_inner_key_empty("s", "k", v, "b"));  // gone
  EXPECT_EQ(entry_count(), 1u);                                           // "v" still holds key 2 under a

  index_.remove_index_value("s", "k", 2, parsed(R"({"a":"v"})"));
  // The entry counts as empty although member "a" still has its set, because no set in it holds a
  // key.
  EXPECT_TRUE(index_.check_if_entry_empty("s", "k", v));
  // A key filed between the removal and its pruning survives the pruning.
  index_.insert_operation("s", "k", "a", 3, v);
  index_.prune_index_value("s", "k", parsed(R"({"a":"v"})"));
  EXPECT_EQ(search(R"({"a":"v"})"), std::vector<std::uint64_t>{3});

  // With key 3 gone nothing is left under "v", so this pruning drops the entry as well as the
  // member.
  index_.remove_operation("s", "k", "a", 3, v);
  index_.prune_index_value("s", "k", parsed(R"({"a":"v"})"));
  EXPECT_EQ(entry_count(), 0u);
}

// A batch files each key under one hold per entry, its keys grouped by entry: what it files must be exactly
// what filing the records one by one files, for values shared within and across members, equal texts of
// different kinds, and a batch whose records arrive out of key order.
TEST_F(IndexTest, ABatchFilesWhatRecordByRecordFilingWould) {
  std::vector<nlohmann::json> values;
  std::vector<std::pair<Key, const nlohmann::json*>> batch;
  for (std::uint64_t i = 0; i < 300; ++i) {
    // The texts overlap on purpose: "3" occurs as an id, a group and an other, so one entry holds
    // three members. The number 1 under "n" must stay apart from the text "1", which only the
    // other members have.
    values.push_back(nlohmann::json{{"id", std::to_string(i)}, {"group", std::to_string(i % 7)},
                                    {"other", std::to_string(i % 5)}, {"n", i % 3}, {"pad", "x"}});
  }
  // The pointers are taken in a second loop because a growing vector would move its elements and
  // leave them dangling. As 7919 and 300 share no factor, the keys are 1 to 300, each once but out
  // of order: 1, 120, 239, 58 and so on.
  for (std::uint64_t i = 0; i < values.size(); ++i) batch.emplace_back(static_cast<Key>((i * 7919) % 300 + 1), &values[i]);
  index_.index_values("s", "k", batch);
  IndexInmemory one_by_one;
  for (const auto& [key, value] : batch) one_by_one.index_value("s", "k", key, *value);

  for (const std::string criteria :
       {R"({"group":"3"})", R"({"other":"3"})", R"({"group":"3","other":"3"})", R"({"n":1})", R"({"n":"1"})",
        R"({"id":"17"})", R"({"pad":"x"})", R"({"pad":"x","n":2,"group":"6"})", R"({"missing":"x"})"}) {
    EXPECT_EQ(search(criteria), narrow(one_by_one.search_kv(parsed(criteria), "s", "k").value())) << criteria;
  }
  // Two indexes that lost the same keys would still agree, so the full count is checked against a
  // fixed number too.
  EXPECT_EQ(search(R"({"pad":"x"})").size(), 300u);
  // Equal sizes rule out extra entries that no criterion above would reach.
  EXPECT_EQ(entry_count(), find_keyspace_level(one_by_one.index_kv, "s", "k")->size());
}

// Pruning decides and removes under one hold of the entry's shard, and filing holds it too: a key filed
// while another record's removal prunes the same entry and member is never lost.
TEST_F(IndexTest, PruningNeverLosesAConcurrentlyFiledKey) {
  index_.add_new_store_and_keyspace("s", "k");
  const auto value = parsed(R"({"m":7})");
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread has its own range, 1 to 5000 for the first and 5001 to 10000 for the second.
        // Only the owner removes a key, so one missing before that was lost to another thread's
        // pruning.
        const Key key = static_cast<Key>(t * kRounds + i + 1);
        index_.index_value("s", "k", key, value);
        const auto found = index_.search_kv(value, "s", "k").value();
        if (std::find(found.begin(), found.end(), key) == found.end()) ++lost;
        index_.remove_index_value("s", "k", key, value);
        index_.prune_index_value("s", "k", value);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(lost.load(), 0);
  // Every thread prunes after its last removal, so the last of them finds no key left and drops
  // the entry.
  EXPECT_EQ(entry_count(), 0u);
}

// The indexer reads a stored text's members without building the document; it must file exactly what
// the document gives, and give up on anything that is not one JSON document.
TEST(MemberEntriesOfText, AgreeWithTheDocumentReader) {
  // The two readers may list members in different orders; sorting by the first part of each pair
  // makes the comparison independent of that.
  const auto sorted = [](MemberEntries entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
  };
  const std::string long_text = "\"" + std::string(4097, 'x') + "\"";
  const std::string edge_text = "\"" + std::string(4096, 'x') + "\"";
  const std::string texts[] = {
      R"({"id":"0000000001","group":"7","pad":"xxx"})",
      R"({"a":1,"b":1.0,"c":-0.0,"d":18446744073709551615,"e":-9223372036854775808,"f":null,"g":true})",
      R"({"a":[1,{"b":2}],"c":{"d":3},"e":"\u00e9\n"})",
      R"({"a":1,"a":"two"})",  // the last occurrence counts
      R"({"a":1,"a":[2]})",    // ... also when it is not indexable
      " { \"a\" : 1 } ",
      "{\"long\":" + long_text + ",\"edge\":" + edge_text + "}",
      "[1,2]",
      "\"text\"",
      "7",
      "{}",
  };
  for (const auto& text : texts) {
    const auto read = IndexInmemory::member_entries_of_text(text);
    // Arrays, bare strings and numbers are valid documents and must give a result; a missing
    // result is kept for broken text.
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(sorted(*read), sorted(IndexInmemory::member_entries(parsed(text)))) << text;
  }
  // Several of these are broken only inside a nested value or after the closing brace, so the
  // reader has to check even the parts it files nothing from.
  for (const std::string_view broken : {"", "{", R"({"a":1,})", R"({"a":[1})", R"({"a":1} x)", "not json", R"({"a":01})",
                                        R"({"a":[1e999],"b":1})", R"({"a":{"b":tru}})", R"({"a":"x)",
                                        R"({"a":"\q"})"}) {
    EXPECT_FALSE(IndexInmemory::member_entries_of_text(broken)) << broken;
    EXPECT_FALSE(json::parse(broken)) << broken;
  }
}

// A search before an instant excludes it and a search after includes it, so the two split the keys
// with no gap or overlap. A range includes its start and excludes its end.
TEST_F(IndexTest, TimestampSearchBoundaries) {
  const std::int64_t s = 100, t = 200, u = 300;
  run(index_.add_timestamp("s", "k", "at", s, 1));
  run(index_.add_timestamp("s", "k", "at", t, 3));
  // Key 2 is filed after key 3 at the same instant, yet results must list it first.
  run(index_.add_timestamp("s", "k", "at", t, 2));
  run(index_.add_timestamp("s", "k", "at", u, 4));
  auto before = [&](std::int64_t at) { return narrow(run(index_.search_timestamps_before_or_after("at", at, "s", "k", true))); };
  auto after = [&](std::int64_t at) { return narrow(run(index_.search_timestamps_before_or_after("at", at, "s", "k", false))); };
  auto range = [&](std::int64_t lo, std::int64_t hi) {
    return narrow(run(index_.search_timestamps_by_range_in_index("at", lo, hi, "s", "k")));
  };
  using Keys = std::vector<std::uint64_t>;
  EXPECT_EQ(before(t), Keys{1});
  EXPECT_EQ(after(t), (Keys{2, 3, 4}));
  EXPECT_EQ(range(t, u), (Keys{2, 3}));
  EXPECT_EQ(range(s, t), Keys{1});
  // A reversed range gives no keys, not an error.
  EXPECT_EQ(range(u, t), Keys{});
  EXPECT_EQ(range(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()), (Keys{1, 2, 3, 4}));
  // Unlike the value search, an unknown member or keyspace gives an empty result here.
  EXPECT_EQ(narrow(run(index_.search_timestamps_before_or_after("other", t, "s", "k", false))), Keys{});
  EXPECT_EQ(narrow(run(index_.search_timestamps_before_or_after("at", t, "s", "missing", false))), Keys{});

  run(index_.remove_timestamp("s", "k", "at", t, 2));
  run(index_.remove_timestamp("s", "k", "at", t, 3));
  run(index_.remove_timestamp("s", "k", "at", u, 99));  // not there
  run(index_.remove_timestamp("s", "missing", "at", u, 4));
  auto stamps = root_inmemory::find_level(*find_keyspace_level(index_.index_timestamps, "s", "k"), "at");
  // This read lock is held to the end of the test, so only reads may follow it.
  const auto buckets = stamps->try_read();
  EXPECT_EQ((*buckets)->size(), 2u);  // the bucket at t went with its last key
  EXPECT_EQ(after(s), (Keys{1, 4}));
}

TEST_F(IndexTest, SchemaSetsAndListing) {
  system_structure::inmemory_structure::SystemStructureInmemory registry;
  run(index_.add_schema("s", "k", "person", 2));
  run(index_.add_schema("s", "k", "person", 1));
  run(index_.add_schema("s", "k", "pet", 3));
  run(index_.remove_schema("s", "k", "pet", 3));
  run(index_.remove_schema("s", "k", "missing", 3));
  // Enforced definitions live in the registry, apart from the index: "car" is only there, "pet"
  // only in the index and "person" in both.
  run(registry.enforced_schemas.enforce_schema("s", "k", "car", parsed(R"({"wheels":["Number",false]})")));
  run(registry.enforced_schemas.enforce_schema("s", "k", "person", parsed(R"({"name":["String",false]})")));

  EXPECT_EQ(narrow(run(index_.search_schema("s", "k", "person")).value()), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(run(index_.search_schema("s", "k", "pet")).value().empty());  // an emptied set stays
  EXPECT_EQ(run(index_.search_schema("x", "k", "person")).error().to_string(), "Store x not found");
  EXPECT_EQ(run(index_.search_schema("s", "x", "person")).error().to_string(), "Keyspace x not found");
  // Enforcing a schema files no key, so the search does not know "car".
  EXPECT_EQ(run(index_.search_schema("s", "k", "car")).error().to_string(), "Schema not found: car");

  auto listing = run(index_.list_all_schemas("s", "k", registry)).value();
  // Names from both sources are merged and sorted, with "person" listed once.
  EXPECT_EQ(listing.names, (std::vector<std::string>{"car", "person", "pet"}));
  ASSERT_EQ(listing.definitions.size(), 1u);
  // One object holds both enforced definitions, car and person; pet has none.
  EXPECT_EQ(listing.definitions[0].size(), 2u);

  index_.add_new_store_and_keyspace("s", "plain");
  listing = run(index_.list_all_schemas("s", "plain", registry)).value();
  EXPECT_TRUE(listing.names.empty());
  // Without enforced schemas the list has no element at all, not one empty object.
  EXPECT_TRUE(listing.definitions.empty());
  EXPECT_EQ(run(index_.list_all_schemas("s", "x", registry)).error().to_string(), "Keyspace x not found");
}

}  // namespace
}  // namespace kestrova::root_inmemory_index
