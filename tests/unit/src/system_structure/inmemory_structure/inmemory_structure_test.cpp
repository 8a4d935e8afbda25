/*
 * Exercises the registry of in-memory stores and keyspaces against the file that carries it across
 * restarts. The file is a 64-character digest followed by JSON with three sections: the keyspace
 * records, the schemas and the snapshot set. Tests build a registry from a document or from
 * mutations, save it, and compare the exact bytes or read them back. Membership in the snapshot
 * set decides whether a keyspace keeps its volumes in the file, so the tests of saving, restarting
 * and marking all lean on it. Coroutines run to completion on the fixture's runtime, and saves go
 * below a temporary directory unless a failure is wanted.
 */
#include "src/system_structure/inmemory_structure/structure.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/json/parse.hpp"
#include "src/system_structure/structure_file/file.hpp"
#include "tests/unit/src/system_structure/support/registry_support.hpp"

namespace kestrova::system_structure::inmemory_structure {
namespace {

using structure_file::InmemoryDocument;
using structure_file::SavedKeyspaceRecord;
using testing::make_runtime;
using testing::read_bytes;
using testing::run;
using testing::structure_bytes;
using testing::TempDir;
using testing::write_bytes;
using traits::volume_naming::VolumeUsage;

// The first 64 characters are the digest and the rest is the JSON text, which is why other tests
// cut a file with substr(64) before looking at its content.
constexpr std::string_view kEmptyFile =
    "77c50f6e856f647a6c09fe2a440e35d5b2d1e1798ac03e4616edcfe50416fbf9"
    R"({"root_inmemory":{},"root_inmemory_schemas":{},"snapshot":{}})";

class InmemoryStructureTest : public ::testing::Test {
 protected:
  // With a rate of zero, mutations save usage counts as 0, so expected files do not depend on
  // usage. A test that wants counts kept sets a non-zero rate first.
  InmemoryStructureTest() { set_snapshot_rate(0); }

  // Takes the write lock without waiting, so no coroutine may be holding the configuration when
  // this is called.
  void set_snapshot_rate(std::uint64_t rate) { configuration_.try_write().value()->snapshot_rate = rate; }

  // Hides the free function of the same name inside the tests and supplies the fixture's runtime,
  // blocking until the coroutine has finished.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return testing::run(*runtime_, std::move(task));
  }

  // Store "s": snapshotted keyspace "a" with volumes 3, 9 and 10, keyspace "b" outside the snapshot set;
  // store "t" without keyspaces; one schema on "a".
  static InmemoryDocument populated() {
    InmemoryDocument document;
    // A record lists the current volume, the usage counter, the usage of each volume and the
    // distributed flag, in that order.
    document.root_inmemory["s"]["a"] = {3, 2048, {{3, 2048}, {9, 7}, {10, 5}}, false};
    // Being outside the snapshot set, this keyspace is saved without volume 5: its current volume
    // becomes 0 and only the entry for volume 0 remains.
    document.root_inmemory["s"]["b"] = {5, 512, {{0, 0}, {5, 0}}, true};
    document.root_inmemory["t"];
    document.root_inmemory_schemas["s"]["a"]["person"] = json::parse(R"({"name":["String"]})").value();
    // The flag beside the name is the changed state: true means the keyspace has changes that no
    // completed snapshot covers yet.
    document.snapshot["s"] = {{"a", true}};
    return document;
  }

  // Returns a copy, so the result stays valid after the read lock is gone. The keyspace must
  // exist, since the record pointer is used unchecked, and no writer may hold its volume map.
  static VolumeUsage volumes_of(const SystemStructureInmemory& registry, const std::string& store,
                                const std::string& keyspace) {
    auto record = traits::keyspace_record::find_record(registry.root_inmemory_current, store, keyspace).record;
    return *record->volume_usage.try_read().value();
  }

