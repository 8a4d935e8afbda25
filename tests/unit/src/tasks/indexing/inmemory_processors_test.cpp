// The in-memory index processors: what a turn files and removes, and in what order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
    run(process_schema_operations_inmemory(index_, tasks_, permits_));
    run(process_timestamp_operations_inmemory(index_, tasks_, permits_));
    run(process_index_operations_inmemory(index_, tasks_, permits_));
  }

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
    auto members = entries ? entries->get(entry) : std::nullopt;
    return members && (*members)->contains(member);
  }
  Keys schema(const std::string& name) {
    auto keys = run(index_->search_schema("s", "k", name));
    return keys ? *keys : Keys{};
  }
  Keys stamped(const std::string& name) {
    return run(index_->search_timestamps_by_range_in_index(name, INT64_MIN, INT64_MAX, "s", "k"));
  }

  std::shared_ptr<root_inmemory_index::IndexInmemory> index_ = std::make_shared<root_inmemory_index::IndexInmemory>();
  std::shared_ptr<IndexTasks> tasks_ = std::make_shared<IndexTasks>();
  std::shared_ptr<runtime::AsyncSemaphore> permits_ = std::make_shared<runtime::AsyncSemaphore>(2);
};

TEST_F(InmemoryProcessorsTest, ValueAdditionsFileWhatTheKeysHave) {
  // The third key has no value; text is parsed; only objects are indexed.
  add_kv({IndexValue::parsed(json{{"a", "x"}}), IndexValue::raw(R"({"a": "x", "b": 2})"), std::nullopt},
         {Key{1}, Key{2}, Key{3}});
  add_kv({IndexValue::raw("not json"), IndexValue::parsed(5)}, {Key{4}, Key{5}});
  turn();
  EXPECT_EQ(filed({{"a", "x"}}), (Keys{1, 2}));
  EXPECT_EQ(filed({{"b", 2}}), (Keys{2}));
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_EQ(tasks_->inmemory_depth(), 0u);
}

// A removal takes the keys out and prunes the member sets and entries it leaves empty; an entry goes
// only with the last member set that held keys.
TEST_F(InmemoryProcessorsTest, RemovalsPruneWhatTheyEmpty) {
  const json both{{"a", "x"}, {"c", "x"}};
  add_kv({IndexValue::parsed(both), IndexValue::parsed(json{{"a", "x"}})}, {Key{1}, Key{2}});
  turn();
  const IndexEntry x = IndexEntry::string_entry("x");

  remove_kv({IndexValue::parsed(both)}, {Key{1}});
  turn();
  EXPECT_EQ(filed({{"a", "x"}}), (Keys{2}));
  EXPECT_FALSE(has_member(x, "c"));
  EXPECT_TRUE(has_entry(x));

  remove_kv({IndexValue::raw(R"({"a": "x"})")}, {Key{2}});
  turn();
  EXPECT_FALSE(has_entry(x));
  EXPECT_TRUE(errors().empty());
}

// Additions and removals of one turn apply in the order they were queued; applying twice is applying
// once, and removing what is not filed is nothing.
TEST_F(InmemoryProcessorsTest, OneTurnKeepsTheQueuedOrder) {
  const Values value{IndexValue::parsed(json{{"a", 1}})};
  add_kv(value, {Key{1}});
  turn();

  remove_kv(value, {Key{1}});  // deleted, then stored again under the same key
  add_kv(value, {Key{1}});
  turn();
  EXPECT_EQ(filed({{"a", 1}}), (Keys{1}));

  add_kv(value, {Key{2}});  // stored, then deleted at once
  remove_kv(value, {Key{2}});
  add_kv(value, {Key{1}});  // replayed twice
  turn();
  EXPECT_EQ(filed({{"a", 1}}), (Keys{1}));

  remove_kv({IndexValue::parsed(json{{"z", true}})}, {Key{9}});
  turn();
  EXPECT_FALSE(has_entry(IndexEntry::bool_entry(true)));
  EXPECT_TRUE(errors().empty());
}

// Single-record additions, as writers hand them on, in runs long enough to be spread over tasks: a
// removal between two runs still falls between them.
TEST_F(InmemoryProcessorsTest, RunsOfSingleRecordAdditionsKeepTheirPlaceAroundRemovals) {
  const Values value{IndexValue::parsed(json{{"r", 1}})};
  Keys expected;
  for (Key key = 0; key < 300; ++key) {
    if (key == 150) remove_kv(value, {Key{7}});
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
  const Values shared{IndexValue::parsed(json{{"r", 1}})};
  Keys expected;
  for (Key key = 200; key > 0; --key) {
    run(tasks_->add_task_for_kv(text("s"), key % 2 == 0 ? text("k") : text("other"), shared, {key}, false));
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
  }
  add_kv(values, keys);
  turn();
  EXPECT_EQ(filed({{"n", count - 1}}), (Keys{Key{count - 1} + 100}));
  EXPECT_EQ(filed({{"n", 3}}), (Keys{103}));

  remove_kv(values, keys);
  turn();
  EXPECT_TRUE(filed({{"n", count - 1}}).empty());
  EXPECT_FALSE(has_entry(IndexEntry::number_entry(0)));
}

TEST_F(InmemoryProcessorsTest, SchemasFollowThePositionRules) {
  run(tasks_->add_task_for_schema(text("s"), text("k"), {"one"}, {Key{1}, Key{2}, Key{3}}, false));
  run(tasks_->add_task_for_schema(text("s"), text("k"), {"a", "b"}, {Key{4}, Key{5}, Key{6}}, false));
  turn();
  EXPECT_EQ(schema("one"), (Keys{1, 2, 3}));
  EXPECT_EQ(schema("a"), (Keys{4}));
  EXPECT_EQ(schema("b"), (Keys{5}));

  // A single entry is the first key's only.
  run(tasks_->remove_task_for_schema(text("s"), text("k"), {"one"}, {Key{1}, Key{2}, Key{3}}, false));
  run(tasks_->remove_task_for_schema(text("s"), text("k"), {std::nullopt, "b"}, {Key{4}, Key{5}}, false));
  turn();
  EXPECT_EQ(schema("one"), (Keys{2, 3}));
  EXPECT_EQ(schema("a"), (Keys{4}));
  EXPECT_EQ(schema("b"), Keys{});
}

TEST_F(InmemoryProcessorsTest, TimestampsFileEachFieldOfAKeysMap) {
  using Maps = std::vector<std::optional<TimestampMap>>;
  run(tasks_->add_task_for_timestamps(text("s"), text("k"), Maps{TimestampMap{{"t", 5}, {"u", -1}}, std::nullopt,
                                                                 TimestampMap{}},
                                      {Key{1}, Key{2}, Key{3}}, false));
  run(tasks_->add_task_for_timestamps(text("s"), text("k"), Maps{TimestampMap{{"t", 5}}}, {Key{4}}, false));
  run(tasks_->add_task_for_timestamps(text("s"), text("k"), Maps{}, {}, false));
  turn();
  EXPECT_EQ(stamped("t"), (Keys{1, 4}));
  EXPECT_EQ(stamped("u"), (Keys{1}));

  run(tasks_->remove_task_for_timestamps(text("s"), text("k"), Maps{TimestampMap{{"t", 5}, {"u", -1}}}, {Key{1}},
                                         false));
  turn();
  EXPECT_EQ(stamped("t"), (Keys{4}));
  EXPECT_EQ(stamped("u"), Keys{});
}

}  // namespace
}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_inmemory
