// The lookup planner over an in-memory index filled by hand and the pointer back-references of real
// records, and the two lookup commands: merge and intersection rules, the order in which faulty criteria
// are reported, windows, order, and the clean-up of index entries whose record is gone.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/crud/lookup/functions.hpp"
#include "src/crud/lookup/index_searches.hpp"
#include "src/crud/lookup/planner.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/time_parser/functions.hpp"
#include "tests/unit/src/crud/crud_fixture.hpp"

namespace kestrova::crud::lookup {
namespace {

using server::requests::store::StoreRequest;
using root_inmemory::find_keyspace_level;
using root_inmemory_index::KeySet;
using Keys = std::vector<Key>;

std::int64_t instant(const std::string& text) { return *time_parser::functions::get_regular_timestamp(text); }

class Lookups : public testing::CrudFixture {
 protected:
  void SetUp() override {
    CrudFixture::SetUp();
    index_.add_new_store_and_keyspace("s", "users");
    index_.add_new_store_and_keyspace("s", "orders");
  }

  // Files `keys` of s/users under (member, value).
  void file_value(const std::string& member, const nlohmann::json& value, const KeySet& keys) {
    const auto entry = *value_types::IndexEntry::from_json(value);
    for (const Key key : keys) index_.insert_operation("s", "users", member, key, entry);
  }
  void file_instants(const std::string& name, root_inmemory_index::TimestampBuckets buckets) {
    find_keyspace_level(index_.index_timestamps, "s", "users")
        ->insert_or_assign(name, std::make_shared<root_inmemory_index::TimestampIndex>(std::move(buckets)));
  }
  void file_schema(const std::string& name, KeySet keys) {
    find_keyspace_level(index_.index_schema, "s", "users")
        ->insert_or_assign(name, std::make_shared<root_inmemory_index::SchemaKeys>(std::move(keys)));
  }

  Result<Keys> resolve(nlohmann::json& criteria, const StoreRequest& r) {
    return run(resolve_candidate_keys(criteria, r, searches_, persistent_, root_));
  }
  Result<Keys> resolve(const std::string& criteria, std::optional<std::string> schema = std::nullopt,
                       bool persistent = false) {
    auto parsed = nlohmann::json::parse(criteria);
    auto r = request("users", persistent);
    r.schema = std::move(schema);
    return resolve(parsed, r);
  }
  static std::string error_of(const Result<Keys>& result) {
    return result ? std::string("(keys)") : result.error().stringify();
  }

  std::string lookup_keys(const StoreRequest& r) { return run(search_keys(r, handles(), searches_)); }
  std::string lookup_values(const StoreRequest& r) { return run(search_values(r, handles(), searches_)); }
  static StoreRequest searching(const std::string& criteria, std::unordered_map<std::string, std::uint64_t> limit = {},
                             std::optional<testing::ResultOrder> order = std::nullopt) {
    auto r = request("users");
    r.search_criteria = criteria;
    r.limit_output = std::move(limit);
    r.order = order;
    return r;
  }

