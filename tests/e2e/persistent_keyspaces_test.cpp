// Persistent keyspaces over the real server: their databases on disk, removal, and what start-up does with
// the data directory and the index databases (tidy-up, migration, global-keys rebuild, legacy trees).
// Records are placed in the databases directly while the server is stopped.
#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/root_item/structure.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "vask/batch.hpp"
#include "src/system_structure/structure_file/file.hpp"
#include "src/system_structure/structure_file/format.hpp"
#include "tests/e2e/support/polling.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;
namespace layout = root_persistent::layout;
namespace sf = system_structure::structure_file;

// The cache and compression settings have to be given: a keyspace recorded without them stops the
// next start-up, as a test below shows.
std::vector<std::string> create_persistent(const std::string& store, const std::string& keyspace) {
  return {"create-keyspace", "store", store, "keyspace", keyspace, "persistent", "y",
          "distributed", "n", "cache", "8", "compression", "n"};
}

// Replaces exactly the 18 characters of "persistent":false. If store_line wrote the field
// differently, find would return npos and replace would throw, so a request cannot go to the
// in-memory keyspace unnoticed.
std::string persistent_line(const std::string& command, const std::string& keyspace = "k") {
  std::string line = store_line(kRoot[0], kRoot[1], command, keyspace);
  line.replace(line.find(R"("persistent":false)"), 18, R"("persistent":true)");
  return line;
}

// Gives each test its own server with a superowner. The request helpers open a connection per
// call, so they work unchanged after a restart, while the database helpers work on the files and
// need the server stopped.
class PersistentKeyspaces : public ::testing::Test {
 protected:
  void SetUp() override {
    set_superowner(server_, kRoot);
    start_ready(server_);
  }

  std::string raw(const std::vector<std::string>& tokens) {
    LineClient client(server_.port());
    return round_trip(client, raw_line(tokens, kRoot));
  }
  std::string data_request(const std::string& line) {
    LineClient client(server_.port());
    return round_trip(client, line);
  }
  void stop() { ASSERT_TRUE(stops_cleanly(server_)); }
  void restart() {
    // A fatal failure inside stop() returns from stop() alone; the wrapper also ends this method,
    // so no second server is started over one that did not stop.
    ASSERT_NO_FATAL_FAILURE(stop());
    start_ready(server_);
  }

  fs::path data_dir() const { return server_.base_dir() / ".kestrova" / "data"; }
  nlohmann::json structure() const {
    // The JSON document begins after the first 64 bytes of the structure file.
    return nlohmann::json::parse(read_file(server_.persistent_structure_file()).substr(64));
  }

  // The keyspace's current volume, as the structure file records it.
  std::uint32_t current_volume(const std::string& store, const std::string& keyspace) const {
    // The volume is the first element of the keyspace's record. For a keyspace that is not
    // recorded, the conversion throws instead of giving 0.
    return structure()["system_root_persistent_structure"][store][keyspace][0].get<std::uint32_t>();
  }

  // Opens a database of a keyspace while the server is stopped.
  static vask::Db open_db(const fs::path& directory) {
    // The callers let the returned handle go out of scope before they start the server, which
    // opens the same directory itself.
    auto db = root_persistent::open_new_vask_db(directory, 8 * 1024 * 1024, false);
    EXPECT_TRUE(db) << db.error().display();
    return std::move(*db);
  }

  // Writes records with the given values into the volume's tree, keys (volume << 32) + 1, + 2, ...
  void put_records(const std::string& store, const std::string& keyspace, std::uint32_t volume,
                   const std::vector<std::string>& values) {
    vask::Db db = open_db(data_dir() / store / keyspace);
    auto tree = db.open_tree(layout::volume_tree_name(volume));
    ASSERT_TRUE(tree);
    vask::Batch batch;
    for (std::size_t i = 0; i < values.size(); ++i) {
      root_item::RootItem item;
      item.value = values[i];
      // The volume is widened to Key before the shift, since shifting a 32-bit value by 32 is
      // undefined. For volume 1 the first record gets key 4294967296 + 1 = 4294967297.
      batch.insert(layout::key_bytes((Key{volume} << 32) | (i + 1)), vask::IVec(item.convert_to_bytes().value()));
    }
    ASSERT_TRUE(tree->apply_batch(std::move(batch)));
    // Flushed before the handle goes away, so that the next start finds the records on disk.
    ASSERT_TRUE(tree->flush());
  }

  nlohmann::json listing() {
    auto reply = nlohmann::json::parse(raw({"get-structure-available"}));
    return reply["payload"]["structure"];
  }

  ServerProcess server_;
};

