#include <gtest/gtest.h>

#include <map>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/root_persistent/index_rebuild.hpp"
#include "src/root_persistent/kv_entries.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_persistent/functions.hpp"
#include "src/tasks/indexing/wal.hpp"
#include "tests/unit/src/tasks/support/task_support.hpp"
#include "tests/unit/support/runtime_fixture.hpp"
#include "vask/iter.hpp"

namespace kestrova::tasks::indexing {
namespace {

namespace layout = root_persistent::layout;
using Bytes = std::vector<std::uint8_t>;
using Counters = std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>>;
using tasks::testing::text;
using value_types::IndexValue;

constexpr std::uint64_t kCache = 8 * 1024 * 1024;

Key in_volume(std::uint32_t volume, std::uint64_t n) { return (Key{volume} << 32) | n; }

template <typename Array>
Bytes bytes_of(const Array& array) {
  return Bytes(array.begin(), array.end());
}

class PersistentProcessors : public kestrova::testing::RuntimeFixture {
 protected:
  PersistentProcessors() : RuntimeFixture("kestrova_persistent_processors_") {}

  void SetUp() override {
    RuntimeFixture::SetUp();
    registry_ = std::make_shared<system_structure::persistent_structure::SystemStructurePersisted>();
    ASSERT_TRUE(run(registry_->add_new_store_and_keyspace("s", "k", false, kCache, false,
                                                         (dir_ / "structure.qzel").string())));
    open_root();
  }

  void TearDown() override {
    processors_.reset();
    root_.reset();
    RuntimeFixture::TearDown();
  }

  // The root with "s"/"k" open (volumes 0, 1 and 5), and its processors, as a start makes them.
  void open_root() {
    processors_.reset();
    if (root_) run(root_->close_all());
    root_ = std::make_shared<root_persistent::RootPersistent>(dir_ / "data");
    ASSERT_TRUE(root_->add_new_store("s"));
    ASSERT_TRUE(run(root_->add_new_store_and_keyspace("s", "k", {1, 5}, kCache, false)));
    // Split as a machine with eight CPUs or more splits, whatever the machine running the test.
    processors_ = utils::index_tasks_operation_persistent::index_processors(root_, registry_, 4);
  }

  // One pass of the processors over `tasks`.
  void pass(IndexTasks& tasks) {
    runtime::AsyncSemaphore permits(2);
    run(processors_->process(tasks, permits));
  }

  std::vector<Bytes> keys_of(const std::string& tree) {
    std::vector<Bytes> keys;
    auto found = root_->maps().index_tree("s", "k", tree);
    if (!found) return keys;
    auto iter = found->iter();
    while (auto item = iter.next()) keys.push_back(bytes_of(item->value().first.bytes()));
    return keys;
  }

  // The value-index entries of one record.
  std::vector<Bytes> value_entries_of(Key key) {
    auto found = keys_of("__kv__");
    std::erase_if(found, [&](const Bytes& entry) {
      return layout::key_from_bytes(std::span(entry).last(layout::kKeyBytes)) != key;
    });
    return found;
  }

  // position -> key of a volume's forward tree.
  std::map<std::uint64_t, Key> positions(std::uint32_t volume) {
    std::map<std::uint64_t, Key> out;
    auto forward = root_->maps().index_tree("s", "k", layout::global_keys_tree(volume));
    if (!forward) return out;
    auto iter = forward->iter();
    while (auto item = iter.next()) {
      out[*layout::position_from_bytes(item->value().first.bytes())] = *layout::key_from_bytes(item->value().second.bytes());
    }
    return out;
  }

  Counters counters() {
    auto record = traits::keyspace_record::find_record(registry_->root_persistent_current, "s", "k").record;
    auto guard = record->volume_key_counters->try_read();
    Counters out;
    for (const auto& [volume, pair] : **guard) out[volume] = {pair.count.load(), pair.sequence.load()};
    return out;
  }

