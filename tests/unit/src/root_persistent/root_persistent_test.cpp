/*
 * Exercises the on-disk side of stores and keyspaces: a root object keeps maps of open databases
 * and trees in step with the directories under `data`. The tests compare what those maps hold,
 * what the databases hold and what is left on disk. A restart is played by writing trees by hand,
 * reopening the root and adding the store and keyspace again, since the maps start out empty. The
 * synchronisation tests add a registry of per-volume counters. There a start fills the counters
 * and returns the volumes whose index must be rebuilt, and rebuild and mending are then stepped to
 * their end as background work. The last tests cover the value index migration, pointer
 * extraction, bulk storing and deleting.
 */
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/migrations/persistent_index/functions.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_item/structure.hpp"
#include "src/root_persistent/index_mending.hpp"
#include "src/root_persistent/index_rebuild.hpp"
#include "src/root_persistent/kv_entries.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "tests/unit/src/root_persistent/root_fixture.hpp"
#include "vask/iter.hpp"

namespace kestrova::root_persistent {
namespace {

using testing::entries_of;
using testing::kCache;
using testing::names_of;
using testing::RootPersistentRecords;
using testing::RootPersistentTest;
using testing::text_bytes;
using testing::volumes_of;

namespace fs = std::filesystem;
using system_structure::persistent_structure::SystemStructurePersisted;

TEST_F(RootPersistentTest, CreationChecksNamesAndDuplicatesBeforeTouchingTheDisk) {
  // One byte over the limit, while the 255 byte name further down is accepted, so both sides of
  // the boundary are tested.
  const std::string long_name(256, 'n');
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "Invalid store identifier: must not be empty"},
      {"..", "Invalid store identifier: dot path components are not allowed"},
      {"a/b", "Invalid store identifier: path separators are not allowed"},
      {long_name, "Invalid store identifier: 256 bytes exceeds the 255 byte limit"},
  };
  for (const auto& [store, message] : refused) {
    EXPECT_EQ(root().add_new_store(store).error().stringify(), message);
    // Opening a keyspace refuses a bad store name with the same message as adding the store does,
    // so the two entry points have to share their checks.
    EXPECT_EQ(open(store, "k").error().stringify(), message);
  }
  // The keyspace limit is nine bytes lower than the store limit because the index directory
  // appends `__index__` to the name: 246 + 9 = 255, while 247 would make a 256 byte path
  // component.
  EXPECT_EQ(open("s", std::string(247, 'k')).error().stringify(),
            "Invalid keyspace identifier: 247 bytes exceeds the 246 byte limit");
  // None of the refused calls may have created even the parent directory, which holds only if the
  // names are checked before any directory is made.
  EXPECT_FALSE(fs::exists(dir_ / "data"));

  EXPECT_TRUE(root().add_new_store(std::string(255, 's')));
  ASSERT_TRUE(root().add_new_store("s"));
  EXPECT_EQ(root().add_new_store("s").error(), CustomError(ErrorKind::StoreAlreadyExists));
  // The longest keyspace name must really open, since its index directory name is then exactly 255
  // bytes long.
  ASSERT_TRUE(open("s", std::string(246, 'k')));
  ASSERT_TRUE(open("s", "k"));
  EXPECT_EQ(open("s", "k").error(), CustomError(ErrorKind::KeyspaceAlreadyExists));
  // A store known to only one database map is an inconsistency.
  root().maps().index_dbs.erase("s");
  EXPECT_EQ(open("s", "other").error(), CustomError(ErrorKind::InternalSystemError));
}

TEST_F(RootPersistentTest, OpeningRegistersVolumesAndEveryIndexTree) {
  ASSERT_TRUE(root().add_new_store("s"));
  ASSERT_TRUE(open("s", "seven", {7}));
  ASSERT_TRUE(open("s", "zero", {0}));
  auto& maps = root().maps();
  // Volume 0 is opened whether it is listed or not: the list {7} gives trees 0 and 7. Listing 0
  // itself gives one tree and not a duplicate.
  EXPECT_EQ(volumes_of(*maps.volume_trees("s", "seven")), (std::set<std::uint32_t>{0, 7}));
  EXPECT_EQ(volumes_of(*maps.volume_trees("s", "zero")), (std::set<std::uint32_t>{0}));
  // No volume has a global keys tree yet. Opening registers the three shared index trees and the
  // engine's default tree, and the numbered trees come with the synchronisation or the first write
  // to them.
  EXPECT_EQ(names_of(*maps.index_tree_map("s", "seven")),
            (std::set<std::string>{"__kv__", "__schemas__", "__timestamps__", "__vask__default"}));
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "s" / "seven"));
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "s" / "seven__index__"));
  // The volume figure leaves out volume 0, so trees 0 and 7 are reported as one volume.
  EXPECT_EQ(root().count_records_root_persistent("s", "seven")->volumes, 1u);

  // Reopened, every tree the index database holds is registered, whatever the volume list says.
  ASSERT_TRUE(maps.index_database("s", "seven")->open_tree(layout::global_keys_tree(3)));
  reopen_root();
  ASSERT_TRUE(root().add_new_store("s"));
  ASSERT_TRUE(open("s", "seven", {7}));
  EXPECT_TRUE(root().maps().index_tree("s", "seven", "v3__global_keys__"));

  // The first keyspace of a store the maps do not hold yet gets the same trees.
  ASSERT_TRUE(open("fresh", "k", {2}));
  EXPECT_EQ(names_of(*root().maps().index_tree_map("fresh", "k")),
            (std::set<std::string>{"__kv__", "__schemas__", "__timestamps__", "__vask__default"}));
}

TEST_F(RootPersistentTest, RecordCountSumsEveryVolume) {
  // The store is looked up before the keyspace, so an unknown pair is reported as a missing store.
  // Once the store is there, the same call names the keyspace.
  EXPECT_EQ(root().count_records_root_persistent("s", "k").error(), CustomError::store_not_found("s"));
  ASSERT_TRUE(root().add_new_store("s"));
  EXPECT_EQ(root().count_records_root_persistent("s", "k").error(), CustomError::keyspace_not_found("k"));
  ASSERT_TRUE(open("s", "k", {1, 2}));
  EXPECT_EQ(root().count_records_root_persistent("s", "k")->len, 0u);
  // The bits of a key from 32 upwards are its volume and the low 32 bits number the record within
  // it: (1 << 32) | 1 is 4294967297, the record 1 of volume 1. The plain key 5 below therefore
  // belongs to volume 0.
  put_record("s", "k", (Key{1} << 32) | 1, "1");
  put_record("s", "k", (Key{2} << 32) | 1, "2");
  put_record("s", "k", 5, "0");
  const auto count = root().count_records_root_persistent("s", "k");
  // The record with key 5 sits in volume 0 and is part of the sum, although volume 0 is not among
  // the two volumes reported next.
  EXPECT_EQ(count->len, 3u);
  EXPECT_EQ(count->volumes, 2u);
}