TEST_F(PersistentKeyspaces, DatabasesLiveInTheirDirectoriesAndGoWithTheirKeyspace) {
  ASSERT_EQ(raw({"create-store", "store", "s"}), success("Store created"));
  ASSERT_EQ(raw(create_persistent("s", "k")), success("Keyspace created"));
  ASSERT_EQ(raw(create_persistent("s", "other")), success("Keyspace created"));
  // A keyspace owns two databases side by side, its records and its indexes, and both have to be
  // there once the creation is answered.
  for (const char* directory : {"s/k", "s/k__index__"}) {
    EXPECT_TRUE(fs::exists(data_dir() / directory / "db")) << directory;
    EXPECT_TRUE(fs::exists(data_dir() / directory / "conf")) << directory;
  }
  EXPECT_EQ(data_request(persistent_line("get_len")), success_json(R"({"len":0,"volumes":1})"));
  // An unknown keyspace is an error, not an empty one of length 0.
  EXPECT_EQ(data_request(persistent_line("get_len", "missing")), failure("Keyspace missing not found"));

  EXPECT_EQ(raw({"remove-keyspace", "store", "s", "keyspace", "k", "persistent", "y"}), success("Keyspace removed"));
  // Checked without waiting: both directories are gone by the time the removal is answered.
  EXPECT_FALSE(fs::exists(data_dir() / "s" / "k"));
  EXPECT_FALSE(fs::exists(data_dir() / "s" / "k__index__"));
  EXPECT_EQ(data_request(persistent_line("get_len")), failure("Keyspace k not found"));
  // The same name opens fresh, empty databases.
  ASSERT_EQ(raw(create_persistent("s", "k")), success("Keyspace created"));
  EXPECT_EQ(data_request(persistent_line("get_len")), success_json(R"({"len":0,"volumes":1})"));

  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(data_request(persistent_line("get_len", "other")), success_json(R"({"len":0,"volumes":1})"));
  // Volume 0 and the current volume, each with its global keys counted at the start.
  const std::string volume = std::to_string(current_volume("s", "k"));
  // The current volume is read from the structure file rather than assumed, because the keyspace
  // was removed and created again. With volume 1 the expected object is {"0":0,"1":0}.
  EXPECT_EQ(listing()["s"]["persistent"]["k"]["index_counts"], nlohmann::json::parse("{\"0\":0,\"" + volume + "\":0}"));

  // The store still holds two keyspaces; removing it takes their directories along.
  EXPECT_EQ(raw({"remove-store", "store", "s"}), success("Store removed"));
  EXPECT_FALSE(fs::exists(data_dir() / "s"));
  // Another start must not bring the store back from anything left on disk.
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(data_request(persistent_line("get_len")), failure("Store s not found"));
}

TEST_F(PersistentKeyspaces, LongKeyspaceNamesAreRefusedBeforeAnythingIsRecorded) {
  ASSERT_EQ(raw({"create-store", "store", "s"}), success("Store created"));
  const std::string before = read_file(server_.persistent_structure_file());
  // The index directory adds the 9 characters of "__index__" to the name, and 246 + 9 = 255 is the
  // usual longest file name. A name of 255 would fit by itself, but its index directory would not.
  EXPECT_EQ(raw(create_persistent("s", std::string(255, 'k'))),
            failure("Invalid keyspace identifier: 255 bytes exceeds the 246 byte limit"));
  // The file is unchanged byte for byte, so the refusal came before the keyspace was recorded.
  EXPECT_EQ(read_file(server_.persistent_structure_file()), before);
  // The limit itself is still accepted.
  ASSERT_EQ(raw(create_persistent("s", std::string(246, 'k'))), success("Keyspace created"));
}

TEST_F(PersistentKeyspaces, StartUpTidiesTheDataDirectoryToTheStructure) {
  ASSERT_EQ(raw({"create-store", "store", "s"}), success("Store created"));
  ASSERT_EQ(raw(create_persistent("s", "k")), success("Keyspace created"));
  ASSERT_NO_FATAL_FAILURE(stop());
  // Kept are the recorded keyspace with its index and three reserved names at the top level, two
  // of them with a subdirectory that no keyspace accounts for.
  const std::vector<std::string> kept = {"s/k", "s/k__index__", "__index_wal__", "__embed_wal__/x",
                                         "__keyword_indexes__/y"};
  // Removed are a store that is not recorded, with its contents, and directories inside the
  // recorded store that belong to none of its keyspaces, among them an index suffix without a
  // keyspace name.
  const std::vector<std::string> removed = {"stray/deep", "s/gone", "s/gone__index__", "s/__index__",
                                            "s/.removing-1"};
  for (const auto& path : removed) fs::create_directories(data_dir() / path);
  for (const auto& path : kept) fs::create_directories(data_dir() / path);
  // Plain files are left alone both at the top level and inside a store; the tidy-up removes
  // directories and links.
  std::ofstream(data_dir() / "file") << "kept";
  std::ofstream(data_dir() / "s" / "file") << "kept";
  fs::create_directory_symlink(data_dir() / "__embed_wal__", data_dir() / "link");

  start_ready(server_);
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(data_dir() / path)) << path;
  for (const auto& path : removed) EXPECT_FALSE(fs::exists(data_dir() / path)) << path;
  EXPECT_FALSE(fs::exists(data_dir() / "stray"));
  // Asks about the link itself: exists() would follow it and report on its target.
  EXPECT_FALSE(fs::is_symlink(data_dir() / "link"));
  EXPECT_TRUE(fs::exists(data_dir() / "__embed_wal__" / "x"));  // the link's target stays
  EXPECT_EQ(read_file(data_dir() / "file"), "kept");
  EXPECT_EQ(read_file(data_dir() / "s" / "file"), "kept");
  // The keyspace still opens after the directories around it were removed.
  EXPECT_EQ(data_request(persistent_line("get_len")), success_json(R"({"len":0,"volumes":1})"));
}