  // Stores a record as a write leaves it; the indexes file entries only as records stand.
  void store_record(Key key, const char* value, std::optional<root_item::TimestampMap> timestamps = std::nullopt,
                    std::optional<std::string> schema = std::nullopt) {
    root_item::RootItem record;
    record.value = value;
    record.timestamps = std::move(timestamps);
    record.schema = std::move(schema);
    const auto volume = static_cast<std::uint32_t>(key >> 32);
    ASSERT_TRUE(root_->maps().volume_tree("s", "k", volume)->insert(layout::key_bytes(key),
                                                                   vask::IVec(record.convert_to_bytes().value())));
  }

  // Steps a rebuild of `volumes` through to its end, `between` run after each stretch.
  void rebuild(std::vector<root_persistent::VolumeName> volumes, std::size_t stretch_entries = 10000,
               const std::function<void()>& between = [] {}) {
    root_persistent::IndexRebuild rebuild(*root_, *registry_, std::move(volumes), {.entries = stretch_entries});
    for (int stretch = 0; stretch < 1000 && run(rebuild.step()); ++stretch) between();
    EXPECT_TRUE(rebuild.done());
  }

  void add_keys(IndexTasks& tasks, std::vector<Key> keys) {
    run(tasks.add_task_for_global_keys(text("s"), text("k"), std::move(keys)));
  }
  void remove_keys(IndexTasks& tasks, std::vector<Key> keys) {
    run(tasks.remove_task_for_global_keys(text("s"), text("k"), std::move(keys)));
  }

