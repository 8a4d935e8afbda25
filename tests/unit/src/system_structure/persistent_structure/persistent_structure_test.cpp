/*
 * Drives a persistent registry of stores and keyspaces through building, loading, saving, adding,
 * removing and restoring, and checks that its volume records, cache parameters and enforced
 * schemas stay in step. The fixture supplies a fresh registry, a runtime for the coroutines and a
 * path in a temporary directory. Successful changes are checked in memory or against the exact
 * bytes saved; for several refusals the test makes sure that no file is there beforehand and then
 * that none has appeared.
 */
#include "src/system_structure/persistent_structure/structure.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/src/system_structure/support/registry_support.hpp"

namespace kestrova::system_structure::persistent_structure {
namespace {

using structure_file::PersistentDocument;
using testing::make_runtime;
using testing::read_bytes;
using testing::TempDir;
using traits::volume_naming::VolumeUsage;

// The leading :: is needed because plain testing means kestrova::system_structure::testing in this
// namespace, not GoogleTest.
class PersistentStructureTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    // A refusal comes back as the task's own value for the test to inspect; a task that ends with
    // no value aborts the whole test program.
    return testing::run(*runtime_, std::move(task));
  }

  std::shared_ptr<traits::keyspace_record::KeyspaceRecord> record(const std::string& store, const std::string& keyspace) {
    return traits::keyspace_record::find_record(registry_.root_persistent_current, store, keyspace).record;
  }
  // Returns a copy, so the read guard is gone by the end of the statement and can't block a later
  // write. The copy doesn't follow changes, hence the fresh call after each step.
  CacheCompressionMap parameters() { return *registry_.cache_compression.try_read().value(); }
  schema_table::SchemaMap schemas() { return *registry_.enforced_schemas.table().try_read().value(); }

  std::unique_ptr<runtime::Runtime> runtime_ = make_runtime();
  TempDir dir_;
  // Built from dir_, which must stay declared above it. The settings directory doesn't exist at
  // first, so the first save has to create it.
  const std::string path_ = dir_.file("settings/structure_persistent.qzel");
  SystemStructurePersisted registry_;
};

TEST_F(PersistentStructureTest, FirstStartSavesTheEmptyStructure) {
  auto loaded = run(SystemStructurePersisted::load_or_create(path_));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->structure.empty());
  EXPECT_TRUE(loaded->parameters.empty());
  // The digest runs straight into the JSON with no separator. It covers the text byte for byte, so
  // a change of key order or spacing means updating both literals.
  EXPECT_EQ(read_bytes(path_),
            "c27f36b4957bc24aabae6125908cb633418e39c7764c750050cff39bca2284a9"
            R"({"system_root_persistent_params":{},"system_root_persistent_schemas":{},)"
            R"("system_root_persistent_structure":{}})");
}

