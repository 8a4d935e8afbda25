// The in-memory index processors: what a turn files and removes, checked against the records as they
// are when the work is applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_inmemory/functions.hpp"
#include "tests/unit/src/tasks/support/task_support.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::tasks::indexing::utils::index_tasks_operation_inmemory {
namespace {

using nlohmann::json;
using root_inmemory_index::IndexEntry;
using tasks::testing::erase_record;
using tasks::testing::put_record;
using tasks::testing::put_value;
using tasks::testing::text;
using value_types::IndexValue;
using Values = std::vector<std::optional<IndexValue>>;
using Keys = std::vector<Key>;

// One permit's worth of chunk (2000 keys) rather than the machine's, so that a test item spans chunks.
// Settings are computed at first use, which comes after every static initialiser.
const bool kSmallChunks = ::setenv("KESTROVA_PERMITS", "1", 1) == 0;

class InmemoryProcessorsTest : public kestrova::testing::RuntimeFixture {
 protected:
  InmemoryProcessorsTest() : RuntimeFixture("kestrova_inmemory_processors_") {}

  void turn() {
    run(process_schema_operations_inmemory(index_, records_, tasks_, permits_));
    run(process_timestamp_operations_inmemory(index_, records_, tasks_, permits_));
    run(process_index_operations_inmemory(index_, records_, tasks_, permits_));
  }

  // The record of `key` in s/k holds `value` (JSON text) from now on.
  void store(Key key, std::string value) { put_value(*records_, "s", "k", key, std::move(value)); }
  void store(Key key, root_item::RootItem item) { put_record(*records_, "s", "k", key, item); }
  void erase(Key key) { erase_record(*records_, "s", "k", key); }

  void add_kv(Values values, Keys keys) { run(tasks_->add_task_for_kv(text("s"), text("k"), std::move(values), std::move(keys), false)); }
  void remove_kv(Values values, Keys keys) {
    run(tasks_->remove_task_for_kv(text("s"), text("k"), std::move(values), std::move(keys), false));
  }

  Keys filed(const json& criteria) {
    auto keys = index_->search_kv(criteria, "s", "k");
    return keys ? *keys : Keys{};
  }
  // Whether the value index holds the entry, and the member set under it.
  bool has_entry(const IndexEntry& entry) {
    auto entries = root_inmemory::find_keyspace_level(index_->index_kv, "s", "k");
    return entries && entries->contains(entry);
  }
  bool has_member(const IndexEntry& entry, const std::string& member) {
    auto entries = root_inmemory::find_keyspace_level(index_->index_kv, "s", "k");
    if (!entries) return false;
    return entries
        ->with(entry,
               [&](const root_inmemory_index::EntryMembers& members) {
                 return std::any_of(members.begin(), members.end(),
                                    [&](const auto& filed) { return filed.member == member; });
               })
        .value_or(false);
  }
  Keys schema(const std::string& name) {
    auto keys = run(index_->search_schema("s", "k", name));
    return keys ? *keys : Keys{};
  }
  Keys stamped(const std::string& name) {
    return run(index_->search_timestamps_by_range_in_index(name, INT64_MIN, INT64_MAX, "s", "k"));
  }