  std::shared_ptr<root_persistent::RootPersistent> root_;
  std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> registry_;
  std::shared_ptr<utils::index_tasks_operation_persistent::PersistentIndexProcessors> processors_;
};

std::vector<Bytes> kv_entries(const char* value, Key key) {
  std::vector<Bytes> entries;
  root_persistent::layout::for_each_kv_entry(nlohmann::json::parse(value), key, std::nullopt,
                                             [&](Bytes entry) { entries.push_back(std::move(entry)); });
  std::ranges::sort(entries);
  return entries;
}

TEST_F(PersistentProcessors, ValueIndexFollowsAdditionsAndRemovalsInSequenceOrder) {
  IndexTasks tasks;
  const Key a = in_volume(1, 1);
  const Key b = in_volume(1, 2);
  store_record(a, R"({"a":1})");
  store_record(b, R"({"c":[1]})");
  // Parsed and text forms index alike; a value that is not an object, or not JSON, gives nothing; a key
  // without a value gives nothing.
  run(tasks.add_task_for_kv(text("s"), text("k"),
                            {IndexValue::parsed(nlohmann::json::parse(R"({"a":1,"b":"x"})")),
                             IndexValue::raw(R"({"c":[1]})")},
                            {a, b, in_volume(1, 3)}, true));
  run(tasks.add_task_for_kv(text("s"), text("k"), {IndexValue::raw("not json"), IndexValue::raw("[1]")},
                            {in_volume(1, 4), in_volume(1, 5)}, true));
  // Removed and stored again in one pass: present; stored and removed: absent.
  run(tasks.remove_task_for_kv(text("s"), text("k"), {IndexValue::raw(R"({"c":[1]})")}, {b}, true));
  run(tasks.add_task_for_kv(text("s"), text("k"), {IndexValue::raw(R"({"c":[1]})")}, {b}, true));
  run(tasks.remove_task_for_kv(text("s"), text("k"), {IndexValue::raw(R"({"b":"x"})")}, {a}, true));
  // A keyspace that is not open: dropped.
  run(tasks.add_task_for_kv(text("s"), text("gone"), {IndexValue::raw(R"({"z":1})")}, {a}, true));
  const std::uint64_t last = tasks.next_persistent_seq() - 1;
  pass(tasks);

  auto expected = kv_entries(R"({"a":1})", a);
  const auto more = kv_entries(R"({"c":[1]})", b);
  expected.insert(expected.end(), more.begin(), more.end());
  std::ranges::sort(expected);
  EXPECT_EQ(keys_of("__kv__"), expected);
  EXPECT_EQ(tasks.applied(PersistentKind::AddKv), last);
  EXPECT_EQ(tasks.applied(PersistentKind::RemoveKv), last - 1);
  EXPECT_FALSE(tasks.has_pending_at_or_below(last));
  EXPECT_TRUE(errors().empty());
}

// Two updates of one record can queue their index work in the other order than they wrote the record:
// here the record went from "x" to "a" to "b", but the work of the second update came first. The index
// ends as the record stands, with the timestamp field left out as always.
TEST_F(PersistentProcessors, ValueIndexEndsAsTheRecordStandsWhateverOrderUpdatesQueuedIn) {
  const Key key = in_volume(1, 1);
  store_record(key, R"({"id":"b","n":1,"t":5})", root_item::TimestampMap{{"t", 5}});
  IndexTasks tasks;
  const auto update = [&](const char* forgotten, const char* learnt) {
    run(tasks.remove_task_for_kv(text("s"), text("k"), {IndexValue::raw(forgotten)}, {key}, true));
    run(tasks.add_task_for_kv(text("s"), text("k"), {IndexValue::raw(learnt)}, {key}, true));
  };
  run(tasks.add_task_for_kv(text("s"), text("k"), {IndexValue::raw(R"({"id":"x","n":1,"t":5})")}, {key}, true));
  update(R"({"id":"a"})", R"({"id":"b"})");
  update(R"({"id":"x"})", R"({"id":"a"})");
  pass(tasks);
  EXPECT_EQ(keys_of("__kv__"), kv_entries(R"({"id":"b","n":1})", key));

  // Back to "x" with the work queued the other way round again: the removal of "x" that came last does
  // not take out the entry the record holds.
  store_record(key, R"({"id":"x","n":1,"t":5})", root_item::TimestampMap{{"t", 5}});
  update(R"({"id":"a"})", R"({"id":"x"})");
  update(R"({"id":"b"})", R"({"id":"a"})");
  update(R"({"id":"x"})", R"({"id":"b"})");
  pass(tasks);
  EXPECT_EQ(keys_of("__kv__"), kv_entries(R"({"id":"x","n":1})", key));

  // Deleted while an update's work was still queued: the update's value is not filed.
  ASSERT_TRUE(root_->maps().volume_tree("s", "k", 1)->remove(layout::key_bytes(key)));
  update(R"({"id":"b"})", R"({"id":"c"})");
  run(tasks.remove_task_for_kv(text("s"), text("k"), {IndexValue::raw(R"({"id":"x","n":1})")}, {key}, true));
  pass(tasks);
  EXPECT_TRUE(keys_of("__kv__").empty());
  EXPECT_TRUE(errors().empty());
}

// The check reads only the members of the field it files, and must read them as a whole parse of the
// record would: the last of two members of one name, a name written with an escape, nested values and
// white space; a record that is no JSON object holds no entry, so its additions are not filed.
TEST_F(PersistentProcessors, ValueIndexReadsTheRecordAsAParseWould) {
  struct Case {
    const char* stored;
    const char* added;  // the work queued, for "id" (and for "n": a second field reads the record whole)
    const char* held;   // what the index then holds: the record's own entries of those fields
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","n":1,"id":"b"})", R"({"id":"b"})", R"({"id":"b"})"},
      {R"({"id":"a","n":1,"id":"b"})", R"({"id":"a"})", "{}"},
      {R"({"\u0069d":"a","n":[1,{"x":2}]})", R"({"id":"a"})", R"({"id":"a"})"},
      {R"( { "n" : {"id":"z"} , "id" : [ 1 , 2 ] } )", R"({"id":[1,2]})", R"({"id":[1,2]})"},
      {R"({"n":{"id":"a"}})", R"({"id":"a"})", "{}"},
      {R"({"id":"a","n":)", R"({"id":"a"})", "{}"},
      {R"({"id":"a"} x)", R"({"id":"a"})", "{}"},
      {R"(["id","a"])", R"({"id":"a"})", "{}"},
      {R"({"id":"a","n":1,"id":"b"})", R"({"id":"b","n":1})", R"({"id":"b","n":1})"},
      {R"({"id":"a","n":1,"id":"b"})", R"({"id":"a","n":2})", "{}"},
      {R"(["id","a"])", R"({"id":"a","n":1})", "{}"},
  };
  Key key = in_volume(1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    store_record(key, c.stored);
    IndexTasks tasks;
    run(tasks.add_task_for_kv(text("s"), text("k"), {IndexValue::raw(c.added)}, {key}, true));
    pass(tasks);
    EXPECT_EQ(value_entries_of(key), kv_entries(c.held, key));
    ++key;
  }
  EXPECT_TRUE(errors().empty());
}

// A new record's work carries the text it wrote. While the record still holds that text, the entries
// filed are the text's own, but for a timestamp field, which the value index never holds.
TEST_F(PersistentProcessors, ANewRecordsWorkIsFiledAsTheRecordHoldsItsText) {
  struct Case {
    const char* stored;  // also the text the work carries
    std::optional<root_item::TimestampMap> timestamps;
    const char* held;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","n":[1,{"x":2}]})", std::nullopt, R"({"id":"a","n":[1,{"x":2}]})"},
      {R"({"id":"a","t":"2026-01-01"})", root_item::TimestampMap{{"t", 5}}, R"({"id":"a"})"},
      {R"({"id":"a","n":1,"id":"b"})", std::nullopt, R"({"id":"b","n":1})"},
      {R"(["id","a"])", std::nullopt, "{}"},
  };
  Key key = in_volume(1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    store_record(key, c.stored, c.timestamps);
    IndexTasks tasks;
    run(tasks.add_task_for_kv(text("s"), text("k"), {IndexValue::raw(c.stored)}, {key}, true));
    pass(tasks);
    EXPECT_EQ(value_entries_of(key), kv_entries(c.held, key));
    ++key;
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(PersistentProcessors, SchemaAndTimestampEntries) {
  IndexTasks tasks;
  const Key k1 = in_volume(1, 1), k2 = in_volume(1, 2), k3 = in_volume(1, 3);
  // k1 and k2 were written last under "one" and "b"; k3 was deleted. A schema entry is filed only for the
  // schema the record holds, whatever the items say: the first two name other schemas too, and the
  // removal of "one" for k2 came after its addition.
  store_record(k1, R"({"t":-1})", root_item::TimestampMap{{"t", -1}}, "one");
  store_record(k2, R"({"t":1})", root_item::TimestampMap{{"t", 1}}, "b");
  run(tasks.add_task_for_schema(text("s"), text("k"), {"one"}, {k1, k2}, true));
  run(tasks.add_task_for_schema(text("s"), text("k"), {"a", "b"}, {k1, k2, k3}, true));
  run(tasks.remove_task_for_schema(text("s"), text("k"), {std::nullopt}, {k1, k2}, true));
  run(tasks.remove_task_for_schema(text("s"), text("k"), {"b"}, {k2}, true));
  run(tasks.add_task_for_timestamps(text("s"), text("k"), {root_item::TimestampMap{{"t", -1}, {"u", 0}},
                                                           root_item::TimestampMap{{"t", 1}}, std::nullopt},
                                    {k1, k2, k3}, true));
  run(tasks.remove_task_for_timestamps(text("s"), text("k"), {root_item::TimestampMap{{"u", 0}}}, {k1}, true));
  pass(tasks);

  std::vector<Bytes> schemas = {bytes_of(layout::schema_entry("one", k1)), bytes_of(layout::schema_entry("b", k2))};
  std::ranges::sort(schemas);
  EXPECT_EQ(keys_of("__schemas__"), schemas);
  EXPECT_EQ(keys_of("__timestamps__"),
            (std::vector<Bytes>{bytes_of(layout::timestamp_entry("t", -1, k1)),
                                bytes_of(layout::timestamp_entry("t", 1, k2))}));
}

// As for the value index: the record's instant went 1, 2, 3, the second update's work was queued before
// the first's, and the timestamp index ends holding the instant the record holds; a delete racing an
// update leaves no entry for the deleted record.
TEST_F(PersistentProcessors, TimestampEntriesEndAsTheRecordStandsWhateverOrderUpdatesQueuedIn) {
  const Key key = in_volume(1, 1);
  store_record(key, R"({"t":3})", root_item::TimestampMap{{"t", 3}});
  IndexTasks tasks;
  const auto instant = [](std::int64_t t) {
    return std::vector<std::optional<root_item::TimestampMap>>{root_item::TimestampMap{{"t", t}}};
  };
  const auto update = [&](std::int64_t from, std::int64_t to) {
    run(tasks.remove_task_for_timestamps(text("s"), text("k"), instant(from), {key}, true));
    run(tasks.add_task_for_timestamps(text("s"), text("k"), instant(to), {key}, true));
  };
  run(tasks.add_task_for_timestamps(text("s"), text("k"), instant(1), {key}, true));
  update(2, 3);
  update(1, 2);
  pass(tasks);
  EXPECT_EQ(keys_of("__timestamps__"), (std::vector<Bytes>{bytes_of(layout::timestamp_entry("t", 3, key))}));

  // Updated to 4, then deleted; the delete queued its removal of 4 before the update queued its work.
  ASSERT_TRUE(root_->maps().volume_tree("s", "k", 1)->remove(layout::key_bytes(key)));
  run(tasks.remove_task_for_timestamps(text("s"), text("k"), instant(4), {key}, true));
  update(3, 4);
  pass(tasks);
  EXPECT_TRUE(keys_of("__timestamps__").empty());
  EXPECT_TRUE(errors().empty());
}

// A pass of thousands of items splits a keyspace's work by record key into parts written side by side.
// Each key's work stays in order within its part, and an item whose keys fall in several parts (a bulk
// write's) files every key's entries once: the index ends as one pass in sequence order leaves it.
TEST_F(PersistentProcessors, APassSplitIntoPartsFilesEveryKeyAsTheRecordsStand) {
  IndexTasks tasks;
  const auto value = [](std::uint64_t n, const std::string& id) {
    return R"({"id":")" + id + std::to_string(n) + R"(","g":)" + std::to_string(n % 7) + "}";
  };
  std::vector<Bytes> entries;
  std::vector<Bytes> schemas;
  // Records written one at a time, each then updated in "id".
  for (std::uint64_t n = 0; n < 3000; ++n) {
    const Key key = in_volume(n % 2 == 0 ? 1 : 5, n);
    store_record(key, value(n, "b").c_str());
    run(tasks.add_task_for_kv(text("s"), text("k"), {IndexValue::raw(value(n, "a"))}, {key}, true));
    run(tasks.remove_task_for_kv(text("s"), text("k"), {IndexValue::raw(R"({"id":"a)" + std::to_string(n) + "\"}")},
                                 {key}, true));
    run(tasks.add_task_for_kv(text("s"), text("k"), {IndexValue::raw(R"({"id":"b)" + std::to_string(n) + "\"}")},
                              {key}, true));
    for (auto& entry : kv_entries(value(n, "b").c_str(), key)) entries.push_back(std::move(entry));
  }
  // A bulk insert of 1000 records under one schema, then a bulk delete of every other one.
  std::vector<Key> bulk;
  std::vector<std::optional<IndexValue>> bulk_values;
  std::vector<Key> deleted;
  std::vector<std::optional<IndexValue>> deleted_values;
  for (std::uint64_t n = 5000; n < 6000; ++n) {
    const Key key = in_volume(0, n);
    bulk.push_back(key);
    bulk_values.push_back(IndexValue::raw(value(n, "c")));
    if (n % 2 == 0) {
      deleted.push_back(key);
      deleted_values.push_back(IndexValue::raw(value(n, "c")));
      continue;
    }
    store_record(key, value(n, "c").c_str(), std::nullopt, "bulk");
    for (auto& entry : kv_entries(value(n, "c").c_str(), key)) entries.push_back(std::move(entry));
    schemas.push_back(bytes_of(layout::schema_entry("bulk", key)));
  }
  run(tasks.add_task_for_kv(text("s"), text("k"), bulk_values, bulk, true));
  run(tasks.add_task_for_schema(text("s"), text("k"), {"bulk"}, bulk, true));
  run(tasks.remove_task_for_kv(text("s"), text("k"), deleted_values, deleted, true));
  run(tasks.remove_task_for_schema(text("s"), text("k"), {std::string("bulk")}, deleted, true));
  const std::uint64_t last = tasks.next_persistent_seq() - 1;
  pass(tasks);