TEST_F(RootPersistentTest, VolumesOpenAndDropOnlyWhenEmpty) {
  EXPECT_TRUE(run(root().open_volume("s", "k", 3)));  // nothing open: nothing to do
  ASSERT_TRUE(root().add_new_store("s"));
  ASSERT_TRUE(open("s", "k", {1}));
  ASSERT_TRUE(run(root().open_volume("s", "k", 3)));
  EXPECT_EQ(volumes_of(*root().maps().volume_trees("s", "k")), (std::set<std::uint32_t>{0, 1, 3}));
  put_record("s", "k", (Key{1} << 32) | 1, "1");
  // False means that nothing was dropped. It is the answer for a volume that still holds a record,
  // and two lines below also for a volume that is already gone; neither is an error.
  EXPECT_FALSE(run(root().drop_volume_if_empty("s", "k", 1)));
  EXPECT_TRUE(run(root().drop_volume_if_empty("s", "k", 3)));
  EXPECT_FALSE(run(root().drop_volume_if_empty("s", "k", 3)));
  EXPECT_EQ(volumes_of(*root().maps().volume_trees("s", "k")), (std::set<std::uint32_t>{0, 1}));
  // Dropping has to remove the tree from the database as well as from the map, otherwise the next
  // opening would register it again. The names are therefore read back from the database.
  std::set<std::string> stored;
  for (const auto& name : root().maps().data_database("s", "k")->tree_names()) {
    stored.emplace(reinterpret_cast<const char*>(name.data()), name.size());
  }
  // Volume trees are named by four bytes with the highest first. The explicit length of 4 is
  // needed because the name begins with zero bytes, at which a plain C string would end.
  EXPECT_FALSE(stored.contains(std::string("\0\0\0\3", 4)));
  EXPECT_TRUE(stored.contains(std::string("\0\0\0\1", 4)));
}

TEST_F(RootPersistentTest, BroadcastsOfOneVolumeShareOneChannel) {
  auto store = std::make_shared<const std::string>("s");
  auto keyspace = std::make_shared<const std::string>("k");
  auto first = root().get_or_create_broadcast(store, keyspace, 3);
  auto receiver = first.subscribe();
  // An equal store name held by a different pointer: the channel has to be found by the text of
  // the names. Were a new channel made here in place of the first, the receiver subscribed earlier
  // would miss the announcement.
  auto second = root().get_or_create_broadcast(std::make_shared<const std::string>("s"), keyspace, 3);
  root().broadcasts()->announce(store, keyspace, 3, 42, std::string_view("v"));
  auto got = receiver.try_recv();
  // Alternative 0 of the received variant is the one that carries a message, and `std::get<0>`
  // below would throw on another one.
  ASSERT_TRUE(got && got->index() == 0);
  EXPECT_EQ(std::get<0>(*got)->message().key, Key{42});
  (void)second;
}

TEST_F(RootPersistentTest, RemovalClosesTheDatabasesBeforeDeletingAndCanBeUndone) {
  ASSERT_TRUE(root().add_new_store("s"));
  ASSERT_TRUE(open("s", "k", {7}));
  put_record("s", "k", (Key{7} << 32) | 1, R"({"a":1})");
  EXPECT_TRUE(run(root().databases_exist("s", "k")));

  auto detached = run(root().detach_keyspace("s", "k"));
  ASSERT_TRUE(detached);
  // Nothing else holds a tree here, so both databases are closed by the time the detaching
  // returns. The keyspace directory is then already gone from its usual path, though its contents
  // can still be brought back.
  EXPECT_TRUE(detached->closed());
  EXPECT_FALSE(fs::exists(dir_ / "data" / "s" / "k"));
  EXPECT_EQ(root().count_records_root_persistent("s", "k").error(), CustomError::keyspace_not_found("k"));
  // Restoring puts the directories back and registers the keyspace again with its trees. The
  // record in volume 7 must be counted again without any call to open the keyspace.
  run(detached->restore());
  EXPECT_EQ(root().count_records_root_persistent("s", "k")->len, 1u);
  EXPECT_EQ(volumes_of(*root().maps().volume_trees("s", "k")), (std::set<std::uint32_t>{0, 7}));

  // A tree still held elsewhere keeps the database open: the directories go once it is let go.
  auto held = root().maps().volume_tree("s", "k", 7);
  // Detaching succeeds even though the databases cannot be closed yet, and `closed()` reports
  // that. A caller must not take a successful detach as a sign that the files are free.
  auto store = run(root().detach_store("s"));
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->closed());
  run(store->discard("Failed to remove store directory"));
  // Counts the entries directly under `data`. After the discard one entry has to remain, because a
  // held tree still uses files in it.
  const auto left = [&] {
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / "data")) ++entries;
    return entries;
  };
  EXPECT_EQ(left(), 1u);
  held.reset();
  // The deletion is not finished by the time the last handle is let go, so it is polled for up to
  // 500 × 10 ms = 5 seconds. The loop ends early once the directory is empty, and the check after
  // it catches a deletion that never came.
  for (int i = 0; i < 500 && left() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(left(), 0u);
  EXPECT_EQ(run(root().detach_store("s")).error(), CustomError::store_not_found("s"));
  EXPECT_TRUE(errors().empty());
}

TEST_F(RootPersistentTest, SchemaEmptinessLooksAtTheSchemaIndex) {
  EXPECT_EQ(run(root().check_if_schema_empty("s", "k", "p")).error(), CustomError::store_not_found("s"));
  ASSERT_TRUE(root().add_new_store("s"));
  EXPECT_EQ(run(root().check_if_schema_empty("s", "k", "p")).error(), CustomError::keyspace_not_found("k"));
  ASSERT_TRUE(open("s", "k"));
  EXPECT_TRUE(run(root().check_if_schema_empty("s", "k", "p")));
  vask::Batch batch;
  // Only the index entry is written and no record with key 9 exists. The refusal that follows can
  // thus come only from the schema index, not from looking at records.
  batch.insert(layout::schema_entry("p", 9), vask::IVec());
  ASSERT_TRUE(run(root().push_to_schema_value("s", "k", std::move(batch))));
  EXPECT_EQ(run(root().check_if_schema_empty("s", "k", "p")).error(), CustomError(ErrorKind::SchemaKeysDetected));
  // The entry filed under "p" must not count against another schema, so the lookup has to match
  // the schema name and not merely find the tree non-empty.
  EXPECT_TRUE(run(root().check_if_schema_empty("s", "k", "q")));
}