  std::unique_ptr<runtime::Runtime> runtime_ = make_runtime();
  SharedConfiguration configuration_;
  TempDir dir_;
  // Built from dir_, so it must stay declared after it. The settings directory does not exist at
  // first; the first save has to create it.
  const std::string path_ = dir_.file("settings/structure_inmemory.qzel");
};

// ---- File ----

TEST_F(InmemoryStructureTest, FirstStartSavesTheEmptyStructure) {
  auto loaded = run(SystemStructureInmemory::load_or_create(path_));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->structure.empty());
  EXPECT_TRUE(loaded->snapshot.empty());
  EXPECT_EQ(loaded->registry->root_inmemory_current.size(), 0u);
  EXPECT_EQ(read_bytes(path_), kEmptyFile);
}

TEST_F(InmemoryStructureTest, PopulatedRegistryIsSavedByteForByte) {
  auto registry = SystemStructureInmemory::build(populated()).registry;
  // The second argument says whether usage counts are written. Volume keys are JSON strings and
  // sort as text, so "10" comes before "3" and "9".
  ASSERT_TRUE(run(registry->save_to_file(path_, true)));
  EXPECT_EQ(read_bytes(path_),
            "ec6752baa7354a1165eab2b7114254502ebbd91fcd2cce5fd765419cc3029223"
            R"({"root_inmemory":{"s":{"a":[3,2048,{"10":5,"3":2048,"9":7},false],"b":[0,512,{"0":0},true]},"t":{}},)"
            R"("root_inmemory_schemas":{"s":{"a":{"person":{"name":["String"]}}}},"snapshot":{"s":[["a",true]]}})");

  // Without usage, the counter and each volume's count become 0, but the volume numbers and the
  // current volume 3 stay, as a restart needs them.
  ASSERT_TRUE(run(registry->save_to_file(path_, false)));
  EXPECT_EQ(read_bytes(path_),
            "544996f0301097d078c37da7d7198027862dfb2ff8313353ce476969c5a9d410"
            R"({"root_inmemory":{"s":{"a":[3,0,{"10":0,"3":0,"9":0},false],"b":[0,0,{"0":0},true]},"t":{}},)"
            R"("root_inmemory_schemas":{"s":{"a":{"person":{"name":["String"]}}}},"snapshot":{"s":[["a",true]]}})");
}

// Saves and reads back both kinds of keyspace. "a" returns with its three volumes and counts,
// while "b", written with current volume 0, is given a new current volume on reading.
TEST_F(InmemoryStructureTest, RestartKeepsSnapshottedVolumesAndGivesOthersAFreshOne) {
  auto registry = SystemStructureInmemory::build(populated()).registry;
  ASSERT_TRUE(run(registry->save_to_file(path_, true)));

  auto loaded = run(SystemStructureInmemory::read_from_file(path_));
  ASSERT_TRUE(loaded);
  auto& restored = *loaded->registry;
  EXPECT_EQ(volumes_of(restored, "s", "a"), (VolumeUsage{{3, 2048}, {9, 7}, {10, 5}}));
  const auto b = traits::keyspace_record::find_record(restored.root_inmemory_current, "s", "b").record;
  const std::uint32_t fresh = b->current_volume.load();
  EXPECT_NE(fresh, 0u);
  // The file still carried 512 for "b". The counter restarts at 0 because the volume it now counts
  // for is new and empty.
  EXPECT_EQ(b->usage_counter.load(), 0u);
  EXPECT_TRUE(b->distributed);
  EXPECT_EQ(volumes_of(restored, "s", "b"), (VolumeUsage{{0, 0}, {fresh, 0}}));
  // The structure handed on to the rebuild carries the same adjustment.
  EXPECT_EQ(loaded->structure.at("s").at("b"), (SavedKeyspaceRecord{fresh, 0, {{0, 0}, {fresh, 0}}, true}));
  EXPECT_TRUE(loaded->structure.at("t").empty());
  EXPECT_TRUE(restored.is_snapshot_keyspace("s", "a"));
  EXPECT_FALSE(restored.is_snapshot_keyspace("s", "b"));
  EXPECT_TRUE(run(restored.enforced_schemas.is_schema_enforced("s", "a", "person")).has_value());
}

