// Snapshot files: the file layout, the save of changed snapshot keyspaces, the load back with its index
// and expiry work, damaged files, cleaning and removal.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/root_inmemory/implementations/snapshot_files.hpp"
#include "src/root_inmemory/implementations/snapshot_impl.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/system_structure/initialization/inmemory_roots.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/snapshotting/loaded_work.hpp"
#include "src/tasks/timering/structure.hpp"
#include "tests/unit/src/root_inmemory/root_fixture.hpp"

namespace kestrova::root_inmemory::testing {
namespace {

namespace fs = std::filesystem;
namespace snap = implementations::snapshot_impl;

// Parsing is looser than writing: a single leading plus and leading zeros are accepted, so several
// names can mean volume 7, while volume_file_name gives one spelling. The number must fit 32 bits:
// 4294967295 is the last one taken, and 4294967296 is rejected, not wrapped to 0.
TEST(SnapshotFileNames, OnlyAVolumeNumberFollowedByDatNamesAVolume) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"7.dat", 7},        {"+7.dat", 7},     {"007.dat", 7},         {"0.dat", 0},
      {"4294967295.dat", 4294967295u},        {"4294967296.dat", std::nullopt},
      {"7.DAT", std::nullopt}, {"-7.dat", std::nullopt}, {".dat", std::nullopt}, {"+.dat", std::nullopt},
      {"7.dat.bak", std::nullopt}, {"7.dat.tmp", std::nullopt}, {"7.dat.unreadable-1", std::nullopt},
      {" 7.dat", std::nullopt}, {"7 .dat", std::nullopt}, {"++7.dat", std::nullopt}, {"7", std::nullopt},
  };
  for (const auto& [name, volume] : cases) EXPECT_EQ(snap::volume_of_file_name(name), volume) << name;
  EXPECT_EQ(snap::volume_file_name(42), "42.dat");
}

TEST(SnapshotFileLayout, RecordIsKeyLengthAndArchiveBigEndian) {
  std::string out;
  const std::vector<std::uint8_t> archive = {0xAA, 0xBB};
  // The key is 128 bits wide: 0x0102 goes in the upper 64 bits and 0x0304 in the lower, so a wrong
  // byte order or swapped halves would show in the output.
  snap::append_record(out, (Key{0x0102} << 64) | 0x0304, archive);
  // The explicit lengths 16 and 8 are needed because the literals contain zero bytes; without them
  // std::string would stop at the first one and the expected text would be empty.
  const std::string expected = std::string("\x00\x00\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x00\x00\x03\x04", 16) +
                               std::string("\x00\x00\x00\x00\x00\x00\x00\x02", 8) + "\xAA\xBB";
  EXPECT_EQ(out, expected);
}

// Saves go from root_ to the snapshot directory under dir_, and loads go into a fresh root, so a
// test can compare the two without one leaking into the other. The marks that decide what a save
// writes live in structure_.
class SnapshotTest : public RootFixture {
 protected:
  fs::path snapshots() const { return dir_ / "snapshot"; }
  fs::path file(const std::string& keyspace, std::uint32_t volume, const std::string& store = "s") const {
    return snapshots() / store / keyspace / snap::volume_file_name(volume);
  }

  // Stores a record straight in the volume's key map.
  void put(const std::string& keyspace, std::uint32_t volume, Key key, root_item::RootItem item) {
    // put does not touch structure_, so a test has to register the keyspace itself before a save
    // will write it. A failed ASSERT here leaves only this helper; the calling test runs on.
    auto volumes = root_.find_keyspace("s", keyspace);
    ASSERT_TRUE(volumes);
    auto bytes = item.convert_to_bytes_zero_copy();
    ASSERT_TRUE(bytes.has_value());
    volumes->with(volume, [&](const std::shared_ptr<KeyMap>& keys) { keys->insert_or_assign(key, std::move(*bytes)); });
  }