TEST_F(RootPersistentTest, IndexWritesOpenOrRefuseTreesThatAreNotRegistered) {
  vask::Batch one;
  one.insert(layout::schema_entry("p", 1), vask::IVec());
  EXPECT_EQ(run(root().push_to_index_kv("s", "k", "__kv__", one)).error(), CustomError::store_not_found("s"));
  ASSERT_TRUE(root().add_new_store("s"));
  EXPECT_EQ(run(root().push_to_schema_value("s", "k", one)).error(), CustomError::keyspace_not_found("k"));
  ASSERT_TRUE(open("s", "k"));
  auto trees = root().maps().index_tree_map("s", "k");
  // This takes the trees out of the map only; they stay in the database. `trees` refers to the
  // live map of the keyspace, which is why the later additions can be seen through it.
  for (const char* name : {"__kv__", "__schemas__", "__timestamps__"}) trees->erase(name);

  // A removal never opens a missing tree. The three removals do not agree on the error: the value
  // and timestamp indexes report an internal error, while the schema index reports the keyspace as
  // not found.
  EXPECT_EQ(run(root().remove_index_value("s", "k", one)).error(), CustomError(ErrorKind::InternalSystemError));
  EXPECT_EQ(run(root().remove_timestamp_value("s", "k", one)).error(), CustomError(ErrorKind::InternalSystemError));
  EXPECT_EQ(run(root().remove_schema_value("s", "k", one)).error(), CustomError::keyspace_not_found("k"));
  // An addition opens the tree and registers it; later writes find it registered.
  ASSERT_TRUE(run(root().push_to_index_kv("s", "k", "__kv__", one)));
  ASSERT_TRUE(run(root().push_to_schema_value("s", "k", one)));
  ASSERT_TRUE(run(root().push_timestamp_value("s", "k", one)));
  EXPECT_EQ(names_of(*trees), (std::set<std::string>{"__kv__", "__schemas__", "__timestamps__", "__vask__default"}));
  vask::Batch removal;
  removal.remove(layout::schema_entry("p", 1));
  // The same entry was written to three trees. Removing it from the value index has to leave the
  // copy in the schema index, which is checked two lines below.
  ASSERT_TRUE(run(root().remove_index_value("s", "k", removal)));
  EXPECT_TRUE(entries_of(index_tree("s", "k", "__kv__")).empty());
  EXPECT_EQ(entries_of(index_tree("s", "k", "__schemas__")).size(), 1u);

  // The forward tree maps a position to a key and the reverse tree maps the key back to its
  // position. Both batches go into one call so that the two trees are changed as a pair.
  vask::Batch forward;
  forward.insert(layout::position_bytes(1), layout::key_bytes(9));
  vask::Batch reverse;
  reverse.insert(layout::key_bytes(9), layout::position_bytes(1));
  // Volume 12 has no data tree and its index trees have not been opened before, so this call must
  // open both of them.
  ASSERT_TRUE(run(root().apply_batch_global_keys("s", "k", 12, forward, reverse)));
  EXPECT_EQ(entries_of(index_tree("s", "k", "v12__global_keys__")).size(), 1u);
  EXPECT_EQ(entries_of(index_tree("s", "k", "v12__global_keys_rev__")).size(), 1u);
  EXPECT_TRUE(errors().empty());
}

// The registry side of the start-up synchronisation: a keyspace record with its counter map.
class SyncTest : public RootPersistentTest {
 protected:
  // The registry gets its own record of the keyspace, separate from the databases of the root.
  // Tests still have to open the keyspace in the root, each with the volumes it needs.
  void SetUp() override {
    RootPersistentTest::SetUp();
    ASSERT_TRUE(run(registry_.add_new_store_and_keyspace("s", "k", false, kCache, false,
                                                        (dir_ / "structure.qzel").string())));
    ASSERT_TRUE(root().add_new_store("s"));
  }

  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> counters() {
    auto record = traits::keyspace_record::find_record(registry_.root_persistent_current, "s", "k").record;
    // Reads under a guard and copies the atomics into plain pairs of count and sequence, so that
    // the maps can be compared after the guard is gone. `try_read` does not wait, which is fine
    // here as no other thread writes the counters.
    auto guard = record->volume_key_counters->try_read();
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& [volume, pair] : **guard) out[volume] = {pair.count.load(), pair.sequence.load()};
    return out;
  }

  // Registers `key` at `position` in the volume's trees, as the indexer leaves it (either half alone, as a
  // kill between the two trees' writes may).
  void register_key(std::uint32_t volume, std::uint64_t position, Key key, bool forward = true, bool reverse = true) {
    // Writes straight to the database and leaves the counters alone, so a later synchronisation
    // has to find these keys by itself. The handles end with the function and do not hold up a
    // reopening.
    auto db = root().maps().index_database("s", "k");
    if (forward) {
      ASSERT_TRUE(db->open_tree(layout::global_keys_tree(volume))->insert(layout::position_bytes(position),
                                                                           layout::key_bytes(key)));
    }
    if (reverse) {
      ASSERT_TRUE(db->open_tree(layout::global_keys_rev_tree(volume))->insert(layout::key_bytes(key),
                                                                              layout::position_bytes(position)));
    }
  }

  // Steps a mending of every counted volume through to its end.
  void mend(IndexMending::Limits limits = {}) {
    IndexMending mending(root(), registry_, limits);
    // `step()` returns true while work is left. The bound of 10000 stretches keeps a walk that
    // makes no progress from hanging the test; `done()` then fails instead.
    for (int stretch = 0; stretch < 10000 && run(mending.step()); ++stretch) {
    }
    EXPECT_TRUE(mending.done());
  }

  // Steps the background rebuild of `volumes` through to its end.
  void rebuild(std::vector<VolumeName> volumes, IndexRebuild::Limits limits = {}) {
    IndexRebuild rebuild(root(), registry_, std::move(volumes), limits);
    for (int stretch = 0; stretch < 10000 && run(rebuild.step()); ++stretch) {
    }
    EXPECT_TRUE(rebuild.done());
  }

  // Belongs to the test and not to the root, so its counters outlive `reopen_root()`. A test that
  // reopens the databases still sees the old counts until the next synchronisation replaces them.
  SystemStructurePersisted registry_;
};

