// The index searches of persistent keyspaces over index entries laid out as the index writers lay them.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/root_persistent/kv_entries.hpp"
#include "tests/unit/src/root_persistent/root_fixture.hpp"

namespace kestrova::root_persistent {
namespace {

using nlohmann::json;
using testing::k1969;
using testing::kY2k;
using testing::RootPersistentRecords;
using Keys = std::vector<Key>;


// Checks which keys the value, schema, pointer and timestamp searches return and which errors they
// report. The value, schema and timestamp tests push index entries straight into the index trees
// of "k" and store no records, so the entries alone decide what is found; the pointer test stores
// real records and searches what storing them has indexed. The by_ helpers run one search to its
// end and hand back its Result. Tests drop an index tree only near their end, because nothing puts
// it back.
class PersistentSearches : public RootPersistentRecords {
 protected:
  // Files the members of `value` of record `key` in "__kv__".
  void file_values(Key key, const char* value) {
    vask::Batch batch;
    // Value and record key both go into the entry's own bytes, so the batch maps each entry to an
    // empty value.
    layout::for_each_kv_entry(json::parse(value), key, std::nullopt,
                              [&](std::vector<std::uint8_t> entry) { batch.insert(entry, vask::IVec()); });
    // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes
    // on with its searches.
    ASSERT_TRUE(run(root().push_to_index_kv("s", "k", std::string(layout::kKvTree), std::move(batch))));
  }
  void file_schema(Key key, const std::string& schema) {
    vask::Batch batch;
    batch.insert(layout::schema_entry(schema, key), vask::IVec());
    ASSERT_TRUE(run(root().push_to_schema_value("s", "k", std::move(batch))));
  }
  void file_timestamp(Key key, const std::string& field, std::int64_t instant) {
    vask::Batch batch;
    batch.insert(layout::timestamp_entry(field, instant, key), vask::IVec());
    ASSERT_TRUE(run(root().push_timestamp_value("s", "k", std::move(batch))));
  }
  // Only the name leaves the keyspace's tree map, which is enough for the next search to find the
  // tree missing.
  void forget_index_tree(std::string_view name) { root().maps().index_tree_map("s", "k")->erase(std::string(name)); }