  std::ranges::sort(entries);
  std::ranges::sort(schemas);
  EXPECT_EQ(keys_of("__kv__"), entries);
  EXPECT_EQ(keys_of("__schemas__"), schemas);
  EXPECT_EQ(tasks.applied(PersistentKind::RemoveKv), last - 1);
  EXPECT_EQ(tasks.applied(PersistentKind::RemoveSchema), last);
  EXPECT_FALSE(tasks.has_pending_at_or_below(last));
  EXPECT_TRUE(errors().empty());
}

TEST_F(PersistentProcessors, GlobalKeysGetPositionsPerVolumeOnce) {
  IndexTasks tasks;
  const Key k1 = in_volume(5, 1), k2 = in_volume(5, 2), k3 = in_volume(5, 3), other = in_volume(1, 9);
  for (const Key key : {k1, k2, k3, other}) store_record(key, "{}");
  add_keys(tasks, {k1, k2, k3, other});
  pass(tasks);
  EXPECT_EQ(positions(5), (std::map<std::uint64_t, Key>{{1, k1}, {2, k2}, {3, k3}}));
  EXPECT_EQ(positions(1), (std::map<std::uint64_t, Key>{{1, other}}));
  EXPECT_EQ(counters(), (Counters{{1, {1, 1}}, {5, {3, 3}}}));

  // Deleted and stored again before the pass: the record exists, so the key keeps its position. Deleted
  // and not stored again: unregistered, also when its addition came last.
  ASSERT_TRUE(root_->maps().volume_tree("s", "k", 5)->remove(layout::key_bytes(k3)));
  remove_keys(tasks, {k2, k3, in_volume(5, 77)});
  add_keys(tasks, {k2, k1});
  remove_keys(tasks, {k3});
  add_keys(tasks, {k3});
  pass(tasks);
  EXPECT_EQ(positions(5), (std::map<std::uint64_t, Key>{{1, k1}, {2, k2}}));
  EXPECT_EQ(counters()[5], (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
  EXPECT_EQ(keys_of(layout::global_keys_rev_tree(5)).size(), 2u);

  // A volume without counters continues from its highest position and gets counters.
  {
    auto record = traits::keyspace_record::find_record(registry_->root_persistent_current, "s", "k").record;
    (*record->volume_key_counters->try_write())->erase(5);
  }
  const Key k4 = in_volume(5, 4);
  store_record(k4, "{}");
  add_keys(tasks, {k4});
  pass(tasks);
  EXPECT_EQ(positions(5).at(3), k4);
  EXPECT_EQ(counters()[5], (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  EXPECT_TRUE(errors().empty());
}

TEST_F(PersistentProcessors, AVolumeMarkedForRebuildGetsPositionsButNoCounters) {
  IndexTasks tasks;
  {
    auto metadata = root_->maps().index_database("s", "k")->open_tree(layout::kIndexMetadataTree);
    const std::string marker = layout::global_keys_rebuild_marker(1);
    ASSERT_TRUE(metadata->insert({reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()}, vask::IVec()));
  }
  store_record(in_volume(1, 1), "{}");
  add_keys(tasks, {in_volume(1, 1)});
  pass(tasks);
  EXPECT_EQ(positions(1).size(), 1u);
  EXPECT_FALSE(counters().contains(1));
}

TEST_F(PersistentProcessors, KeysOfAKeyspaceNoLongerRecordedAreNotRegistered) {
  IndexTasks tasks;
  ASSERT_TRUE(run(registry_->remove_keyspace("s", "k", (dir_ / "structure.qzel").string())));
  add_keys(tasks, {in_volume(1, 1)});
  pass(tasks);
  EXPECT_TRUE(positions(1).empty());
  EXPECT_EQ(errors(), (std::vector<std::string>{"global keys of s/k v1 not registered: the keyspace is no longer recorded"}));
  EXPECT_EQ(tasks.applied(PersistentKind::AddGlobalKeys), tasks.next_persistent_seq() - 1);
}

TEST_F(PersistentProcessors, AFailedWriteHoldsItsKindsWatermarkBackButReleasesWaiters) {
  IndexTasks tasks;
  // The registered "__kv__" handle outlives its tree: every write to it fails in the engine.
  ASSERT_TRUE(root_->maps().index_database("s", "k")->drop_tree(layout::kKvTree));
  store_record(in_volume(1, 1), R"({"a":1})");
  store_record(in_volume(1, 2), R"({"b":2})");
  run(tasks.add_task_for_kv(text("s"), text("k"), {IndexValue::raw(R"({"a":1})")}, {in_volume(1, 1)}, true));
  const std::uint64_t failed = tasks.next_persistent_seq() - 1;
  run(tasks.add_task_for_schema(text("s"), text("k"), {"p"}, {in_volume(1, 1)}, true));
  pass(tasks);
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_EQ(tasks.applied(PersistentKind::AddKv), failed - 1);
  EXPECT_EQ(tasks.applied(PersistentKind::AddSchema), failed + 1);
  EXPECT_FALSE(tasks.has_pending_at_or_below(failed + 1));

  // Later items of the kind are applied, but its watermark stays below the failed one for this run.
  root_->maps().index_tree_map("s", "k")->erase(std::string(layout::kKvTree));
  run(tasks.add_task_for_kv(text("s"), text("k"), {IndexValue::raw(R"({"b":2})")}, {in_volume(1, 2)}, true));
  pass(tasks);
  EXPECT_EQ(keys_of("__kv__").size(), 1u);
  EXPECT_EQ(tasks.applied(PersistentKind::AddKv), failed - 1);
}

// Index work logged ahead and applied, then the process ends before the watermarks are saved: every start
// replays it, and no key's position and no count changes (a key removed after its registration may use up
// a position again on the way).
TEST_F(PersistentProcessors, ReplayedWorkChangesNoPositionOrCount) {
  const auto wal_dir = dir_ / "wal";
  {
    IndexTasks tasks;
    tasks.wal = *IndexWal::open(wal_dir);
    store_record(in_volume(1, 1), R"({"a":1})");
    store_record(in_volume(1, 3), "{}");
    add_keys(tasks, {in_volume(1, 1), in_volume(1, 2), in_volume(1, 3)});
    remove_keys(tasks, {in_volume(1, 2)});
    run(tasks.add_task_for_kv(text("s"), text("k"), {IndexValue::raw(R"({"a":1})")}, {in_volume(1, 1)}, true));
    pass(tasks);
  }
  const auto expected_positions = positions(1);
  const auto expected_kv = keys_of("__kv__");
  ASSERT_EQ(expected_positions.size(), 2u);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    open_root();
    run(root_->sync_index_metadata(*registry_));
    IndexTasks tasks;
    auto wal = *IndexWal::open(wal_dir);
    tasks.recover_from_wal(*wal);
    tasks.wal = wal;
    pass(tasks);
    EXPECT_EQ(positions(1), expected_positions);
    EXPECT_EQ(keys_of("__kv__"), expected_kv);
    EXPECT_EQ(counters()[1].first, 2u);
  }
}

// A kill between the writes of a volume's two trees can leave a key's reverse entry without its forward
// one; the replayed registration writes the forward entry again at the same position, and counts nothing.
TEST_F(PersistentProcessors, AReplayedRegistrationRestoresAForwardEntryTheKillLost) {
  IndexTasks tasks;
  const Key key = in_volume(1, 1);
  store_record(key, "{}");
  add_keys(tasks, {key});
  pass(tasks);
  const auto registered = positions(1);
  const auto counted = counters();
  ASSERT_EQ(registered.size(), 1u);
  ASSERT_TRUE(root_->maps().index_tree("s", "k", layout::global_keys_tree(1))->remove(layout::position_bytes(1)));
  add_keys(tasks, {key});
  pass(tasks);
  EXPECT_EQ(positions(1), registered);
  EXPECT_EQ(counters(), counted);
  EXPECT_TRUE(errors().empty());
}

// Registrations still in the log when the process ended leave a volume without its trees: start-up does
// not rebuild them from the records (the replay registers every key), and the counts follow the replay.
// A volume whose registrations are not in the log is still rebuilt.
TEST_F(PersistentProcessors, RegistrationsLeftInTheLogNeedNoRebuild) {
  const auto wal_dir = dir_ / "wal";
  const std::vector<Key> keys{in_volume(5, 1), in_volume(5, 2), in_volume(5, 3)};
  for (const Key key : keys) store_record(key, "1");
  store_record(in_volume(1, 1), "1");
  {
    IndexTasks tasks;
    tasks.wal = *IndexWal::open(wal_dir);
    add_keys(tasks, keys);  // logged and queued, never applied
  }
  open_root();
  IndexTasks tasks;
  auto wal = *IndexWal::open(wal_dir);
  const auto pending = tasks.recover_from_wal(*wal);
  EXPECT_EQ(pending, (root_persistent::PendingRegistrations{{"s", "k", 5}}));
  tasks.wal = wal;
  clear_logs();
  rebuild(run(root_->sync_index_metadata(*registry_, pending)));
  std::vector<std::string> rebuilt;
  for (const auto& line : logs()) {
    if (line.message.starts_with("Missing index found")) rebuilt.push_back(line.message);
  }
  EXPECT_EQ(rebuilt, std::vector<std::string>{"Missing index found: s k v1. Restoring..."});
  EXPECT_EQ(counters()[5], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  pass(tasks);
  EXPECT_EQ(positions(5), (std::map<std::uint64_t, Key>{{1, keys[0]}, {2, keys[1]}, {3, keys[2]}}));
  EXPECT_EQ(counters()[5], (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  EXPECT_EQ(positions(1).size(), 1u);
}

// A volume rebuilt in the background while records come and go: the processor registers and unregisters
// them beside the rebuild, ahead of its walk and behind it, and every record ends with one position and
// the count follows the records. Nothing is numbered before the rebuild runs.
TEST_F(PersistentProcessors, ARebuildBesideTheWritesGivesEveryRecordOnePosition) {
  for (std::uint64_t n = 1; n <= 25; ++n) store_record(in_volume(1, n), "{}");
  const auto volumes = run(root_->sync_index_metadata(*registry_));
  ASSERT_EQ(volumes, (std::vector<root_persistent::VolumeName>{{"s", "k", 1}}));
  EXPECT_TRUE(positions(1).empty());
  EXPECT_EQ(counters()[1], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  IndexTasks tasks;
  bool written = false;
  rebuild(volumes, 10, [&] {
    if (written) return;
    written = true;
    // After the first stretch (records 1 to 10): one numbered record deleted, one written behind the walk
    // and one ahead of it, and one not yet walked deleted.
    for (const Key gone : {in_volume(1, 3), in_volume(1, 20)}) {
      ASSERT_TRUE(root_->maps().volume_tree("s", "k", 1)->remove(layout::key_bytes(gone)));
    }
    store_record(in_volume(1, 0), "{}");
    store_record(in_volume(1, 40), "{}");
    remove_keys(tasks, {in_volume(1, 3), in_volume(1, 20)});
    add_keys(tasks, {in_volume(1, 0), in_volume(1, 40)});
    pass(tasks);
  });
  ASSERT_TRUE(written);

  std::set<Key> expected{in_volume(1, 0), in_volume(1, 40)};
  for (std::uint64_t n = 1; n <= 25; ++n) {
    if (n != 3 && n != 20) expected.insert(in_volume(1, n));
  }
  const auto forward = positions(1);
  std::set<Key> registered;
  for (const auto& [position, key] : forward) registered.insert(key);
  EXPECT_EQ(registered, expected);
  EXPECT_EQ(forward.size(), expected.size());  // no key twice
  EXPECT_EQ(counters()[1].first, expected.size());
  EXPECT_GE(counters()[1].second, forward.rbegin()->first);
  auto metadata = root_->maps().index_database("s", "k")->open_tree(layout::kIndexMetadataTree);
  const std::string marker = layout::global_keys_rebuild_marker(1);
  EXPECT_FALSE(*metadata->get({reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()}));
  EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace kestrova::tasks::indexing