TEST_F(InmemoryStructureTest, SavedRecordWithoutVolumesGetsOneWithoutVolumeZero) {
  InmemoryDocument document;
  // There is no volume to go with the counter of 99, so building makes one, points the current
  // volume at it and resets the counter to 0. The volume map ends with that single entry.
  document.root_inmemory["s"]["a"] = {0, 99, {}, false};
  const auto loaded = SystemStructureInmemory::build(std::move(document));
  const auto& saved = loaded.structure.at("s").at("a");
  ASSERT_EQ(saved.volumes.size(), 1u);
  EXPECT_EQ(saved.volumes.begin()->second, 0u);
  EXPECT_EQ(saved.current_volume, saved.volumes.begin()->first);
  EXPECT_EQ(saved.usage_counter, 0u);
  EXPECT_EQ(volumes_of(*loaded.registry, "s", "a"), saved.volumes);
}

TEST_F(InmemoryStructureTest, BothStatesOfOneKeyspaceComeBackAsChanged) {
  InmemoryDocument document;
  // Duplicates merge towards changed: "a" is listed clean and changed and counts as changed,
  // whereas "b" is listed clean twice and stays clean. Treating "a" as clean could let a needed
  // snapshot be skipped.
  document.snapshot["s"] = {{"a", false}, {"a", true}, {"b", false}, {"b", false}, {"ghost", false}};
  auto registry = SystemStructureInmemory::build(std::move(document)).registry;
  // Returns true just when the keyspace went from changed to clean, so the result reveals which
  // state the merge left.
  EXPECT_TRUE(registry->mark_snapshot_complete("s", "a"));
  EXPECT_FALSE(registry->mark_snapshot_complete("s", "b"));
  EXPECT_TRUE(registry->is_snapshot_keyspace("s", "ghost"));  // taken in as read
}

// What start-up does with each unusable file: it stops (only a digest failure also writes to standard
// error) and leaves the file exactly as it was.
TEST_F(InmemoryStructureTest, UnusableFileStopsStartUpAndIsKept) {
  const std::string empty_text(kEmptyFile.substr(64));
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
    bool to_stderr;
  };
  // The cases fail at successive steps. Forty characters are too few for the digest, an added line
  // feed no longer matches it, and the last two carry a matching digest so that the JSON step is
  // reached.
  const Case cases[] = {
      {"empty file", "", "Error reading files", false},
      {"short file", std::string(kEmptyFile.substr(0, 40)), "Error reading files", false},
      {"bad digest", std::string(kEmptyFile) + "\n", R"(Data integrity check failed: "structure_inmemory.qzel")",
       true},
      {"bad JSON", structure_bytes("{\"root_inmemory\":"), "Value parsing error", false},
      {"missing section", structure_bytes(R"({"root_inmemory":{},"root_inmemory_schemas":{}})"),
       "Value parsing error", false},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    write_bytes(path_, c.bytes);
    auto loaded = run(SystemStructureInmemory::load_or_create(path_));
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message, c.message) << c.name;
    EXPECT_EQ(loaded.error().to_stderr, c.to_stderr) << c.name;
    // An overwritten file would lose whatever could still be recovered from it, so an unreadable
    // file must not be treated like an absent one.
    EXPECT_EQ(read_bytes(path_), c.bytes) << c.name;
    if (!c.to_stderr) {
      EXPECT_EQ(run(SystemStructureInmemory::read_from_file(path_)).error().stringify(), c.message) << c.name;
    }
  }
}