  std::shared_ptr<root_inmemory_index::IndexInmemory> index_ = std::make_shared<root_inmemory_index::IndexInmemory>();
  std::shared_ptr<root_inmemory::RootInmemory> records_ = std::make_shared<root_inmemory::RootInmemory>();
  std::shared_ptr<IndexTasks> tasks_ = std::make_shared<IndexTasks>();
  std::shared_ptr<runtime::AsyncSemaphore> permits_ = std::make_shared<runtime::AsyncSemaphore>(2);
};

TEST_F(InmemoryProcessorsTest, ValueAdditionsFileWhatTheKeysHave) {
  // The third key has no value; text is parsed; only objects are indexed.
  store(1, R"({"a":"x"})");
  store(2, R"({"a": "x", "b": 2})");
  store(3, R"({"a":"x"})");
  store(4, "not json");
  store(5, "5");
  add_kv({IndexValue::parsed(json{{"a", "x"}}), IndexValue::raw(R"({"a": "x", "b": 2})"), std::nullopt},
         {Key{1}, Key{2}, Key{3}});
  add_kv({IndexValue::raw("not json"), IndexValue::parsed(5)}, {Key{4}, Key{5}});
  turn();
  EXPECT_EQ(filed({{"a", "x"}}), (Keys{1, 2}));
  EXPECT_EQ(filed({{"b", 2}}), (Keys{2}));
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_EQ(tasks_->inmemory_depth(), 0u);
}

// Work can reach the queues out of the order of the changes it follows: an addition files only what the
// key's record holds when it is applied, and a removal takes out only what the record no longer holds.
// Values come parsed (an update's) or as the text a record was stored with (an insert's, checked against
// the records a slice at a time), so a queued text meets a missing record, its own text and another one.
TEST_F(InmemoryProcessorsTest, WorkIsCheckedAgainstTheRecordsAsTheyAre) {
  for (const bool as_text : {false, true}) {
    SCOPED_TRACE(as_text ? "queued text" : "parsed values");
    const auto value = [&](const std::string& grp) {
      const json parsed{{"grp", grp}, {"n", 1}};
      return Values{as_text ? IndexValue::raw(parsed.dump()) : IndexValue::parsed(parsed)};
    };
    const Values x = value("x");
    const Values y = value("y");
    const Key base = as_text ? 10 : 0;
    const auto keys = [&](std::initializer_list<Key> offsets) {
      Keys shifted;
      for (const Key offset : offsets) shifted.push_back(base + offset);
      return shifted;
    };

    // Key 1 was deleted before its insert's addition was applied: neither is filed nor stays filed.
    remove_kv(x, {base + 1});
    add_kv(x, {base + 1});
    // Key 2 was stored with x, deleted and stored again with y; the old removal comes last.
    store(base + 2, R"({"grp":"y","n":1})");
    add_kv(y, {base + 2});
    add_kv(x, {base + 2});
    remove_kv(x, {base + 2});
    // Key 3 holds x again after an update to y was reverted; the update's work comes after the revert's.
    store(base + 3, R"({"grp":"x","n":1})");
    add_kv(x, {base + 3});
    remove_kv(x, {base + 3});
    add_kv(y, {base + 3});
    turn();

    EXPECT_EQ(filed({{"grp", "x"}}), keys({3}));
    EXPECT_EQ(filed({{"grp", "y"}}), keys({2}));
    EXPECT_EQ(filed({{"n", 1}}), keys({2, 3}));

    // The same holds across turns: key 2 is deleted and its stale addition of x arrives after the removal.
    erase(base + 2);
    remove_kv(y, {base + 2});
    turn();
    add_kv(x, {base + 2});
    turn();
    EXPECT_EQ(filed({{"grp", "y"}}), Keys{});
    EXPECT_EQ(filed({{"grp", "x"}}), keys({3}));
    EXPECT_EQ(filed({{"n", 1}}), keys({3}));
    EXPECT_TRUE(errors().empty());

    // Nothing is left for the next form's keys.
    erase(base + 3);
    remove_kv(x, {base + 3});
    turn();
    EXPECT_EQ(filed({{"n", 1}}), Keys{});
  }
}

// A removal takes the keys out and prunes the member sets and entries it leaves empty; an entry goes
// only with the last member set that held keys.
TEST_F(InmemoryProcessorsTest, RemovalsPruneWhatTheyEmpty) {
  const json both{{"a", "x"}, {"c", "x"}};
  store(1, both.dump());
  store(2, R"({"a":"x"})");
  add_kv({IndexValue::parsed(both), IndexValue::parsed(json{{"a", "x"}})}, {Key{1}, Key{2}});
  turn();
  const IndexEntry x = IndexEntry::string_entry("x");

  erase(1);
  remove_kv({IndexValue::parsed(both)}, {Key{1}});
  turn();
  EXPECT_EQ(filed({{"a", "x"}}), (Keys{2}));
  EXPECT_FALSE(has_member(x, "c"));
  EXPECT_TRUE(has_entry(x));

  erase(2);
  remove_kv({IndexValue::raw(R"({"a": "x"})")}, {Key{2}});
  turn();
  EXPECT_FALSE(has_entry(x));
  EXPECT_TRUE(errors().empty());
}

// Applying an addition twice is applying it once, and removing what is not filed is nothing.
TEST_F(InmemoryProcessorsTest, RepeatedAndNeedlessWorkChangesNothing) {
  const Values value{IndexValue::parsed(json{{"a", 1}})};
  store(1, R"({"a":1})");
  add_kv(value, {Key{1}});
  add_kv(value, {Key{1}});  // replayed twice
  turn();
  EXPECT_EQ(filed({{"a", 1}}), (Keys{1}));

  remove_kv({IndexValue::parsed(json{{"z", true}})}, {Key{9}});
  turn();
  EXPECT_FALSE(has_entry(IndexEntry::bool_entry(true)));
  EXPECT_EQ(filed({{"a", 1}}), (Keys{1}));
  EXPECT_TRUE(errors().empty());
}

// Single-record additions, as writers hand them on, in runs long enough to be spread over tasks: a
// removal between two runs still falls between them.
TEST_F(InmemoryProcessorsTest, RunsOfSingleRecordAdditionsKeepTheirPlaceAroundRemovals) {
  const Values value{IndexValue::parsed(json{{"r", 1}})};
  Keys expected;
  for (Key key = 0; key < 300; ++key) {
    if (key == 150) remove_kv(value, {Key{7}});
    if (key != 150) store(key, R"({"r":1})");
    add_kv(value, {key});
    expected.push_back(key);
  }
  remove_kv(value, {Key{150}});
  add_kv(value, {Key{7}});
  turn();
  std::erase(expected, Key{150});
  EXPECT_EQ(filed({{"r", 1}}), expected);
  EXPECT_TRUE(errors().empty());
}

// A run of additions filed a keyspace at a time: records of two keyspaces interleaved, keys out of order
// and an item without values each end up in their own keyspace's sets, in key order.
TEST_F(InmemoryProcessorsTest, ARunOfAdditionsFilesEachRecordInItsOwnKeyspace) {
  index_->add_new_store_and_keyspace("s", "other");
  // Parsed values and texts as the records hold them, in turn.
  const Values parsed{IndexValue::parsed(json{{"r", 1}})};
  const Values raw{IndexValue::raw(R"({"r":1})")};
  Keys expected;
  for (Key key = 200; key > 0; --key) {
    put_value(*records_, "s", key % 2 == 0 ? "k" : "other", key, R"({"r":1})");
    run(tasks_->add_task_for_kv(text("s"), key % 2 == 0 ? text("k") : text("other"), key % 4 < 2 ? raw : parsed,
                                {key}, false));
    if (key % 2 == 0) expected.insert(expected.begin(), key);
  }
  add_kv({}, {Key{1000}});
  turn();
  EXPECT_EQ(filed({{"r", 1}}), expected);
  auto other = index_->search_kv(json{{"r", 1}}, "s", "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->size(), 100u);
  EXPECT_TRUE(std::all_of(other->begin(), other->end(), [](Key key) { return key % 2 == 1; }));
  EXPECT_TRUE(errors().empty());
}

// Items longer than a chunk: every key meets the value at its own position, in every chunk.
TEST_F(InmemoryProcessorsTest, KeysMeetTheirOwnValuesAcrossChunks) {
  ASSERT_TRUE(kSmallChunks);
  ASSERT_EQ(static_values_global::DEFAULT_CHUNK_SIZE(), 2000u);
  const std::size_t count = static_values_global::DEFAULT_CHUNK_SIZE() * 2 + 7;
  Values values;
  Keys keys;
  for (std::size_t i = 0; i < count; ++i) {
    values.push_back(IndexValue::parsed(json{{"n", i}}));
    keys.push_back(Key{i} + 100);
    store(keys.back(), json{{"n", i}}.dump());
  }
  add_kv(values, keys);
  turn();
  EXPECT_EQ(filed({{"n", count - 1}}), (Keys{Key{count - 1} + 100}));
  EXPECT_EQ(filed({{"n", 3}}), (Keys{103}));

  for (const Key key : keys) erase(key);
  remove_kv(values, keys);
  turn();
  EXPECT_TRUE(filed({{"n", count - 1}}).empty());
  EXPECT_FALSE(has_entry(IndexEntry::number_entry(0)));
}

TEST_F(InmemoryProcessorsTest, SchemasFollowThePositionRules) {
  for (const Key key : {1, 2, 3}) store(key, root_item::RootItem{.schema = "one"});
  store(4, root_item::RootItem{.schema = "a"});
  store(5, root_item::RootItem{.schema = "b"});
  store(6, root_item::RootItem{.schema = "b"});
  run(tasks_->add_task_for_schema(text("s"), text("k"), {"one"}, {Key{1}, Key{2}, Key{3}}, false));
  run(tasks_->add_task_for_schema(text("s"), text("k"), {"a", "b"}, {Key{4}, Key{5}, Key{6}}, false));
  turn();
  EXPECT_EQ(schema("one"), (Keys{1, 2, 3}));
  EXPECT_EQ(schema("a"), (Keys{4}));
  EXPECT_EQ(schema("b"), (Keys{5}));

  // A single entry is the first key's only. A record that still has its schema stays filed under it.
  erase(1);
  erase(2);
  erase(5);
  run(tasks_->remove_task_for_schema(text("s"), text("k"), {"one"}, {Key{1}, Key{2}, Key{3}}, false));
  run(tasks_->remove_task_for_schema(text("s"), text("k"), {std::nullopt, "b"}, {Key{4}, Key{5}}, false));
  turn();
  EXPECT_EQ(schema("one"), (Keys{2, 3}));
  EXPECT_EQ(schema("a"), (Keys{4}));
  EXPECT_EQ(schema("b"), Keys{});

  run(tasks_->remove_task_for_schema(text("s"), text("k"), {"a"}, {Key{4}}, false));
  run(tasks_->add_task_for_schema(text("s"), text("k"), {"a"}, {Key{6}}, false));
  turn();
  EXPECT_EQ(schema("a"), (Keys{4}));
}

TEST_F(InmemoryProcessorsTest, TimestampsFileEachFieldOfAKeysMap) {
  using Maps = std::vector<std::optional<TimestampMap>>;
  store(1, root_item::RootItem{.timestamps = TimestampMap{{"t", 5}, {"u", -1}}});
  store(4, root_item::RootItem{.timestamps = TimestampMap{{"t", 5}}});
  run(tasks_->add_task_for_timestamps(text("s"), text("k"), Maps{TimestampMap{{"t", 5}, {"u", -1}}, std::nullopt,
                                                                 TimestampMap{}},
                                      {Key{1}, Key{2}, Key{3}}, false));
  run(tasks_->add_task_for_timestamps(text("s"), text("k"), Maps{TimestampMap{{"t", 5}}}, {Key{4}}, false));
  run(tasks_->add_task_for_timestamps(text("s"), text("k"), Maps{}, {}, false));
  turn();
  EXPECT_EQ(stamped("t"), (Keys{1, 4}));
  EXPECT_EQ(stamped("u"), (Keys{1}));

  // An update moved key 1's "t" and left "u": only the instant it no longer has goes.
  store(1, root_item::RootItem{.timestamps = TimestampMap{{"t", 6}, {"u", -1}}});
  run(tasks_->remove_task_for_timestamps(text("s"), text("k"), Maps{TimestampMap{{"t", 5}, {"u", -1}}}, {Key{1}},
                                         false));
  run(tasks_->add_task_for_timestamps(text("s"), text("k"), Maps{TimestampMap{{"t", 6}, {"u", 9}}}, {Key{1}}, false));
  turn();
  EXPECT_EQ(stamped("t"), (Keys{4, 1}));  // by instant: 4 at 5, 1 at 6
  EXPECT_EQ(run(index_->search_timestamps_by_range_in_index("t", 6, 7, "s", "k")), (Keys{1}));
  EXPECT_EQ(stamped("u"), (Keys{1}));
}

}  // namespace
}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_inmemory