  static root_item::RootItem record(std::string value) {
    root_item::RootItem item;
    item.value = std::move(value);
    return item;
  }

  // True means changes wait for a save, false means nothing is pending, and none means the
  // keyspace is not registered for snapshots.
  std::optional<bool> mark(const std::string& keyspace) {
    auto set = structure_.snapshot.get("s");
    return set ? (*set)->get(keyspace) : std::nullopt;
  }

  Result<void> save() { return run(snap::save_to_disk(root_, structure_, snapshots())); }

  struct Loaded {
    std::shared_ptr<RootInmemory> root = std::make_shared<RootInmemory>();
    std::shared_ptr<tasks::indexing::IndexTasks> index = std::make_shared<tasks::indexing::IndexTasks>();
    std::shared_ptr<tasks::timering::TimerTasks> timer = std::make_shared<tasks::timering::TimerTasks>();
  };
  // Nothing consumes the queues the sink fills, so a test can pop the work and inspect it. The
  // check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  Loaded load() {
    Loaded loaded;
    tasks::snapshotting::QueuedLoadedWork sink(*loaded.index, *loaded.timer);
    EXPECT_TRUE(run(snap::load_from_disk(*loaded.root, snapshots(), sink)).has_value());
    return loaded;
  }

  // key -> archive of one volume of a root; none when the volume is missing.
  static std::optional<std::map<Key, Record>> volume_records(const RootInmemory& root, const std::string& store,
                                                              const std::string& keyspace, std::uint32_t volume) {
    auto volumes = root.find_keyspace(store, keyspace);
    if (!volumes) return std::nullopt;
    auto keys = volumes->get(volume);
    if (!keys) return std::nullopt;
    // An ordered map makes two volumes comparable whatever order their key maps list the records
    // in. An existing volume without records gives an empty map, which differs from none.
    std::map<Key, Record> records;
    for (auto& [key, bytes] : (*keys)->snapshot()) records.emplace(key, std::move(bytes));
    return records;
  }
};

TEST_F(SnapshotTest, SavedKeyspaceLoadsBackWithItsIndexAndExpiryWork) {
  // Key 11 carries an expiry, a timestamp and a schema, while 12 and 13 have a value alone. The
  // queues checked below must therefore name 11 and leave the others out.
  root_item::RootItem full = record(R"({"name":"ann","age":7})");
  full.expiration_time = 2000000000u;
  full.timestamps = root_item::TimestampMap{{"born", 123}};
  full.schema = "person";
  put("users", kCurrent, 11, full);
  put("users", kCurrent, 12, record(R"({"name":"bob"})"));
  put("users", 0, 13, record(R"("plain")"));
  put("orders", kCurrent, 21, record("{}"));  // not a snapshot keyspace
  structure_.add_snapshot_keyspace("s", "users");

  ASSERT_TRUE(save());
  EXPECT_EQ(mark("users"), false);
  EXPECT_TRUE(fs::exists(file("users", 0)));
  EXPECT_TRUE(fs::exists(file("users", kCurrent)));
  EXPECT_FALSE(fs::exists(snapshots() / "s" / "orders"));
  // A temporary file left beside the volume file would mean the save did not finish its
  // replacement step.
  EXPECT_FALSE(fs::exists(file("users", kCurrent).string() + ".tmp"));

  Loaded loaded = load();
  ASSERT_TRUE(loaded.root);
  EXPECT_EQ(volume_records(*loaded.root, "s", "users", kCurrent), volume_records(root_, "s", "users", kCurrent));
  EXPECT_EQ(volume_records(*loaded.root, "s", "users", 0), volume_records(root_, "s", "users", 0));
  EXPECT_FALSE(loaded.root->find_keyspace("s", "orders"));

  // The value of every record, the timestamps and the schema of the one that has them, its expiry.
  std::map<Key, std::string> values;
  // The loop drains the queue and merges the tasks, so the test does not depend on how the load
  // splits three records from two volumes into tasks.
  while (auto task = loaded.index->queue_add_kv_inmemory.pop()) {
    for (std::size_t i = 0; i < task->item.keys.size(); ++i) {
      values[task->item.keys[i]] = *task->item.values[i]->raw_text();
    }
  }
  EXPECT_EQ(values, (std::map<Key, std::string>{{11, full.value}, {12, R"({"name":"bob"})"}, {13, R"("plain")"}}));
  auto stamps = loaded.index->queue_add_timestamp_inmemory.pop();
  ASSERT_TRUE(stamps);
  EXPECT_EQ(stamps->item.keys, std::vector<Key>{11});
  EXPECT_EQ(stamps->item.timestamps, (std::vector<std::optional<root_item::TimestampMap>>{full.timestamps}));
  auto schemas = loaded.index->queue_add_schema_inmemory.pop();
  ASSERT_TRUE(schemas);
  EXPECT_EQ(schemas->item.keys, std::vector<Key>{11});
  EXPECT_EQ(schemas->item.schemas, std::vector<std::string>{"person"});
  tasks::timering::TimerKeysTask expiry;
  ASSERT_TRUE(loaded.timer->task_add.try_dequeue(expiry));
  EXPECT_EQ(*expiry.keyspace, "users");
  // The bucket is keyed by the expiry time itself. Keys 12 and 13 have no expiry, so this is the
  // single timer task and the next dequeue finds nothing.
  EXPECT_EQ(expiry.buckets, (tasks::timering::TimerBuckets{{2000000000u, {11}}}));
  EXPECT_FALSE(loaded.timer->task_add.try_dequeue(expiry));
  EXPECT_TRUE(errors().empty());
}