  root_inmemory_index::IndexInmemory index_;
  IndexInmemorySearches searches_{index_};
};

TEST_F(Lookups, EqualityAndSchemaCriteriaIntersect) {
  file_value("age", 30, {1, 2, 3});
  file_value("city", "Oslo", {2, 3, 4});
  file_value("score", 1.0, {5});
  file_schema("person", {3, 4});
  EXPECT_EQ(resolve(R"({"age":30})"), Keys({1, 2, 3}));
  EXPECT_EQ(resolve(R"({"age":30,"city":"Oslo"})"), Keys({2, 3}));
  EXPECT_EQ(resolve(R"({"age":30,"city":"Oslo"})", "person"), Keys({3}));
  EXPECT_EQ(resolve("{}", "person"), Keys({3, 4}));
  EXPECT_EQ(resolve("{}"), Keys{});
  // An integer never matches a stored float; an unmatched member empties the result.
  EXPECT_EQ(resolve(R"({"score":1})"), Keys{});
  EXPECT_EQ(resolve(R"({"age":30,"city":"Bergen"})"), Keys{});
  // A member holding an array is no equality criterion, and leaves nothing to intersect with.
  EXPECT_EQ(resolve(R"({"tags":[1]})"), Keys{});
  EXPECT_EQ(error_of(resolve("{}", "nobody")), "Schema not found: nobody");
  EXPECT_EQ(error_of(resolve(R"({"name":")" + std::string(4097, 'x') + R"("})")),
            "Index value is too large for in-memory index: 4097 bytes exceeds 4096 bytes");
}

TEST_F(Lookups, TimestampCriteria) {
  file_instants("born", {{instant("2020-01-01"), {1}},
                         {instant("2021-01-01"), {2}},
                         {instant("2022-01-01"), {3}}});
  file_instants("seen", {{instant("2021-06-01"), {2, 3}}});
  EXPECT_EQ(resolve(R"({"born":{"after_timestamp":"2021-01-01"}})"), Keys({2, 3}));
  EXPECT_EQ(resolve(R"({"born":{"before_timestamp":"2021-01-01"}})"), Keys({1}));
  // Two conditions in one member give the keys meeting both: from A inclusive to B exclusive.
  EXPECT_EQ(resolve(R"({"born":{"after_timestamp":"2020-06-01","before_timestamp":"2022-01-01"}})"),
            Keys({2}));
  EXPECT_EQ(resolve(R"({"born":{"range_timestamp":["2020-01-01","2022-01-01"]}})"),
            Keys({1, 2}));
  // In memory two members' conditions must both hold.
  EXPECT_EQ(resolve(R"({"born":{"after_timestamp":"2020-06-01"},"seen":{"after_timestamp":"2000-01-01"}})"),
            Keys({2, 3}));
  // An after_timestamp that is no text records its member without searching: nothing is found.
  EXPECT_EQ(resolve(R"({"born":{"after_timestamp":5}})"), Keys{});
  for (const char* bad : {R"({"born":{"range_timestamp":["2020-01-01"]}})",
                          R"({"born":{"range_timestamp":["2021-01-01","2020-01-01"]}})"}) {
    EXPECT_EQ(error_of(resolve(bad)), "Timestamp parsing error") << bad;
  }
  EXPECT_EQ(error_of(resolve(R"({"born":{"near":"x"}})")), "Search Criteria parsing error");
}

TEST_F(Lookups, PointerCriteriaAndErrorOrder) {
  const Key target = add("orders", "{}");
  const Key first = add("users", R"({"pointers":{"order":)" + root_inmemory::testing::ref("orders", target) + "}}");
  const Key second = add("users", R"({"pointers":{"order":)" + root_inmemory::testing::ref("orders", target) + "}}");
  file_value("age", 30, {second});
  const std::string pointed = R"({"pointers":{"p":["orders",")" + key_to_string(target) + R"("]})";

  EXPECT_EQ(resolve(pointed + "}"), Keys({first, second}));
  EXPECT_EQ(resolve(pointed + R"(,"age":30})"), Keys({second}));
  // The criteria lose "pointers" and the recorded timestamp members.
  auto criteria = nlohmann::json::parse(pointed + R"(,"born":{"after_timestamp":"2020-01-01"},"age":30})");
  EXPECT_EQ(resolve(criteria, request("users")), Keys{});
  EXPECT_EQ(criteria, nlohmann::json::parse(R"({"age":30})"));

  struct Case {
    std::string criteria;
    std::string error;
  };
  const Case cases[] = {
      {R"({"pointers":{}})", "(keys)"},
      {R"({"pointers":{"p":"text"}})", "(keys)"},
      {R"({"pointers":[]})", "Search Criteria parsing error"},
      {R"({"pointers":{"p":["orders"]}})", "Invalid request"},
      {R"({"pointers":{"p":["orders","-5"]}})", "Pointing key parsing error -5"},
      {R"({"pointers":{"p":["nope","1"]}})", "Keyspace nope not found"},
      {R"({"pointers":{"p":["orders",")" + key_to_string(target + 1) + R"("]}})",
       "Corresponding pointer " + key_to_string(target + 1) + " not found"},
      {R"([1])", "Invalid request"},
      // The pointer search comes first, then timestamps, then equality.
      {R"({"pointers":{"p":["orders"]},"born":{"near":1}})", "Invalid request"},
      {R"({"born":{"near":1},"name":")" + std::string(5000, 'x') + R"("})", "Search Criteria parsing error"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(resolve(c.criteria)), c.error) << c.criteria;
  EXPECT_EQ(resolve(R"({"pointers":{}})"), Keys{});
  // The persistent side checks the shape of its criteria before it looks for its store.
  EXPECT_EQ(error_of(resolve(R"([1])", std::nullopt, true)), "Search Criteria parsing error");
  EXPECT_EQ(error_of(resolve(R"({"pointers":{"p":["orders"]}})", std::nullopt, true)), "Invalid request");
  EXPECT_EQ(error_of(resolve(R"({"age":30})", std::nullopt, true)), "Store s not found");
}

TEST_F(Lookups, Windows) {
  const Keys keys{10, 11, 12, 13, 14};
  struct Case {
    std::uint64_t start, stop;
    bool persistent;
    Keys selected;
  };
  const Case cases[] = {
      {0, 0, false, keys},          {2, 10, true, {12, 13, 14}}, {1, 3, false, {11, 12}},
      {2, 2, true, keys},           {2, 2, false, {}},           {7, 9, true, keys},
      {7, 9, false, {}},            {0, 2, false, {10, 11}},
  };
  for (const Case& c : cases) {
    const auto selected = window(keys, c.start, c.stop, c.persistent);
    EXPECT_EQ(Keys(selected.begin(), selected.end()), c.selected) << c.start << " " << c.stop << " " << c.persistent;
  }
}

TEST_F(Lookups, Commands) {
  const Key a = put("users", "1", R"({"age":30,"n":1})");
  const Key b = put("users", "2", R"({"age":30,"n":2})");
  const Key c = put("users", "3", R"({"age":30,"n":3})");
  // The index still lists 4, whose record is gone.
  file_value("age", 30, {a, b, c, 4});
  file_value("n", 2, {b});
  const std::string criteria = R"({"age":30})";

  EXPECT_EQ(lookup_keys(searching(criteria)), success(R"(["1","2","3","4"])"));
  EXPECT_EQ(lookup_keys(searching(criteria, {{"start", 0}, {"stop", 2}}, testing::ResultOrder::Descending)),
            success(R"(["4","3"])"));
  EXPECT_EQ(lookup_keys(searching(criteria, {{"start", 3}})), failure("Invalid key range provided"));
  EXPECT_EQ(lookup_keys(searching("")), failure("Search Criteria parsing error"));
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(lookup_values(searching("{")), failure("Search Criteria parsing error"));
  EXPECT_FALSE(errors().empty());

  // The values of the window, without the vanished record, whose index entry is queued for removal
  // under the criteria's member texts.
  EXPECT_EQ(lookup_values(searching(criteria, {{"start", 1}, {"stop", 10}})),
            success(R"(["{\"age\":30,\"n\":2}","{\"age\":30,\"n\":3}"])"));
  EXPECT_EQ(follow_up_.steps(), std::vector<std::string>{"stale 4|age:30"});
  auto shaped = searching(R"({"age":30,"n":2})");
  shaped.key_included = true;
  EXPECT_EQ(lookup_values(shaped), success(R"(["{\"__key__\":\"2\",\"__value__\":{\"age\":30,\"n\":2}}"])"));
  EXPECT_EQ(lookup_values(searching(criteria, {{"start", 2}, {"stop", 2}})), success("[]"));
}

}  // namespace
}  // namespace kestrova::crud::lookup