TEST_F(SyncTest, MissingGlobalKeysAreRebuiltFromTheRecordsAndCounted) {
  ASSERT_TRUE(open("s", "k", {2}));
  auto data = *root().maps().volume_tree("s", "k", 2);
  vask::Batch records;
  // Inserted from the highest key down, so that positions rising with the keys can come only from
  // the order in the tree and not from the order of writing.
  for (std::uint64_t i = 25000; i >= 1; --i) records.insert(layout::key_bytes((Key{2} << 32) | i), vask::IVec());
  records.insert(vask::Bytes(layout::position_bytes(5)), vask::IVec());  // not a record key: not numbered
  ASSERT_TRUE(data.apply_batch(std::move(records)));

  // Start-up only prepares the rebuild: the records are numbered in the background, in stretches.
  const auto rebuilding = run(root().sync_index_metadata(registry_));
  // The volume is returned as work for the caller. Until that work is done its tree stays empty
  // and its counters are zero, as the next two checks show.
  EXPECT_EQ(rebuilding, (std::vector<VolumeName>{{"s", "k", 2}}));
  EXPECT_TRUE(entries_of(index_tree("s", "k", "v2__global_keys__")).empty());
  EXPECT_EQ(counters()[2], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  // A limit of 7000 entries makes the numbering stop and resume: three stretches cover 21000, so
  // at least a fourth is needed for the 25000 records. A position lost or repeated at a boundary
  // would shift the samples checked below.
  rebuild(rebuilding, {.entries = 7000});
  const auto forward = entries_of(index_tree("s", "k", "v2__global_keys__"));
  const auto reverse = entries_of(index_tree("s", "k", "v2__global_keys_rev__"));
  ASSERT_EQ(forward.size(), 25000u);
  EXPECT_EQ(reverse.size(), 25000u);
  for (std::uint64_t i : {1ULL, 10000ULL, 25000ULL}) {
    // Positions begin at 1, so index i - 1 must hold position i. The samples at the start, in the
    // middle and at the end would show a gap or a repetition before them.
    EXPECT_EQ(layout::position_from_bytes(forward[i - 1].first.bytes()), i);
    EXPECT_EQ(layout::key_from_bytes(forward[i - 1].second.bytes()), (Key{2} << 32) | i);
  }
  EXPECT_EQ(counters(), (std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>>{{0, {0, 0}},
                                                                                           {2, {25000, 25000}}}));
  const auto lines = logs();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       kestrova::testing::LogLine{logging::Level::Info, "Missing index found: s k v2. Restoring..."}),
            1);
  // The volume without records got its trees without a message.
  EXPECT_TRUE(root().maps().index_tree("s", "k", "v0__global_keys_rev__"));

  // A second start counts what is there and writes nothing.
  clear_logs();
  run(root().sync_index_metadata(registry_));
  EXPECT_TRUE(logs().empty());
  // The sequence differs by one from the rebuild's because a start sets it to the last position
  // found plus one: 25000 + 1. New positions are taken by raising the sequence first, so a start
  // merely leaves one position unused.
  EXPECT_EQ(counters()[2], (std::pair<std::uint64_t, std::uint64_t>{25000, 25001}));
}