TEST_F(SnapshotTest, OnlyChangedKeyspacesAreWrittenAndAFailedWriteStaysPending) {
  put("users", kCurrent, 1, record("1"));
  put("orders", kCurrent, 2, record("2"));
  // Registered with a false mark, users counts as already saved. Its record in memory must not
  // cause a write, which the missing directory confirms after the save.
  structure_.put_snapshot_keyspace("s", "users", false);
  structure_.add_snapshot_keyspace("s", "orders");
  structure_.add_snapshot_keyspace("s", "gone");  // not in the root: skipped, stays pending
  // The orders directory cannot be made: a file holds its name.
  write_file((snapshots() / "s" / "orders").string(), "x");

  // The save as a whole succeeds even though one keyspace could not be written; the failure shows
  // in the mark that stays true and in the log.
  ASSERT_TRUE(save());
  EXPECT_FALSE(fs::exists(snapshots() / "s" / "users"));
  EXPECT_EQ(mark("orders"), true);
  EXPECT_EQ(mark("gone"), true);
  EXPECT_EQ(errors().size(), 1u);

  // Once it can be written, the next pass writes it and clears the mark; a write after that marks it again.
  fs::remove(snapshots() / "s" / "orders");
  ASSERT_TRUE(save());
  EXPECT_EQ(mark("orders"), false);
  // One record takes the header, 16 key bytes plus 8 length bytes, followed by its archive, so the
  // size proves that the file holds one record and nothing else.
  EXPECT_EQ(fs::file_size(file("orders", kCurrent)), snap::kRecordHeaderBytes + record("2").convert_to_bytes()->size());
  structure_.mark_snapshot_changed("s", "orders");
  EXPECT_EQ(mark("orders"), true);
}

TEST_F(SnapshotTest, ASaveLeavesExactlyTheKeyspacesVolumesOnDisk) {
  put("users", kCurrent, 1, record("1"));
  structure_.add_snapshot_keyspace("s", "users");
  // A volume that left memory, a second spelling of a kept volume, a set-aside file and a foreign file.
  for (const char* name : {"9.dat", "007000.dat", "+0.dat", "5.dat.unreadable-1", "notes.txt"}) {
    write_file((snapshots() / "s" / "users" / name).string(), "old");
  }
  ASSERT_TRUE(save());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(snapshots() / "s" / "users")) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.dat", "5.dat.unreadable-1", "7000.dat", "notes.txt"}));
  EXPECT_EQ(fs::file_size(file("users", 0)), 0u);  // an empty volume is an empty file
}