TEST_F(InmemoryStructureTest, FailedFirstSaveStopsStartUp) {
  // Absent, and its directory cannot be created.
  auto loaded = run(SystemStructureInmemory::load_or_create("/proc/self/kestrova-absent/structure_inmemory.qzel"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Error saving files");
}

// ---- Mutations ----

TEST_F(InmemoryStructureTest, StoreAndKeyspaceLifecycle) {
  SystemStructureInmemory registry;
  ASSERT_TRUE(run(registry.add_new_store("s", configuration_, path_)));
  EXPECT_EQ(run(registry.add_new_store("s", configuration_, path_)).error(),
            CustomError(ErrorKind::StoreAlreadyExists));

  // A keyspace under an unregistered store registers the store too.
  const auto volume = run(registry.add_new_store_and_keyspace("u", "k", true, configuration_, path_));
  ASSERT_TRUE(volume);
  EXPECT_NE(*volume, 0u);
  EXPECT_EQ(volumes_of(registry, "u", "k"), (VolumeUsage{{0, 0}, {*volume, 0}}));

  // An existing keyspace is left as it is, but the file is still rewritten.
  std::filesystem::remove(path_);
  EXPECT_EQ(run(registry.add_new_store_and_keyspace("u", "k", false, configuration_, path_)).error(),
            CustomError(ErrorKind::KeyspaceAlreadyExists));
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(volumes_of(registry, "u", "k"), (VolumeUsage{{0, 0}, {*volume, 0}}));

  // Flagged here so that the removal has a flag to clear. As it is the last one, the store's own
  // snapshot entry must go too, leaving the set empty.
  registry.add_snapshot_keyspace("u", "k");
  ASSERT_TRUE(run(registry.remove_keyspace("u", "k", configuration_, path_)));
  EXPECT_FALSE(registry.is_snapshot_keyspace("u", "k"));
  EXPECT_EQ(registry.snapshot.size(), 0u);
  EXPECT_TRUE(registry.root_inmemory_current.contains("u"));  // the store stays
  // Stores without keyspaces still appear in both the record and the schema sections, so adding a
  // store registers it in each.
  EXPECT_EQ(read_bytes(path_).substr(64),
            R"({"root_inmemory":{"s":{},"u":{}},"root_inmemory_schemas":{"s":{},"u":{}},"snapshot":{}})");

  EXPECT_EQ(run(registry.remove_keyspace("u", "k", configuration_, path_)).error(),
            CustomError::keyspace_not_found("k"));
  // The store is looked up before the keyspace, so an unknown store is the error reported even
  // though the keyspace is unknown as well.
  EXPECT_EQ(run(registry.remove_keyspace("x", "k", configuration_, path_)).error(), CustomError::store_not_found("x"));

  ASSERT_TRUE(run(registry.add_new_store_and_keyspace("s", "a", false, configuration_, path_)));
  registry.add_snapshot_keyspace("s", "a");
  // Removing a store takes its keyspaces, schemas and snapshot flags along; a flag left behind
  // would name a keyspace that is gone.
  ASSERT_TRUE(run(registry.remove_store("s", configuration_, path_)));
  EXPECT_EQ(registry.snapshot.size(), 0u);
  EXPECT_EQ(run(registry.remove_store("s", configuration_, path_)).error(), CustomError::store_not_found("s"));
  EXPECT_EQ(read_bytes(path_).substr(64),
            R"({"root_inmemory":{"u":{}},"root_inmemory_schemas":{"u":{}},"snapshot":{}})");
}

TEST_F(InmemoryStructureTest, MutationsKeepUsageOnlyWhenSnapshotsAreConfigured) {
  SystemStructureInmemory registry;
  const auto volume = run(registry.add_new_store_and_keyspace("s", "a", false, configuration_, path_)).value();
  // Without this flag the file would show current volume 0 for "a", and the searches below for its
  // real volume number would find nothing.
  registry.add_snapshot_keyspace("s", "a");
  // Set directly on the live record. The save at rate 0 writes 0 in its place without touching the
  // record, so the later save at rate 60 can still write 77.
  traits::keyspace_record::find_record(registry.root_inmemory_current, "s", "a").record->usage_counter = 77;

  ASSERT_TRUE(run(registry.add_new_store("t", configuration_, path_)));
  EXPECT_NE(read_bytes(path_).find(fmt::format(R"("a":[{},0,)", volume)), std::string::npos);
  set_snapshot_rate(60);
  ASSERT_TRUE(run(registry.add_new_store("u", configuration_, path_)));
  EXPECT_NE(read_bytes(path_).find(fmt::format(R"("a":[{},77,)", volume)), std::string::npos);
}

TEST_F(InmemoryStructureTest, FailedSaveKeepsTheChange) {
  SystemStructureInmemory registry;
  // A plain file stands where the directory should be, so the save can neither create the
  // directory nor open a file below it.
  write_bytes(dir_.file("settings"), "not a directory");
  EXPECT_EQ(run(registry.add_new_store("s", configuration_, path_)).error(), CustomError(ErrorKind::ErrorSavingFiles));
  // The caller gets an error although the store is registered in memory. It will reach the file
  // with the next save that succeeds.
  EXPECT_TRUE(registry.root_inmemory_current.contains("s"));
}

// An addition whose save fails stays made; a removal is put back whole, snapshot flag and schemas included,
// and a restore of a completed removal brings the same file back.
TEST_F(InmemoryStructureTest, RemovalsArePutBackWhenTheirSaveFails) {
  SystemStructureInmemory registry;
  ASSERT_TRUE(run(registry.add_new_store_and_keyspace("s", "a", false, configuration_, path_)));
  ASSERT_TRUE(run(registry.enforced_schemas.enforce_schema("s", "a", "p", nlohmann::json(1))));
  // Flagged as clean on purpose: a restore that merely added the flag again would leave it
  // changed, and the check for a clean state would notice.
  registry.put_snapshot_keyspace("s", "a", false);
  ASSERT_TRUE(run(registry.add_new_store("t", configuration_, path_)));
  const std::string saved = read_bytes(path_);
  const std::string unwritable = dir_.file("settings/structure_inmemory.qzel/inside");  // parent is a file

  // Can be called repeatedly, because completing a keyspace that is already clean returns false
  // and alters nothing.
  auto unchanged = [&] {
    EXPECT_NE(traits::keyspace_record::find_record(registry.root_inmemory_current, "s", "a").record, nullptr);
    EXPECT_TRUE(registry.is_snapshot_keyspace("s", "a"));
    EXPECT_FALSE(registry.mark_snapshot_complete("s", "a"));  // still clean
    EXPECT_TRUE(registry.enforced_schemas.table().try_read().value()->at("s").at("a").contains("p"));
  };
  EXPECT_EQ(run(registry.remove_keyspace("s", "a", configuration_, unwritable)).error(),
            CustomError(ErrorKind::ErrorSavingFiles));
  unchanged();
  EXPECT_EQ(run(registry.remove_store("s", configuration_, unwritable)).error(),
            CustomError(ErrorKind::ErrorSavingFiles));
  unchanged();

  // A successful removal hands back what it took out. Moving that into restore puts it back in the
  // registry and saves again, and store "t" stays in place throughout.
  auto store = run(registry.remove_store("s", configuration_, path_));
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(registry.restore(std::move(*store), configuration_, path_)));
  unchanged();
  // Comparing whole files also covers what the lambda does not look at, such as the volume numbers
  // and the order of entries.
  EXPECT_EQ(read_bytes(path_), saved);
  auto keyspace = run(registry.remove_keyspace("s", "a", configuration_, path_));
  ASSERT_TRUE(keyspace);
  EXPECT_FALSE(registry.is_snapshot_keyspace("s", "a"));
  ASSERT_TRUE(run(registry.restore(std::move(*keyspace), configuration_, path_)));
  unchanged();
  EXPECT_EQ(read_bytes(path_), saved);
}

// Saves run one at a time, each copying the registry when its turn comes: the last file written holds
// every store, whatever order the concurrent additions finish in.
TEST_F(InmemoryStructureTest, ConcurrentMutationsLeaveTheWholeRegistryInTheFile) {
  SystemStructureInmemory registry;
  constexpr int kStores = 24;
  std::vector<std::future<Result<void>>> pending;
  for (int i = 0; i < kStores; ++i) {
    pending.push_back(asio::co_spawn(runtime_->executor(),
                                     registry.add_new_store(fmt::format("s{}", i), configuration_, path_),
                                     asio::use_future));
  }
  // Each future is waited for before the registry is read or goes out of scope, since the
  // coroutines work on it until they finish.
  for (auto& added : pending) EXPECT_TRUE(added.get());
  auto loaded = run(SystemStructureInmemory::read_from_file(path_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->structure.size(), static_cast<std::size_t>(kStores));
}

// ---- Snapshot set ----

TEST_F(InmemoryStructureTest, SnapshotSetTransitions) {
  SystemStructureInmemory registry;
  EXPECT_FALSE(registry.is_snapshot_keyspace("s", "a"));
  // Marking only moves an existing entry between changed and clean. It must not add one, or a
  // write to any keyspace would put it in the snapshot set.
  registry.mark_snapshot_changed("s", "a");  // no store: nothing
  EXPECT_FALSE(registry.mark_snapshot_complete("s", "a"));
  EXPECT_FALSE(registry.remove_snapshot_keyspace("s", "a"));

  EXPECT_TRUE(registry.add_snapshot_keyspace("s", "a"));
  EXPECT_TRUE(registry.add_snapshot_keyspace("s", "b"));
  registry.mark_snapshot_changed("s", "c");  // not snapshotted: nothing
  EXPECT_FALSE(registry.is_snapshot_keyspace("s", "c"));

  // True straight after adding, because a keyspace enters the set as changed and so is due for its
  // first snapshot.
  EXPECT_TRUE(registry.mark_snapshot_complete("s", "a"));
  EXPECT_FALSE(registry.mark_snapshot_complete("s", "a"));  // already clean
  EXPECT_TRUE(registry.is_snapshot_keyspace("s", "a"));
  registry.mark_snapshot_changed("s", "a");
  registry.mark_snapshot_changed("s", "a");  // already changed: stays changed
  EXPECT_TRUE(registry.mark_snapshot_complete("s", "a"));

  EXPECT_TRUE(registry.remove_snapshot_keyspace("s", "a"));
  EXPECT_TRUE(registry.snapshot.contains("s"));  // "b" is still there
  EXPECT_TRUE(registry.remove_snapshot_keyspace("s", "b"));
  EXPECT_FALSE(registry.snapshot.contains("s"));  // the last element takes the store's set with it
}

// Marking a keyspace changed or clean is one step: a save that runs meanwhile always sees the keyspace in
// the snapshot set and so keeps its volumes, which a restart would otherwise throw away.
TEST_F(InmemoryStructureTest, ConcurrentMarkingNeverDropsAKeyspaceFromASave) {
  InmemoryDocument document;
  constexpr int kKeyspaces = 8;
  for (int i = 0; i < kKeyspaces; ++i) {
    const std::string name = fmt::format("k{}", i);
    // Volume 7 is the marker: a save that found the keyspace outside the snapshot set would write
    // current volume 0 instead.
    document.root_inmemory["s"][name] = {7, 10, {{0, 0}, {7, 0}}, false};
    document.snapshot["s"].push_back({name, false});
  }
  auto registry = SystemStructureInmemory::build(std::move(document)).registry;

  std::atomic<bool> stop{false};
  std::vector<std::thread> markers;
  for (int t = 0; t < 2; ++t) {
    // The thread number is captured by value because the loop variable changes and ends while the
    // threads still run.
    markers.emplace_back([&, t] {
      for (int round = 0; round < 200000 && !stop; ++round) {
        const std::string name = fmt::format("k{}", round % kKeyspaces);
        // The keyspace count is even, so a name's parity follows the round's. Thread 0 marks k0,
        // k2, k4 and k6 changed and the odd ones clean, and thread 1 does the reverse, so both
        // threads contend for each keyspace with opposite marks.
        if ((round + t) % 2 == 0) {
          registry->mark_snapshot_changed("s", name);
        } else {
          registry->mark_snapshot_complete("s", name);
        }
      }
    });
  }
  for (int save = 0; save < 40; ++save) {
    ASSERT_TRUE(run(registry->save_to_file(path_, true)));
    const auto saved = json::parse(read_bytes(path_).substr(64)).value();
    // Exactly eight entries: a mark done as a removal followed by an insertion could show seven,
    // and the reverse order could show nine.
    ASSERT_EQ(saved["snapshot"]["s"].size(), static_cast<std::size_t>(kKeyspaces)) << saved.dump();
    for (const auto& [name, record] : saved["root_inmemory"]["s"].items()) {
      ASSERT_EQ(record[0], 7) << name;  // saved as snapshotted: current volume kept
    }
  }
  stop = true;
  // The threads use the registry and the stop flag by reference, so they must end before either is
  // destroyed.
  for (auto& marker : markers) marker.join();
}

}  // namespace
}  // namespace kestrova::system_structure::inmemory_structure