TEST_F(PersistentStructureTest, PopulatedRegistryRoundTripsByteForByte) {
  PersistentDocument document;
  document.system_root_persistent_params["s"]["a"] = {8388608, true};
  // Indexing alone inserts an empty entry: here a keyspace without schemas, and on the next line a
  // store without keyspaces. Both must survive the round trip as {}.
  document.system_root_persistent_schemas["s"]["a"];
  document.system_root_persistent_schemas["t"];
  // Current volume 12, usage counter 64, then the usage of volumes 0 and 12. In the file the
  // volume numbers become string keys: [12,64,{"0":1,"12":0},false].
  document.system_root_persistent_structure["s"]["a"] = {12, 64, {{0, 1}, {12, 0}}, false};
  document.system_root_persistent_structure["t"];
  auto registry = SystemStructurePersisted::build(document).registry;
  const std::string expected =
      "a6ff9d7af6c49c05add701bf18e3e40ea9044e598764922e5b7642c4eba33614"
      R"({"system_root_persistent_params":{"s":{"a":[8388608,true]}},)"
      R"("system_root_persistent_schemas":{"s":{"a":{}},"t":{}},)"
      R"("system_root_persistent_structure":{"s":{"a":[12,64,{"0":1,"12":0},false]},"t":{}}})";
  ASSERT_TRUE(run(registry->save_to_file(path_)));
  EXPECT_EQ(read_bytes(path_), expected);

  auto loaded = run(SystemStructurePersisted::read_from_file(path_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->structure, document.system_root_persistent_structure);
  EXPECT_EQ(loaded->parameters, document.system_root_persistent_params);
  // The schemas aren't compared above; saving the loaded registry again covers them, since
  // anything lost on reading would change these bytes.
  ASSERT_TRUE(run(loaded->registry->save_to_file(path_)));
  EXPECT_EQ(read_bytes(path_), expected);
}

TEST_F(PersistentStructureTest, ReaderTakesNoFreshVolume) {
  PersistentDocument document;
  // Volume 0 with no usage listed must be taken as saved: building a registry neither picks
  // another current volume nor adds usage entries.
  document.system_root_persistent_structure["s"]["a"] = {0, 5, {}, true};
  auto registry = SystemStructurePersisted::build(document).registry;
  auto a = traits::keyspace_record::find_record(registry->root_persistent_current, "s", "a").record;
  EXPECT_EQ(a->current_volume.load(), 0u);
  EXPECT_EQ(a->usage_counter.load(), 5u);
  EXPECT_TRUE(a->volume_usage.try_read().value()->empty());
  ASSERT_NE(a->volume_key_counters, nullptr);
  EXPECT_TRUE(a->volume_key_counters->try_read().value()->empty());
}

TEST_F(PersistentStructureTest, StoreLifecycle) {
  ASSERT_TRUE(run(registry_.add_new_store("s", path_)));
  EXPECT_TRUE(registry_.root_persistent_current.contains("s"));
  EXPECT_TRUE(parameters().contains("s"));
  EXPECT_TRUE(schemas().contains("s"));
  EXPECT_EQ(run(registry_.add_new_store("s", path_)).error(), CustomError(ErrorKind::StoreAlreadyExists));
  ASSERT_TRUE(run(registry_.remove_store("s", path_)));
  EXPECT_FALSE(registry_.root_persistent_current.contains("s"));
  EXPECT_FALSE(parameters().contains("s"));
  EXPECT_FALSE(schemas().contains("s"));
  EXPECT_EQ(run(registry_.remove_store("s", path_)).error(), CustomError::store_not_found("s"));
}

TEST_F(PersistentStructureTest, StoreKnownOnlyToTheCacheSettingsCanBeNeitherAddedNorRemoved) {
  // Makes the three maps disagree: the store has parameters but no record and no schemas. That one
  // entry is enough to refuse an add, but not enough for a removal. The write guard is a
  // temporary, released before the calls below.
  registry_.cache_compression.try_write().value()->try_emplace("c");
  EXPECT_EQ(run(registry_.add_new_store("c", path_)).error(), CustomError(ErrorKind::StoreAlreadyExists));
  EXPECT_EQ(run(registry_.remove_store("c", path_)).error(), CustomError::store_not_found("c"));
  EXPECT_FALSE(std::filesystem::exists(path_));  // refusals save nothing
}

TEST_F(PersistentStructureTest, KeyspaceLifecycle) {
  // Neither the store nor the keyspace exists yet; one call makes both and yields the number of
  // the volume that became current.
  const auto volume = run(registry_.add_new_store_and_keyspace("s", "a", true, 1024, false, path_));
  ASSERT_TRUE(volume);
  auto a = record("s", "a");
  EXPECT_EQ(a->current_volume.load(), *volume);
  // Volume 0 is tracked from the start beside the current volume, both with no bytes counted.
  EXPECT_EQ(*a->volume_usage.try_read().value(), (VolumeUsage{{0, 0}, {*volume, 0}}));
  EXPECT_NE(a->volume_key_counters, nullptr);
  EXPECT_EQ(parameters().at("s").at("a"), (CacheCompression{1024, false}));
  EXPECT_TRUE(schemas().at("s").contains("a"));

  // An existing keyspace: nothing changes and nothing is saved.
  std::filesystem::remove(path_);
  // The settings differ from the first call so that an overwrite would show, as {1, true} in place
  // of {1024, false}.
  EXPECT_EQ(run(registry_.add_new_store_and_keyspace("s", "a", false, 1, true, path_)).error(),
            CustomError(ErrorKind::KeyspaceAlreadyExists));
  EXPECT_EQ(record("s", "a"), a);
  EXPECT_EQ(parameters().at("s").at("a"), (CacheCompression{1024, false}));
  EXPECT_FALSE(std::filesystem::exists(path_));

  // Without both cache settings none are recorded.
  ASSERT_TRUE(run(registry_.add_new_store_and_keyspace("s", "b", false, 1024, std::nullopt, path_)));
  EXPECT_FALSE(parameters().at("s").contains("b"));
  // A keyspace without recorded cache settings counts as not found here, although it was added
  // just before.
  EXPECT_EQ(run(registry_.remove_keyspace("s", "b", path_)).error(), CustomError::keyspace_not_found("b"));

  ASSERT_TRUE(run(registry_.remove_keyspace("s", "a", path_)));
  EXPECT_EQ(record("s", "a"), nullptr);
  EXPECT_TRUE(registry_.root_persistent_current.contains("s"));
  EXPECT_FALSE(parameters().at("s").contains("a"));
  EXPECT_FALSE(schemas().at("s").contains("a"));
}

TEST_F(PersistentStructureTest, KeyspaceRemovalIsWholeOrNothing) {
  ASSERT_TRUE(run(registry_.add_new_store_and_keyspace("s", "a", false, 1, true, path_)));
  // Takes the keyspace out of the schemas alone. Removal must find this gap before it erases
  // anything, or the parameters and the record would already be gone when it refuses.
  registry_.enforced_schemas.table().try_write().value()->at("s").erase("a");
  std::filesystem::remove(path_);
  EXPECT_EQ(run(registry_.remove_keyspace("s", "a", path_)).error(), CustomError::keyspace_not_found("a"));
  EXPECT_TRUE(parameters().at("s").contains("a"));
  EXPECT_NE(record("s", "a"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// A removal whose save fails puts everything back; a later restore of a completed removal does the same
// and saves it.
TEST_F(PersistentStructureTest, RemovalsArePutBackWhenTheirSaveFails) {
  ASSERT_TRUE(run(registry_.add_new_store_and_keyspace("s", "a", false, 1, true, path_)));
  // Gives the keyspace some schema content, so a restore that brought back just an empty entry
  // would fail. This call takes no path, hence the explicit save before the reference bytes are
  // read.
  ASSERT_TRUE(run(registry_.enforced_schemas.enforce_schema("s", "a", "p", nlohmann::json(1))));
  ASSERT_TRUE(run(registry_.save_to_file(path_)));
  const std::string saved = read_bytes(path_);
  const auto a = record("s", "a");
  // Fails because the save above left a regular file at path_; without it the parent could be
  // created as a directory and the save would succeed.
  const std::string unwritable = dir_.file("settings/structure_persistent.qzel/inside");  // parent is a file

  EXPECT_EQ(run(registry_.remove_keyspace("s", "a", unwritable)).error(), CustomError(ErrorKind::ErrorSavingFiles));
  EXPECT_EQ(record("s", "a"), a);
  EXPECT_EQ(parameters().at("s").at("a"), (CacheCompression{1, true}));
  EXPECT_TRUE(schemas().at("s").at("a").contains("p"));
  EXPECT_EQ(run(registry_.remove_store("s", unwritable)).error(), CustomError(ErrorKind::ErrorSavingFiles));
  EXPECT_EQ(record("s", "a"), a);
  EXPECT_TRUE(parameters().contains("s"));

  auto removed = run(registry_.remove_store("s", path_));
  ASSERT_TRUE(removed);
  EXPECT_FALSE(registry_.root_persistent_current.contains("s"));
  // The removal's result carries what was taken out and is moved into restore. The same record
  // object must come back, not an equal copy, and the file must match the one from before the
  // removal.
  ASSERT_TRUE(run(registry_.restore(std::move(*removed), path_)));
  EXPECT_EQ(record("s", "a"), a);
  EXPECT_TRUE(schemas().at("s").at("a").contains("p"));
  EXPECT_EQ(read_bytes(path_), saved);

  auto keyspace = run(registry_.remove_keyspace("s", "a", path_));
  ASSERT_TRUE(keyspace);
  ASSERT_TRUE(run(registry_.restore(std::move(*keyspace), path_)));
  EXPECT_EQ(read_bytes(path_), saved);
}

}  // namespace
}  // namespace kestrova::system_structure::persistent_structure