  // Three kinds of answer: an error, nullopt when the criteria hold nothing to search by, and a
  // possibly empty list of keys.
  Result<std::optional<Keys>> by_value(const json& criteria, const std::string& keyspace = "k") {
    return run(root().search_kv(criteria, "s", keyspace));
  }
  Result<Keys> by_timestamp(const char* criteria) { return run(root().search_timestamp(json::parse(criteria), "s", "k")); }
  Result<Keys> by_pointer(json criteria, const std::string& store = "s") {
    return run(root().search_by_pointer(criteria, store, "k"));
  }
};

TEST_F(PersistentSearches, ValueSearchTable) {
  file_values(1, R"({"a":1,"s":"1","n":null})");
  file_values(2, R"({"a":1,"s":"x","b":true})");
  file_values(3, R"({"a":1.0})");
  struct Case {
    json criteria;
    std::optional<Keys> keys;
  };
  // A record has to meet all the scalar members: "n":null with "a":1 leaves record 1, although
  // "a":1 alone gives 1 and 2. Arrays and objects are skipped, and criteria made of nothing else
  // give nullopt. 1 and 1.0 are different values.
  const Case cases[] = {
      {json::object(), std::nullopt},
      {json::parse(R"({"x":[1],"y":{"z":1}})"), std::nullopt},
      {json::parse(R"({"a":1})"), Keys{1, 2}},
      {json::parse(R"({"a":1.0})"), Keys{3}},
      {json::parse(R"({"s":1})"), Keys{}},  // the type byte tells the string "1" from the number
      {json::parse(R"({"s":"1"})"), Keys{1}},
      {json::parse(R"({"n":null,"a":1})"), Keys{1}},
      {json::parse(R"({"b":true,"ignored":[1]})"), Keys{2}},
      {json::parse(R"({"a":2,"s":"1"})"), Keys{}},
      {json{{"s", std::string(65536, 'x')}}, Keys{}},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters, since one of the criteria is over 65536 bytes long.
    SCOPED_TRACE(c.criteria.dump().substr(0, 60));
    auto found = by_value(c.criteria);
    ASSERT_TRUE(found) << found.error().stringify();
    EXPECT_EQ(*found, c.keys);
  }
  // The limit counts the bytes of the string itself: 65536 passed in the table with no match, one
  // more is an error.
  EXPECT_EQ(by_value(json{{"s", std::string(65537, 'x')}}).error().stringify(),
            "Index value is too large for persistent index: 65537 bytes exceeds 65536 bytes");
  EXPECT_EQ(by_value(json(5)).error().stringify(), "Search Criteria parsing error");
  EXPECT_EQ(by_value(json::parse(R"({"a":1})"), "gone").error().stringify(), "Keyspace gone not found");
  forget_index_tree(layout::kKvTree);
  // Without the tree a value search finds nothing and reports no error, unlike the schema and
  // timestamp searches below.
  EXPECT_EQ(by_value(json::parse(R"({"a":1})")).value(), Keys{});
}

// A value held by more entries than a scan on the worker takes is still found whole, whichever prefix
// of the criteria holds them.
TEST_F(PersistentSearches, ValueSearchBeyondAWorkerScan) {
  constexpr Key kRecords = 600;
  Keys all;
  Keys tagged;
  for (Key key = 1; key <= kRecords; ++key) {
    // Keys 200, 400 and 600 get "t", the other 597 get "u", and all 600 share "z":7. The criteria
    // are held in name order, so "k" is the first prefix and "z" the second.
    const bool tag = key % 200 == 0;
    file_values(key, tag ? R"({"k":"t","z":7})" : R"({"k":"u","z":7})");
    all.push_back(key);
    if (tag) tagged.push_back(key);
  }
  EXPECT_EQ(by_value(json::parse(R"({"z":7})")).value(), all);
  EXPECT_EQ(by_value(json::parse(R"({"k":"t","z":7})")).value(), tagged);  // the second prefix holds many
  EXPECT_EQ(by_value(json::parse(R"({"k":"u","z":8})")).value(), Keys{});  // the first prefix holds many
}

TEST_F(PersistentSearches, SchemaSearchWindowsAndCandidates) {
  // Filed out of order, with 5 under another schema, to show that the results come back in
  // ascending key order.
  for (const Key key : {9, 3, 5, 7, 11}) file_schema(key, key == 5 ? "other" : "person");
  const auto search = [&](std::optional<Keys> candidates, std::uint64_t start, std::uint64_t stop) {
    return run(root().search_schema("s", "k", "person", std::move(candidates), start, stop));
  };
  EXPECT_EQ(search(std::nullopt, 0, 0).value(), (Keys{3, 7, 9, 11}));
  // The window is half open and counts matches, not keys: of 3, 7, 9, 11 the positions 1 and 2 are
  // 7 and 9. A window of 0, 0 means no limit.
  EXPECT_EQ(search(std::nullopt, 1, 3).value(), (Keys{7, 9}));
  // Given candidates keep their own order and are only filtered: 5 drops out because it is filed
  // under "other".
  EXPECT_EQ(search(Keys{9, 3, 5}, 0, 0).value(), (Keys{9, 3}));
  // A schema without entries is an empty result; the error below needs the whole tree to be
  // missing.
  EXPECT_EQ(run(root().search_schema("s", "k", "unused", std::nullopt, 0, 0)).value(), Keys{});
  forget_index_tree(layout::kSchemasTree);
  EXPECT_EQ(search(std::nullopt, 0, 0).error().stringify(), "Schema not found: person");
}

TEST_F(PersistentSearches, PointerSearchTable) {
  ASSERT_TRUE(open("s", "t", {1}));
  const Key target = store_in("t", "{}");
  const std::string at = key_to_string(target);
  const std::string other = key_to_string(store_in("t", "{}"));
  const Key both = store_in("k", R"({"pointers":{"p":["t",")" + at + R"("],"q":["t",")" + other + R"("]}})");
  const Key only_p = store_in("k", R"({"pointers":{"p":["t",")" + at + R"("]}})");

  EXPECT_EQ(by_pointer(json::object()).value(), Keys{});
  // Criteria without pointers are answered before the store is looked up, so even an unknown store
  // gives no error here.
  EXPECT_EQ(by_pointer(json::object(), "gone").value(), Keys{});
  EXPECT_EQ(by_pointer(json::parse(R"({"pointers":{"p":"t"}})")).value(), Keys{});
  // A leading plus sign is accepted in the key text and names the same record.
  auto p = by_pointer(json{{"pointers", {{"p", {"t", "+" + at}}}}}).value();
  // Sorted because the order of the matches is not part of the check; the expected lists rely on
  // "both" having the lower key.
  std::ranges::sort(p);
  EXPECT_EQ(p, (Keys{both, only_p}));
  EXPECT_EQ(by_pointer(json{{"pointers", {{"q", {"t", other}}}}}).value(), Keys{both});
  EXPECT_EQ(by_pointer(json{{"pointers", {{"q", {"t", at}}}}}).value(), Keys{});
  // Several criteria: the keys of each, one after the other.
  EXPECT_EQ(by_pointer(json{{"pointers", {{"q", {"t", other}}, {"z", {"t", at}}}}}).value(), Keys{both});
  // Matches are joined without removing duplicates, so "both", found through "p" and again through
  // "q", is listed twice.
  auto twice = by_pointer(json{{"pointers", {{"p", {"t", at}}, {"q", {"t", other}}}}}).value();
  std::ranges::sort(twice);
  EXPECT_EQ(twice, (Keys{both, both, only_p}));

  // A bare string as the pointer was skipped above, but an array has to hold a keyspace and a key
  // in text form: a missing key or the number 5 is an invalid request, while "-5" gets as far as
  // key parsing.
  const std::pair<json, std::string> refused[] = {
      {json::array(), "Search Criteria parsing error"},
      {json{{"pointers", 5}}, "Search Criteria parsing error"},
      {json{{"pointers", {{"p", {"t"}}}}}, "Invalid request"},
      {json{{"pointers", {{"p", {"t", 5}}}}}, "Invalid request"},
      {json{{"pointers", {{"p", {"t", "-5"}}}}}, "Key parsing error -5"},
      {json{{"pointers", {{"p", {"gone", at}}}}}, "Keyspace gone not found"},
  };
  for (const auto& [criteria, message] : refused) EXPECT_EQ(by_pointer(criteria).error().stringify(), message);
  EXPECT_EQ(by_pointer(json{{"pointers", {{"p", {"t", at}}}}}, "x").error().stringify(), "Store x not found");
}

TEST_F(PersistentSearches, TimestampSearchTable) {
  file_timestamp(1, "at", k1969);
  file_timestamp(2, "at", 0);
  file_timestamp(3, "at", kY2k);
  file_timestamp(4, "other", 0);
  struct Case {
    const char* criteria;
    Keys keys;
  };
  // The lower bound is inclusive and the upper exclusive: "after" 1970 still finds record 2 at
  // instant 0, "before" 1970 does not, and the range ending in 2000 leaves out record 3. Record 4
  // never shows up under "at", since entries are told apart by field.
  const Case cases[] = {
      {R"({"at":{"after_timestamp":"1969-01-01 00:00:00"}})", {1, 2, 3}},
      {R"({"at":{"after_timestamp":"1970-01-01 00:00:00"}})", {2, 3}},
      {R"({"at":{"before_timestamp":"1970-01-01 00:00:00"}})", {1}},
      {R"({"at":{"range_timestamp":["1969-01-01 00:00:00","2000-01-01 00:00:00"]}})", {1, 2}},
      // The first nested name holding "timestamp" decides.
      {R"({"at":{"after_timestamp":"2000-01-01 00:00:00","before_timestamp":"1970-01-01 00:00:00"}})", {3}},
      {R"({"at":{"after_timestamp":5}})", {}},
      {R"({"at":{"plain":1},"x":3})", {}},
      // Several members: the keys meeting any one of them.
      {R"({"at":{"after_timestamp":"2000-01-01 00:00:00"},"other":{"before_timestamp":"1970-01-01 00:00:01"}})",
       {3, 4}},
      {"[1]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    auto found = by_timestamp(c.criteria);
    ASSERT_TRUE(found) << found.error().stringify();
    EXPECT_EQ(*found, c.keys);
  }
  // The name holds "timestamp" but is none of the known ones, which is an error, whereas a nested
  // name without that word is ignored.
  EXPECT_EQ(by_timestamp(R"({"at":{"any_timestamp":"x"}})").error().stringify(), "Search Criteria parsing error");
  // A range whose bounds are equal is refused, not answered with an empty list.
  EXPECT_EQ(by_timestamp(R"({"at":{"range_timestamp":["2000-01-01 00:00:00","2000-01-01 00:00:00"]}})")
                .error()
                .stringify(),
            "Timestamp parsing error");
  // With the tree missing, the two directions fail with different errors, so each is checked on
  // its own.
  forget_index_tree(layout::kTimestampsTree);
  EXPECT_EQ(by_timestamp(R"({"at":{"after_timestamp":"1970-01-01 00:00:00"}})").error().stringify(),
            "Internal system error");
  EXPECT_EQ(by_timestamp(R"({"at":{"before_timestamp":"1970-01-01 00:00:00"}})").error().stringify(),
            "Error saving files");
}

}  // namespace
}  // namespace kestrova::root_persistent