TEST_F(PersistentKeyspaces, AStructureThatCannotOpenItsKeyspacesStopsStartUp) {
  ASSERT_NO_FATAL_FAILURE(stop());
  // A keyspace recorded without its cache and compression settings.
  sf::PersistentDocument document;
  document.system_root_persistent_structure["s"]["k"] = {1, 0, {{0, 0}, {1, 0}}, false};
  // Replaces the structure file while the server is stopped, so that the next start has to work
  // from this document.
  ASSERT_TRUE(sf::save_structure_text(server_.persistent_structure_file().string(),
                                      sf::write_persistent_document(document).value()));
  // Plain start() is used because this server is expected to end instead of becoming ready.
  server_.start();
  auto end = server_.wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(1));
  EXPECT_NE(server_.log_text().find("ERROR kestrova_bin::system_structure: No parameters found for store: s\n"),
            std::string::npos)
      << server_.log_text();
  // This error goes to the log alone, unlike the refusal over a missing structure file, which is
  // also written to standard error.
  EXPECT_EQ(server_.stderr_text().find("No parameters"), std::string::npos);
}

TEST_F(PersistentKeyspaces, AMissingStructureFileNeverCostsData) {
  ASSERT_EQ(raw({"create-store", "store", "s"}), success("Store created"));
  ASSERT_EQ(raw(create_persistent("s", "k")), success("Keyspace created"));
  ASSERT_NO_FATAL_FAILURE(stop());
  // Without the file no store is recorded, so a start that went on with an empty structure would
  // tidy "s" away as a stray directory.
  fs::remove(server_.persistent_structure_file());
  const auto files_under = [&] {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
      // Pairs the path with the contents, so a file that is changed, added, removed or renamed
      // makes the two lists differ.
      if (entry.is_regular_file()) files.push_back(entry.path().string() + ":" + read_file(entry.path()));
    }
    // Directory iteration has no specified order, so the lists are sorted before they are
    // compared.
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto before = files_under();

  server_.start();
  auto end = server_.wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(1));
  const std::string refusal = "Persistent structure file \"" + server_.persistent_structure_file().string() +
                              "\" is missing while the persistent data directory \"" + data_dir().string() +
                              "/\" holds \"s\"; start-up stops so that nothing there is removed";
  EXPECT_EQ(server_.stderr_text(), refusal + "\n");
  EXPECT_NE(server_.log_text().find(refusal), std::string::npos);
  // The refused start must not leave a new structure file either: an empty one would let the
  // following start go ahead and remove the data.
  EXPECT_FALSE(fs::exists(server_.persistent_structure_file()));
  EXPECT_EQ(files_under(), before);
}