TEST_F(SyncTest, ExistingGlobalKeysAreCountedFromTheirLastPosition) {
  ASSERT_TRUE(open("s", "k", {1}));
  // Volume 1: positions 1..40 with two removed; volume 5 has keys but no data tree any more.
  for (std::uint64_t p = 1; p <= 40; ++p) {
    // Two gaps make the number of keys differ from the last position: 38 keys remain, but the
    // highest position is still 40.
    if (p != 3 && p != 17) register_key(1, p, p);
  }
  register_key(5, 2, 1);
  reopen_root();
  ASSERT_TRUE(root().add_new_store("s"));
  ASSERT_TRUE(open("s", "k", {1}));
  run(root().sync_index_metadata(registry_));
  // The count is the number of keys and the sequence is the last position plus one: 40 + 1 = 41.
  // Taking the sequence from the count would give 39 and hand out positions that are in use.
  EXPECT_EQ(counters()[1], (std::pair<std::uint64_t, std::uint64_t>{38, 41}));
  // A volume is counted from its index trees alone, even without a data tree: one key at position
  // 2 gives a count of 1 and a sequence of 3.
  EXPECT_EQ(counters()[5], (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
  EXPECT_EQ(counters()[0], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// An orderly stop leaves each volume's counts for the next start, which takes them instead of walking the
// trees only when that stop was recorded as clean; they are gone after any start, so counts a later kill
// made stale are never taken. The stored counts differ from the walk's, which shows which one was used.
TEST_F(SyncTest, StoredCountsStandOnlyForTheStartAfterACleanStop) {
  using Counts = std::pair<std::uint64_t, std::uint64_t>;
  const Counts walked{38, 41};
  const Counts stored{7, 99};
  ASSERT_TRUE(open("s", "k", {1}));
  for (std::uint64_t p = 1; p <= 40; ++p) {
    if (p != 3 && p != 17) register_key(1, p, p);
  }
  const std::string entry = layout::global_keys_counts_entry(1);
  // Opens the tree afresh on each call, because the root is reopened within the loop and a handle
  // kept from before would belong to the closed database.
  const auto metadata = [&] { return *root().maps().index_database("s", "k")->open_tree(layout::kIndexMetadataTree); };
  const auto good = layout::volume_counts_bytes({stored.first, stored.second});
  std::vector<std::uint8_t> other_version(good.begin(), good.end());
  // Only the first byte is changed, so the entry keeps its length and its counts. It must be
  // refused for that byte alone, and the volume walked instead.
  other_version[0] = 0x02;
  const std::vector<std::uint8_t> short_entry(good.begin(), good.end() - 1);
  struct Case {
    const char* name;
    // None: the counters as an orderly stop stores them.
    std::optional<std::vector<std::uint8_t>> written;
    bool clean_stop;
    Counts expected;
  };
  const Case cases[] = {
      {"stored, clean stop", std::nullopt, true, stored},
      {"stored, unclean stop", std::nullopt, false, walked},
      {"other version", other_version, true, walked},
      {"too short", short_entry, true, walked},
      {"empty", std::vector<std::uint8_t>{}, true, walked},
  };
  for (const Case& c : cases) {
    {
      // Sets the counters to the stored pair in each case. Where the walk is expected, the start
      // must therefore actively replace 7 and 99 with 38 and 41, not leave them as they are. The
      // block releases the write guard before the counters are used again.
      auto record = traits::keyspace_record::find_record(registry_.root_persistent_current, "s", "k").record;
      auto guard = record->volume_key_counters->try_write();
      auto& pair = (**guard)[1];
      pair.count.store(stored.first);
      pair.sequence.store(stored.second);
    }
    if (c.written) {
      ASSERT_TRUE(metadata().insert(text_bytes(entry), vask::Bytes(*c.written))) << c.name;
    } else {
      run(root().store_volume_counts(registry_));
    }
    reopen_root();
    ASSERT_TRUE(root().add_new_store("s"));
    ASSERT_TRUE(open("s", "k", {1}));
    run(root().sync_index_metadata(registry_, {}, c.clean_stop));
    EXPECT_EQ(counters()[1], c.expected) << c.name;
    // The entry must be gone whether it was used, ignored after an unclean stop or unreadable. One
    // left behind could be taken by a later start, after the trees have changed.
    EXPECT_FALSE(*metadata().get(text_bytes(entry))) << c.name;
    // The start after this one walks, even were it taken for one after a clean stop.
    run(root().sync_index_metadata(registry_, {}, true));
    EXPECT_EQ(counters()[1], walked) << c.name;
  }
  EXPECT_TRUE(errors().empty());
}

// The stored counts of every volume are gone from the disk by the time the start takes the clean-stop
// mark: a copy of the files made then, as a kill would leave them, holds none of them, so a later start
// that found the mark still there could not take them for current. Three volumes share one index
// database, whose removals become durable together.
TEST_F(SyncTest, TakenCountsAreDurablyRemovedBeforeTheStartGoesOn) {
  const std::vector<std::uint32_t> volumes = {1, 2, 3};
  ASSERT_TRUE(open("s", "k", volumes));
  for (const std::uint32_t volume : volumes) register_key(volume, 1, volume);
  {
    auto record = traits::keyspace_record::find_record(registry_.root_persistent_current, "s", "k").record;
    auto guard = record->volume_key_counters->try_write();
    // Sets the count but leaves the sequence at 0. A walk would find one key at position 1 and
    // give {1, 2}, so the stored pair can be told apart from it.
    for (const std::uint32_t volume : volumes) (**guard)[volume].count.store(1);
  }
  run(root().store_volume_counts(registry_));
  reopen_root();
  ASSERT_TRUE(root().add_new_store("s"));
  ASSERT_TRUE(open("s", "k", volumes));
  run(root().sync_index_metadata(registry_, {}, true));

  const std::filesystem::path killed = dir_ / "killed";
  // Copied while the root is still open, so the copy holds what has reached the files and not what
  // is only in memory. No orderly close may help the removals to the disk.
  std::filesystem::copy(dir_ / "data", killed, std::filesystem::copy_options::recursive);
  {
    // A second root opens the copy as a restarted process would, leaving the first root and its
    // files alone.
    RootPersistent restarted(killed);
    ASSERT_TRUE(restarted.add_new_store("s"));
    ASSERT_TRUE(run(restarted.add_new_store_and_keyspace("s", "k", volumes, kCache, false)));
    {
      // The block ends this handle before `close_all()`, since a tree that is still held keeps its
      // database open.
      auto metadata = restarted.maps().index_database("s", "k")->open_tree(layout::kIndexMetadataTree);
      ASSERT_TRUE(metadata);
      for (const std::uint32_t volume : volumes) {
        EXPECT_FALSE(*metadata->get(text_bytes(layout::global_keys_counts_entry(volume)))) << volume;
      }
    }
    run(restarted.close_all());
  }
  // The pair {1, 0} is the stored one, not the {1, 2} of a walk: the counts were taken as well as
  // removed.
  EXPECT_EQ(counters()[2], (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
}

// A volume's two trees are written by separate engine batches, so a kill can make one durable without the
// other; the replay of the log then registers a key whose reverse entry was lost once more, at a new
// position. The start counts each registered key once and hands out positions above any either tree
// names; the mending then has nothing to mend.
TEST_F(SyncTest, TreesTornByAKillCountEachKeyOnce) {
  const Key first = (Key{1} << 32) | 1, second = (Key{1} << 32) | 2;
  // One registration and which of the two trees received it. Clearing one flag leaves the state
  // after a kill between the two writes.
  struct Half {
    std::uint64_t position;
    Key key;
    bool forward;
    bool reverse;
  };
  struct Case {
    const char* name;
    std::vector<Half> registered;
    std::pair<std::uint64_t, std::uint64_t> counted;
  };
  // In the second case the forward tree has three entries, but positions 2 and 3 name the same
  // key, so the count is 2 and the sequence 3 + 1 = 4. In the third case the second key is known
  // only to the reverse tree, at position 5: it still counts, and the sequence is 5 + 1 = 6,
  // though the highest forward position is 1.
  const Case cases[] = {
      {"whole", {{1, first, true, true}, {2, second, true, true}}, {2, 3}},
      {"registered again after its reverse entry was lost",
       {{1, first, true, true}, {2, second, true, false}, {3, second, true, true}},
       {2, 4}},
      {"forward entry lost at the top", {{1, first, true, true}, {5, second, false, true}}, {2, 6}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty directory. The databases must be closed before their files
    // are deleted, and `root()` makes a new instance once the old one is reset.
    if (root_) run(root_->close_all());
    root_.reset();
    fs::remove_all(dir_ / "data");
    ASSERT_TRUE(root().add_new_store("s"));
    ASSERT_TRUE(open("s", "k", {1}));
    put_record("s", "k", first, "1");
    put_record("s", "k", second, "2");
    for (const Half& half : c.registered) register_key(1, half.position, half.key, half.forward, half.reverse);
    reopen_root();
    ASSERT_TRUE(root().add_new_store("s"));
    ASSERT_TRUE(open("s", "k", {1}));
    run(root().sync_index_metadata(registry_));
    EXPECT_EQ(counters()[1], c.counted) << c.name;
    clear_logs();
    mend();
    // The whole log is compared, so any message besides the closing one fails the case. With the
    // unchanged counters below, it shows that the mending found nothing to do.
    EXPECT_EQ(logs(), (std::vector<kestrova::testing::LogLine>{{logging::Level::Info, std::string(kMendingDone)}}))
        << c.name;
    EXPECT_EQ(counters()[1], c.counted) << c.name;
  }
}

// A kill between record writes and their index work leaves a deleted record registered with its entries,
// and a stored one without either; the mending after the start mends both and counts what is left.
TEST_F(SyncTest, RegistrationsAndEntriesAreMendedToTheRecords) {
  // Three states to tell apart: a record that is registered and indexed, a registration and
  // entries whose record is gone, and a record without registration or entries.
  const Key kept = (Key{1} << 32) | 1, deleted = (Key{1} << 32) | 2, unregistered = (Key{1} << 32) | 3;
  ASSERT_TRUE(open("s", "k", {1}));
  put_record("s", "k", kept, R"({"a":1})");
  // Stores just the record. Its value, its timestamp "t" and its schema "p" should each end up in
  // a different index tree, and the mending has to derive all of them from the record.
  put_record("s", "k", unregistered, R"({"a":2,"t":"x"})", root_item::TimestampMap{{"t", 5}}, "p");
  {
    auto db = root().maps().index_database("s", "k");
    auto forward = db->open_tree(layout::global_keys_tree(1));
    auto reverse = db->open_tree(layout::global_keys_rev_tree(1));
    for (const auto& [position, key] : {std::pair{1, kept}, std::pair{2, deleted}}) {
      ASSERT_TRUE(forward->insert(layout::position_bytes(position), layout::key_bytes(key)));
      ASSERT_TRUE(reverse->insert(layout::key_bytes(key), layout::position_bytes(position)));
    }
    auto kv = db->open_tree(layout::kKvTree);
    for (const auto& [value, key] : {std::pair{R"({"a":1})", kept}, std::pair{R"({"a":9})", deleted}}) {
      // The deleted key gets entries for a value that is stored nowhere any more, so the mending
      // cannot recompute them from a record and has to find them by the key they carry.
      layout::for_each_kv_entry(nlohmann::json::parse(value), key, std::nullopt,
                                [&](std::vector<std::uint8_t> entry) { ASSERT_TRUE(kv->insert(entry, vask::IVec())); });
    }
    ASSERT_TRUE(db->open_tree(layout::kSchemasTree)->insert(layout::schema_entry("q", deleted), vask::IVec()));
  }
  reopen_root();
  ASSERT_TRUE(root().add_new_store("s"));
  ASSERT_TRUE(open("s", "k", {1}));
  run(root().sync_index_metadata(registry_));
  // The start only counts: the mending is left to the background.
  EXPECT_EQ(counters()[1], (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
  mend();

  const auto forward = entries_of(index_tree("s", "k", "v1__global_keys__"));
  ASSERT_EQ(forward.size(), 2u);
  EXPECT_EQ(layout::key_from_bytes(forward[0].second.bytes()), kept);
  // A position after every one the counters handed out.
  EXPECT_EQ(layout::position_from_bytes(forward[1].first.bytes()), 4u);
  EXPECT_EQ(layout::key_from_bytes(forward[1].second.bytes()), unregistered);
  EXPECT_EQ(entries_of(index_tree("s", "k", "v1__global_keys_rev__")).size(), 2u);
  // One registration was removed and one added, so the count is 2 as before, while the sequence
  // has moved on to 4.
  EXPECT_EQ(counters()[1], (std::pair<std::uint64_t, std::uint64_t>{2, 4}));

  std::vector<std::vector<std::uint8_t>> kv;
  // The expected entries for the second record leave out "t": a timestamp field is filed in the
  // timestamp index, not in the value index.
  for (const auto& [value, key] : {std::pair{R"({"a":1})", kept}, std::pair{R"({"a":2})", unregistered}}) {
    layout::for_each_kv_entry(nlohmann::json::parse(value), key, std::nullopt,
                              [&](std::vector<std::uint8_t> entry) { kv.push_back(std::move(entry)); });
  }
  // The index returns its entries in byte order, so the expected ones are sorted the same way
  // before they are compared.
  std::ranges::sort(kv);
  std::vector<std::vector<std::uint8_t>> filed;
  for (const auto& [entry, empty] : entries_of(index_tree("s", "k", "__kv__"))) {
    filed.emplace_back(entry.bytes().begin(), entry.bytes().end());
  }
  EXPECT_EQ(filed, kv);
  const auto schemas = entries_of(index_tree("s", "k", "__schemas__"));
  // A single entry means both that the "q" entry of the deleted key is gone and that the "p" entry
  // of the unregistered record was added.
  ASSERT_EQ(schemas.size(), 1u);
  const auto schema = layout::schema_entry("p", unregistered);
  EXPECT_TRUE(std::ranges::equal(schemas[0].first.bytes(), schema));
  const auto timestamps = entries_of(index_tree("s", "k", "__timestamps__"));
  ASSERT_EQ(timestamps.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(timestamps[0].first.bytes(), layout::timestamp_entry("t", 5, unregistered)));

  // Mended once: the next mending finds nothing to mend.
  clear_logs();
  run(root().sync_index_metadata(registry_));
  mend();
  EXPECT_EQ(logs(), (std::vector<kestrova::testing::LogLine>{{logging::Level::Info, std::string(kMendingDone)}}));
}

// The walk goes a few entries at a time and resumes where it stopped: every stretch boundary falls
// somewhere among registered, unregistered and deleted keys, and each is mended exactly once.
TEST_F(SyncTest, MendingInStretchesMendsEveryKeyOnce) {
  const auto key = [](std::uint64_t low) { return (Key{1} << 32) | low; };
  ASSERT_TRUE(open("s", "k", {1}));
  for (std::uint64_t i = 1; i <= 20; ++i) put_record("s", "k", key(i), "1");
  {
    auto db = root().maps().index_database("s", "k");
    auto forward = db->open_tree(layout::global_keys_tree(1));
    auto reverse = db->open_tree(layout::global_keys_rev_tree(1));
    std::uint64_t position = 0;
    // Every third record registered, and registrations of deleted records among them.
    for (std::uint64_t i = 1; i <= 26; ++i) {
      // Leaves the multiples of three up to 18, six in all, and then 21 to 26, six keys without a
      // record. These twelve take positions 1 to 12, so the start sets the sequence to 13 and 14
      // of the 20 records are unregistered.
      if (i <= 20 && i % 3 != 0) continue;
      ++position;
      ASSERT_TRUE(forward->insert(layout::position_bytes(position), layout::key_bytes(key(i))));
      ASSERT_TRUE(reverse->insert(layout::key_bytes(key(i)), layout::position_bytes(position)));
    }
  }
  reopen_root();
  ASSERT_TRUE(root().add_new_store("s"));
  ASSERT_TRUE(open("s", "k", {1}));
  run(root().sync_index_metadata(registry_));
  // Three entries a stretch, then once more one at a time over the mended trees, which changes nothing.
  for (const std::size_t entries : {std::size_t{3}, std::size_t{1}}) {
    mend({.entries = entries});
    std::set<Key> registered;
    for (const auto& [position, stored] : entries_of(index_tree("s", "k", "v1__global_keys__"))) {
      // `insert` reports false for a key already seen, so a key registered at two positions fails
      // here even though the set itself would hide it.
      EXPECT_TRUE(registered.insert(*layout::key_from_bytes(stored.bytes())).second);
    }
    std::set<Key> records;
    for (std::uint64_t i = 1; i <= 20; ++i) records.insert(key(i));
    EXPECT_EQ(registered, records) << entries;
    // The reverse tree must shrink and grow with the forward one; the registrations of keys 21 to
    // 26 have to be gone from both.
    EXPECT_EQ(entries_of(index_tree("s", "k", "v1__global_keys_rev__")).size(), 20u);
    EXPECT_EQ(counters()[1].first, 20u);
    // Positions go on after the twelve registered before: the fourteen added take the next ones.
    EXPECT_EQ(counters()[1].second, 13u + 14u);
  }
}

TEST_F(SyncTest, AMarkedVolumeIsRebuiltWhateverItsTreesHold) {
  ASSERT_TRUE(open("s", "k", {1}));
  put_record("s", "k", (Key{1} << 32) | 1, "1");
  put_record("s", "k", (Key{1} << 32) | 2, "2");
  {
    auto db = root().maps().index_database("s", "k");
    // Trees left by an interrupted rebuild: a stray position and the marker still set.
    auto forward = db->open_tree(layout::global_keys_tree(1));
    // Position 9 names a key that no record has, and there is no reverse entry for it. The tree is
    // not empty, so without the marker the volume would not look like one in need of a rebuild.
    ASSERT_TRUE(forward->insert(layout::position_bytes(9), layout::key_bytes(77)));
    auto metadata = db->open_tree(layout::kIndexMetadataTree);
    ASSERT_TRUE(metadata->insert(text_bytes(layout::global_keys_rebuild_marker(1)), vask::IVec()));
  }
  reopen_root();
  ASSERT_TRUE(root().add_new_store("s"));
  ASSERT_TRUE(open("s", "k", {1}));
  rebuild(run(root().sync_index_metadata(registry_)));
  // Numbering starts anew after the old trees are discarded: two records, last position 2. Had the
  // stray entry survived, there would be three entries and a position 9.
  EXPECT_EQ(counters()[1], (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
  const auto entries = entries_of(index_tree("s", "k", "v1__global_keys__"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(layout::key_from_bytes(entries[1].second.bytes()), (Key{1} << 32) | 2);
  auto marker = root().maps().index_database("s", "k")->open_tree(layout::kIndexMetadataTree);
  // The marker must be gone once the rebuild is complete, or each later start would rebuild the
  // volume again.
  EXPECT_FALSE(*marker->get(text_bytes(layout::global_keys_rebuild_marker(1))));
}

TEST_F(SyncTest, LegacyIndexTreesAreDropped) {
  ASSERT_TRUE(open("s", "k"));
  // These names end much like those of the current trees but have a field or schema name in front.
  // The cleanup must drop them and still keep `__kv__`, which has nothing before its suffix.
  for (const char* name : {"age__kv__", "person__schema__", "created__timestamp__"}) {
    ASSERT_TRUE(root().maps().index_database("s", "k")->open_tree(name));
  }
  reopen_root();
  ASSERT_TRUE(root().add_new_store("s"));
  ASSERT_TRUE(open("s", "k"));
  // The reopening registered the old tree along with the others, so the cleanup has to take it out
  // of the map as well as out of the database.
  ASSERT_TRUE(root().maps().index_tree("s", "k", "age__kv__"));
  run(root().cleanup_legacy_indices());
  EXPECT_EQ(names_of(*root().maps().index_tree_map("s", "k")),
            (std::set<std::string>{"__kv__", "__schemas__", "__timestamps__", "__vask__default"}));
  std::set<std::string> stored;
  // Checks the database itself: a tree removed only from the map would be registered again at the
  // next opening.
  for (const auto& name : root().maps().index_database("s", "k")->tree_names()) {
    stored.emplace(reinterpret_cast<const char*>(name.data()), name.size());
  }
  EXPECT_FALSE(stored.contains("age__kv__"));
  EXPECT_TRUE(stored.contains("__kv__"));
  const auto lines = logs();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) { return line.message.starts_with("Dropping legacy index tree: s/k/"); }),
            3);
}

TEST_F(RootPersistentTest, MigrationRebuildsTheValueIndexOnce) {
  ASSERT_TRUE(root().add_new_store("s"));
  ASSERT_TRUE(open("s", "k", {1}));
  // The timestamp field "at" is filed in the timestamp index, never by its text.
  put_record("s", "k", (Key{1} << 32) | 1, R"({"b": 1, "a": {"y": 2, "x": 1}, "at": "2020-01-01"})",
             root_item::TimestampMap{{"at", 1577836800000000000}});
  // Neither an array nor a text that is not JSON adds entries to the value index, and neither may
  // stop the migration of the other records.
  put_record("s", "k", (Key{1} << 32) | 2, R"([1, 2])");
  put_record("s", "k", (Key{1} << 32) | 3, "not json");
  // A stale entry that the rebuild removes.
  ASSERT_TRUE(index_tree("s", "k", "__kv__").insert(text_bytes("stale"), vask::IVec()));

  // The result is the number of indexes rebuilt, here the one of the only keyspace; a run that
  // finds the index already marked returns 0.
  ASSERT_EQ(migrations::persistent_index::migrate_all(root()), 1u);
  const auto entries = entries_of(index_tree("s", "k", "__kv__"));
  std::vector<std::vector<std::uint8_t>> expected;
  // Only the first record is expected, and without "at". Its object is written in another key
  // order than the sorted one, which must not matter, since entries are made per field and
  // compared after sorting.
  layout::for_each_kv_entry(nlohmann::json::parse(R"({"b": 1, "a": {"y": 2, "x": 1}})"), (Key{1} << 32) | 1,
                            std::nullopt, [&](std::vector<std::uint8_t> entry) { expected.push_back(entry); });
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::vector<std::uint8_t>(entries[i].first.bytes().begin(), entries[i].first.bytes().end()),
              expected[i]);
  }
  // Marked: a second run leaves the index alone, even when it changed since.
  ASSERT_TRUE(index_tree("s", "k", "__kv__").insert(text_bytes("kept"), vask::IVec()));
  EXPECT_EQ(migrations::persistent_index::migrate_all(root()), 0u);
  EXPECT_EQ(entries_of(index_tree("s", "k", "__kv__")).size(), expected.size() + 1);

  // Any marker other than the single byte 1 asks for a rebuild.
  auto metadata = root().maps().index_database("s", "k")->open_tree(layout::kIndexMetadataTree);
  const std::uint8_t other[] = {0x01, 0x00};
  ASSERT_TRUE(metadata->insert(text_bytes("kv_format_version"), vask::Bytes(other)));
  EXPECT_EQ(migrations::persistent_index::migrate_all(root()), 1u);
  // The "kept" entry is gone again, so the marker of two bytes was not accepted although its first
  // byte is 1, and the index was rebuilt from the records.
  EXPECT_EQ(entries_of(index_tree("s", "k", "__kv__")).size(), expected.size());
}

TEST(PointerExtraction, OnlyPairsOfTextsBecomePointers) {
  // The largest 128-bit number, 2^128 - 1, which equals `~Key{0}`. The same number plus one
  // appears among the cases as the smallest key that overflows.
  const std::string max_key = "340282366920938463463374607431768211455";
  struct Case {
    std::string value;
    std::string text;  // the text afterwards
    std::optional<root_item::PointerMap> pointers;
    std::optional<ErrorKind> error;
  };
  // A value that is not an object keeps its text and gives no map at all. An object is written out
  // anew with sorted keys and without "pointers", and gives a map that may be empty. Entries of
  // one or three elements, or that are no array, are skipped in silence, and "+42" reads as 42. A
  // pair whose second part is not a text refuses the whole value, as does a key that is empty or
  // too large.
  const std::vector<Case> cases = {
      {"[1, 2]", "[1, 2]", std::nullopt, std::nullopt},
      {R"({"b":1, "a":{"d":1,"c":2}})", R"({"a":{"c":2,"d":1},"b":1})", root_item::PointerMap{}, std::nullopt},
      {R"({"pointers":{"x":["k","+42"],"y":["k"],"z":["k","1","2"],"w":"k"},"n":1})", R"({"n":1})",
       root_item::PointerMap{{"x", {"k", 42}}}, std::nullopt},
      {R"({"pointers":{"m":["k",")" + max_key + R"("]}})", "{}",
       root_item::PointerMap{{"m", {"k", ~Key{0}}}}, std::nullopt},
      {R"({"pointers":7})", "{}", root_item::PointerMap{}, std::nullopt},
      {R"({"pointers":{"x":["k",1]}})", "", std::nullopt, ErrorKind::InvalidRequest},
      {R"({"pointers":{"x":["k","340282366920938463463374607431768211456"]}})", "", std::nullopt,
       ErrorKind::PointingKeyParsingError},
      {R"({"pointers":{"x":["k",""]}})", "", std::nullopt, ErrorKind::PointingKeyParsingError},
  };
  for (const auto& c : cases) {
    auto value = nlohmann::json::parse(c.value);
    std::string text = c.value;
    auto pointers = RootPersistent::process_pointers(value, text);
    if (c.error) {
      ASSERT_FALSE(pointers) << c.value;
      EXPECT_EQ(pointers.error().kind(), *c.error) << c.value;
      // A refusal must leave the text as it was given, so the caller never sees a half rewritten
      // value.
      EXPECT_EQ(text, c.value);
      continue;
    }
    ASSERT_TRUE(pointers) << c.value;
    EXPECT_EQ(*pointers, c.pointers) << c.value;
    EXPECT_EQ(text, c.text) << c.value;
  }
}


TEST_F(RootPersistentRecords, ABulkChunkIsStoredInOneBatchOrNotAtAll) {
  const std::vector<std::string> values = {R"({"a":1})", R"({"timestamps":{}})", "raw text"};
  auto missing = bulk(values, 5, false);
  ASSERT_FALSE(missing);
  // An unopened volume fails the whole call before anything is written, unlike a refused value,
  // which is only listed in `failed`.
  EXPECT_EQ(missing.error().stringify(), "Internal volume not found 5");
  EXPECT_EQ(len(), 0u);

  auto all = bulk(values, 1, true);
  ASSERT_TRUE(all);
  // With the last argument true, all three values come back as failed in their original order and
  // nothing is stored.
  EXPECT_EQ(all->failed, values);
  EXPECT_TRUE(all->keys.empty());
  EXPECT_EQ(len(), 0u);

  auto some = bulk(values, 1, false);
  ASSERT_TRUE(some);
  // A value with a "timestamps" object that is empty is refused on its own; its neighbours are
  // still stored.
  EXPECT_EQ(some->failed, std::vector<std::string>{values[1]});
  ASSERT_EQ(some->keys.size(), 2u);
  EXPECT_EQ(len(), 2u);
  std::size_t size = 0;
  for (const Key key : some->keys) {
    EXPECT_EQ(key_volume(key), 1u);
    auto stored = root().maps().volume_tree("s", "k", 1)->get(layout::key_bytes(key));
    // The reported size is the stored bytes of each record plus a fixed overhead per record, added
    // up here from what the tree really holds.
    size += stored.value()->size() + root_inmemory::kRecordOverhead;
  }
  EXPECT_EQ(some->size, size);
  // Keys and values of the result skip the refused entry, so index 1 is the third input. An index
  // into the input must not be used for them.
  EXPECT_EQ(some->values[1], value_types::IndexValue::raw("raw text"));
}

TEST_F(RootPersistentRecords, ADeleteStandsOnceTheRecordIsTakenOut) {
  // A record whose bytes do not decode, and one whose pointed keyspace is not open.
  auto tree = root().maps().volume_tree("s", "k", 1);
  const Key garbled = (Key{1} << 32) + 1;
  ASSERT_TRUE(tree->insert(layout::key_bytes(garbled), vask::IVec(text_bytes("not a record"))));
  root_item::RootItem item;
  item.value = "{}";
  // The pointer names a keyspace that is not open, so the work that follows from it cannot be done
  // when this record is deleted.
  item.pointers = root_item::PointerMap{{"p", {"gone", 9}}};
  const Key pointing = (Key{1} << 32) + 2;
  ASSERT_TRUE(tree->insert(layout::key_bytes(pointing), vask::IVec(item.convert_to_bytes().value())));

  for (const Key key : {garbled, pointing}) {
    auto removal = root().remove_key_root_persistent(text("s"), text("k"), key);
    // The text after `<<` is evaluated only when the check fails, that is when there is an error,
    // so the dereference is not reached without one.
    EXPECT_FALSE(removal.error) << removal.error->stringify();
    ASSERT_TRUE(removal.removed);
    EXPECT_EQ(removal.removed->volume, 1u);
    // A size above the fixed overhead shows that the bytes of the record were counted too, even
    // for the one that cannot be decoded.
    EXPECT_GT(removal.removed->size, root_inmemory::kRecordOverhead);
  }
  EXPECT_EQ(len(), 0u);
  const auto again = root().remove_key_root_persistent(text("s"), text("k"), pointing);
  EXPECT_EQ(again.error->stringify(), "Key not found: " + key_to_string(pointing));
  // The volume is taken from the key, 3 here, and a volume that is not open gives a different
  // error from a key missing in an open one.
  EXPECT_EQ(root().remove_key_root_persistent(text("s"), text("k"), Key{3} << 32).error->stringify(),
            "Internal volume not found 3");
}

}  // namespace
}  // namespace kestrova::root_persistent