TEST_F(SnapshotTest, DamagedFilesLoadTheirGoodRecordsAndAreKeptAside) {
  const auto archive = [](std::string value) { return *record(std::move(value)).convert_to_bytes(); };
  const auto with = [](Key key, const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // An empty archive still gets its header, which is how the length 0 case below is built.
    snap::append_record(out, key, bytes);
    return out;
  };
  const std::string good = with(1, archive("\"one\"")) + with(2, archive("\"two\""));
  const std::string third = with(3, archive("\"three\""));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Key> loaded;
    bool set_aside;
  };
  // The cuts follow the layout of 16 key bytes, 8 length bytes and the archive: 9 bytes end inside
  // the key, and 20 end 4 bytes into the length. Eight 0x7f bytes declare a length far beyond the
  // 3 bytes that follow. When the length is usable, reading goes on after a bad record: the
  // zero-length record is skipped and keys 1 and 2 load, and key 3 loads after the 32 undecodable
  // bytes. A repeated key is not damage, so that file stays in place.
  const Case cases[] = {
      {"whole", good + third, {1, 2, 3}, false},
      {"empty", "", {}, false},
      {"cut inside the key", good + third.substr(0, 9), {1, 2}, true},
      {"cut inside the length", good + third.substr(0, 20), {1, 2}, true},
      {"cut inside the archive", good + third.substr(0, third.size() - 1), {1, 2}, true},
      {"length past the end", good + third.substr(0, 16) + std::string(8, '\x7f') + "abc", {1, 2}, true},
      {"length 0", with(9, {}) + good, {1, 2}, true},
      {"archive that does not decode", good + with(9, std::vector<std::uint8_t>(32, 0xEE)) + third, {1, 2, 3}, true},
      {"key met twice: the last record wins", with(1, archive("\"old\"")) + good, {1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty directory and log, or set-aside files and errors from the case
    // before would be counted again.
    fs::remove_all(snapshots());
    clear_logs();
    write_file(file("k", 4, "t").string(), c.bytes);
    write_file(file("k2", 0, "t").string(), good);  // another keyspace loads whatever happens to the first

    Loaded loaded = load();
    ASSERT_TRUE(loaded.root);
    auto records = volume_records(*loaded.root, "t", "k", 4);
    ASSERT_TRUE(records);
    std::vector<Key> keys;
    for (const auto& [key, bytes] : *records) keys.push_back(key);
    EXPECT_EQ(keys, c.loaded);
    if (records->contains(1)) {
      // This matters for the repeated key, where "old" comes first in the file and "one" must
      // replace it.
      EXPECT_EQ(root_item::RootItem::convert_from_bytes((*records)[1].bytes())->value, "\"one\"");
    }
    EXPECT_EQ(volume_records(*loaded.root, "t", "k2", 0)->size(), 2u);
    // Setting aside moves the file away from its volume name, so the next load does not read it as
    // volume 4 again.
    EXPECT_EQ(fs::exists(file("k", 4, "t")), !c.set_aside);
    std::size_t kept_aside = 0;
    for (const auto& entry : fs::directory_iterator(snapshots() / "t" / "k")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("4.dat.unreadable-")) {
        ++kept_aside;
        EXPECT_EQ(read_file(entry.path().string()), c.bytes) << "kept byte for byte";
      }
    }
    EXPECT_EQ(kept_aside, c.set_aside ? 1u : 0u);
    const auto logged = errors();
    // The log line must contain the full path, so that an operator can find the damaged file; an
    // undamaged file must not be named in an error.
    const bool names_file = std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
      return line.find(file("k", 4, "t").string()) != std::string::npos;
    });
    EXPECT_EQ(names_file, c.set_aside);
  }
}