TEST_F(PersistentKeyspaces, StartUpMigratesRebuildsAndDropsOnce) {
  ASSERT_EQ(raw({"create-store", "store", "s"}), success("Store created"));
  ASSERT_EQ(raw(create_persistent("s", "k")), success("Keyspace created"));
  const std::uint32_t volume = current_volume("s", "k");
  ASSERT_NO_FATAL_FAILURE(stop());

  std::vector<std::string> values(25000, R"({"n":1})");
  // Two values that are not JSON objects. They have no fields to index but still count as records,
  // so the totals below stay at 25000.
  values[7] = "not json";
  values[8] = "[1,2]";
  ASSERT_NO_FATAL_FAILURE(put_records("s", "k", volume, values));
  {
    // As an older build left it: a tree of the per-field layout, and no format marker.
    vask::Db index = open_db(data_dir() / "s" / "k__index__");
    // Opening a tree that does not exist creates it, which plants the legacy name for start-up to
    // find.
    ASSERT_TRUE(index.open_tree("age__kv__"));
    auto metadata = index.open_tree(layout::kIndexMetadataTree);
    ASSERT_TRUE(metadata);
    const std::string marker = "kv_format_version";
    // With the format marker gone, the next start takes the index for an old one and migrates it.
    ASSERT_TRUE(metadata->remove({reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()}));
    ASSERT_TRUE(metadata->flush());
  }

  start_ready(server_);
  const std::string missing = "Missing index found: s k v" + std::to_string(volume) + ". Restoring...";
  // The missing-index line goes to standard error as well as to the log; the other two messages
  // are looked for in the log alone.
  EXPECT_NE(server_.stderr_text().find(missing + "\n"), std::string::npos) << server_.stderr_text();
  const std::string log = server_.log_text();
  for (const std::string& line : {missing, std::string("migrated persistent KV index for s/k"),
                                  std::string("Dropping legacy index tree: s/k/age__kv__")}) {
    EXPECT_NE(log.find(" INFO kestrova_bin::"), std::string::npos);
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // The length is right straight away, even if the global keys are still being restored, so it
  // does not depend on them.
  EXPECT_EQ(data_request(persistent_line("get_len")), success_json(R"({"len":25000,"volumes":1})"));
  // The global keys are restored in the background, after the server listens.
  EXPECT_TRUE(eventually(
      [&] { return listing()["s"]["persistent"]["k"]["index_counts"][std::to_string(volume)] == 25000; }));
  EXPECT_TRUE(server_.wait_for_log("global keys of s/k v" + std::to_string(volume) + " restored: 25000 records"));

  // Nothing is migrated, rebuilt or dropped again.
  const std::size_t before = server_.log_text().size();
  ASSERT_NO_FATAL_FAILURE(restart());
  const std::string again = server_.log_text().substr(before);
  EXPECT_EQ(again.find("migrated persistent KV index"), std::string::npos);
  EXPECT_EQ(again.find("Missing index found"), std::string::npos);
  EXPECT_EQ(again.find("Dropping legacy index tree"), std::string::npos);
  // Read once, without polling: the restored count was kept on disk and is there as soon as the
  // server is ready.
  EXPECT_EQ(listing()["s"]["persistent"]["k"]["index_counts"][std::to_string(volume)], 25000);
}

// A keyspace filled through the server starts again with its indexes as they stood: nothing is migrated
// or rebuilt from its records, and its records are found and counted as before.
TEST_F(PersistentKeyspaces, AFilledKeyspaceRestartsWithoutRebuilding) {
  ASSERT_EQ(raw({"create-store", "store", "s"}), success("Store created"));
  ASSERT_EQ(raw(create_persistent("s", "k")), success("Keyspace created"));
  auto bulk = nlohmann::json::parse(persistent_line("insert_bulk"));
  bulk["bulk_values"] = std::vector<std::string>(3000, R"({"n":1})");
  // dump() leaves out the line feed that persistent_line carried, so it is added again to end the
  // request.
  const std::string inserted = data_request(bulk.dump() + "\n");
  // rfind from position 0 tests the beginning of the reply; the failure message is cut short
  // because a reply for 3000 values can be long.
  ASSERT_EQ(inserted.rfind(R"({"status":true)", 0), 0u) << inserted.substr(0, 300);
  auto lookup = nlohmann::json::parse(persistent_line("lookup_keys"));
  lookup["search_criteria"] = R"({"n":1})";
  const std::string volume = std::to_string(current_volume("s", "k"));
  // The keys found and the keys counted, once both are 3000 or after five seconds: the indexer applies
  // queued work (after a restart: the work its log replays) in the background.
  const auto indexed = [&] {
    std::pair<std::string, nlohmann::json> seen;
    // 100 rounds with a pause of 50 ms make the five seconds. When they run out, the last pair
    // seen is returned and the assertions after the call report it.
    for (int i = 0; i < 100; ++i) {
      seen = {data_request(lookup.dump() + "\n"), listing()["s"]["persistent"]["k"]["index_counts"][volume]};
      // Both figures have to be complete, since the lookup and the count may catch up at different
      // times.
      if (nlohmann::json::parse(seen.first)["payload"].size() == 3000 && seen.second == 3000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
  };
  const auto [found, counted] = indexed();
  ASSERT_EQ(nlohmann::json::parse(found)["payload"].size(), 3000u) << found.substr(0, 200);
  ASSERT_EQ(counted, 3000);

  // Limits the search below to what the restart logs.
  const std::size_t before = server_.log_text().size();
  ASSERT_NO_FATAL_FAILURE(restart());
  const std::string log = server_.log_text().substr(before);
  EXPECT_EQ(log.find("migrated persistent KV index"), std::string::npos);
  EXPECT_EQ(log.find("Missing index found"), std::string::npos);
  // The lookup replies are compared as text, so the restarted server has to return the same keys
  // in the same order, not merely 3000 of them.
  EXPECT_EQ(indexed(), std::make_pair(found, counted));
}

}  // namespace
}  // namespace kestrova::e2e