TEST_F(SnapshotTest, LoadWalksOnlyDirectoriesAndVolumeFiles) {
  write_file(file("k", 7, "t").string(), "");
  write_file((snapshots() / "t" / "k" / "7.DAT").string(), "junk");
  write_file((snapshots() / "t" / "k" / "x.dat").string(), "junk");
  write_file((snapshots() / "stray.dat").string(), "junk");
  fs::create_directories(snapshots() / "empty_store");
  fs::create_directories(snapshots() / "t" / "no_files");
  // If the link were followed, the records of t would load a second time as a store called linked.
  fs::create_directory_symlink(snapshots() / "t", snapshots() / "linked");

  Loaded loaded = load();
  ASSERT_TRUE(loaded.root);
  // A zero-byte file still creates its volume, so the result is an empty map and not none.
  EXPECT_EQ(volume_records(*loaded.root, "t", "k", 7), (std::map<Key, Record>{}));
  EXPECT_EQ(loaded.root->find_keyspace("t", "k")->size(), 1u);
  EXPECT_EQ(loaded.root->find_keyspace("t", "no_files")->size(), 0u);
  EXPECT_TRUE(loaded.root->find_store("empty_store"));
  EXPECT_FALSE(loaded.root->find_store("linked"));
  // The two stores are t and empty_store: a directory without keyspaces still becomes a store,
  // while the stray file and the link do not.
  EXPECT_EQ(loaded.root->root.size(), 2u);

  // No snapshot directory at all: the load fails and logs why.
  fs::remove_all(snapshots());
  // The load() helper expects success, so the failing call is made here with its own queues.
  tasks::indexing::IndexTasks index;
  tasks::timering::TimerTasks timer;
  tasks::snapshotting::QueuedLoadedWork sink(index, timer);
  RootInmemory nothing;
  auto missing = run(snap::load_from_disk(nothing, snapshots(), sink));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Error reading files");
}

TEST_F(SnapshotTest, StartUpCompletesTheLoadedRootFromTheStructure) {
  put("users", kCurrent, 5, record("5"));
  structure_.add_snapshot_keyspace("s", "users");
  ASSERT_TRUE(save());
  fs::remove(file("users", 0));  // a recorded volume no file holds

  Loaded loaded = load();
  root_inmemory_timer::TimerInmemory timer;
  root_inmemory_index::IndexInmemory index;
  system_structure::structure_file::SavedStructureMap saved;
  saved["s"]["users"].volumes = {{0, 0}, {kCurrent, 10}};
  saved["s"]["fresh"].volumes = {{0, 0}, {3, 0}};
  saved["empty"] = {};
  // This runs after the load and fills gaps only: volumes already loaded keep their records, while
  // recorded volumes, keyspaces and stores that the files did not provide are created empty.
  system_structure::initialization::initial_iteration_inmemory_roots(saved, timer, index, *loaded.root);
  const auto& root = loaded.root;
  EXPECT_EQ(volume_records(*root, "s", "users", kCurrent), volume_records(root_, "s", "users", kCurrent));
  EXPECT_EQ(volume_records(*root, "s", "users", 0), (std::map<Key, Record>{}));
  EXPECT_EQ(root->find_keyspace("s", "fresh")->size(), 2u);
  EXPECT_TRUE(root->find_store("empty"));
  EXPECT_TRUE(timer.timer.get("s") && (*timer.timer.get("s"))->contains("fresh"));
  EXPECT_TRUE(timer.timer.get("empty"));

  // Without snapshots every recorded keyspace starts empty.
  RootInmemory fresh;
  // The same call on a root without loaded records creates volume kCurrent empty, which shows that
  // the records checked above came from the files and not from the saved structure.
  system_structure::initialization::initial_iteration_inmemory_roots(saved, timer, index, fresh);
  EXPECT_EQ(volume_records(fresh, "s", "users", kCurrent), (std::map<Key, Record>{}));
}

TEST_F(SnapshotTest, CleaningEmptiesOnlyTheKeyspacesExistingFiles) {
  put("users", kCurrent, 1, record("1"));
  put("orders", kCurrent, 2, record("2"));
  structure_.add_snapshot_keyspace("s", "users");
  structure_.add_snapshot_keyspace("s", "orders");
  ASSERT_TRUE(save());
  // Removing the file first lets the test tell emptying an existing file from creating a new empty
  // one.
  fs::remove(file("users", 0));
  write_file(file("users", kCurrent, "other").string(), "keep");

  ASSERT_TRUE(run(snap::clean_snapshots(root_, snapshots(), "s", "users")));
  EXPECT_EQ(fs::file_size(file("users", kCurrent)), 0u);
  EXPECT_FALSE(fs::exists(file("users", 0))) << "cleaning creates no file";
  EXPECT_GT(fs::file_size(file("orders", kCurrent)), 0u);
  EXPECT_EQ(read_file(file("users", kCurrent, "other").string()), "keep");
  EXPECT_TRUE(run(snap::clean_snapshots(root_, snapshots(), "s", "absent")));

  // A file that cannot be emptied (a directory holds its name) fails the clean; the others are emptied.
  fs::create_directories(file("users", 0));
  write_file(file("users", kCurrent).string(), "again");
  auto failed = run(snap::clean_snapshots(root_, snapshots(), "s", "users"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "Error reading files");
  // One failing file does not stop the clean: the text written just before is gone although the
  // call returned an error.
  EXPECT_EQ(fs::file_size(file("users", kCurrent)), 0u);
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_FALSE(run(snap::clean_snapshots(root_, snapshots(), "s", "..")).has_value());
}

TEST_F(SnapshotTest, RemovalDeletesTheFilesAndNamesOutsideTheRuleTouchNothing) {
  put("users", kCurrent, 1, record("1"));
  put("orders", kCurrent, 2, record("2"));
  structure_.add_snapshot_keyspace("s", "users");
  structure_.add_snapshot_keyspace("s", "orders");
  ASSERT_TRUE(save());
  write_file((snapshots() / "keep.txt").string(), "x");

  // Joined to the path, s/.. would lead back to the snapshot directory itself, and .. as the store
  // would lead to its parent. keep.txt is the witness that neither was deleted.
  run(snap::remove_snapshots(snapshots(), "s", std::string("..")));
  run(snap::remove_snapshots(snapshots(), "..", std::nullopt));
  EXPECT_TRUE(fs::exists(snapshots() / "keep.txt"));
  run(snap::remove_snapshots(snapshots(), "s", std::string("users")));
  EXPECT_FALSE(fs::exists(snapshots() / "s" / "users"));
  EXPECT_TRUE(fs::exists(file("orders", kCurrent)));
  // Without a keyspace the whole store directory goes, including orders, which the call for users
  // had left alone.
  run(snap::remove_snapshots(snapshots(), "s", std::nullopt));
  EXPECT_FALSE(fs::exists(snapshots() / "s"));
  EXPECT_TRUE(errors().empty());

  // A keyspace whose name breaks the rule is never saved: it is logged and stays marked.
  ASSERT_TRUE(root_.add_new_store_and_keyspace("s", "..", {0}, false));
  structure_.add_snapshot_keyspace("s", "..");
  ASSERT_TRUE(save());
  EXPECT_EQ(mark(".."), true);
  // Volume 0 of a keyspace named .. would resolve to this path, one level above its store, so the
  // file's absence shows that nothing was written outside.
  EXPECT_FALSE(fs::exists(snapshots() / "0.dat"));
  EXPECT_EQ(errors().size(), 1u);
}

}  // namespace
}  // namespace kestrova::root_inmemory::testing
