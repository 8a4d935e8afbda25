// Snapshots over the real server: records of a snapshot keyspace survive SIGTERM and a restart with their
// index entries and expiries, a change reaches the files at the next pass, a removed keyspace stays
// removed, and keyspaces recorded before governance get "superowner" as their owner at start-up.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/root_inmemory/implementations/snapshot_files.hpp"
#include "src/root_item/structure.hpp"
#include "src/system_structure/structure_file/file.hpp"
#include "src/system_structure/structure_file/format.hpp"
#include "tests/e2e/support/polling.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;
namespace sf = system_structure::structure_file;
namespace snap = root_inmemory::implementations::snapshot_impl;

fs::path snapshot_dir(const ServerProcess& server) { return server.base_dir() / ".kestrova" / "snapshot" / "data"; }

// Demands a normal exit with code 0, so a crash or a forced end during the stop fails here, with
// the server's output in the message.
void stop(ServerProcess& server) {
  const auto end = server.stop(SIGTERM);
  ASSERT_TRUE(end && end->exited_with(0)) << server.stderr_text() << server.log_text();
}

// Fields given here replace those of the same name that store_line set, and the others stay as
// they were.
std::string send(LineClient& client, const std::string& command, nlohmann::json fields) {
  nlohmann::json line = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], command));
  line.update(fields);
  return round_trip(client, line.dump() + "\n");
}

std::string value_of(LineClient& client, const std::string& key) { return send(client, "get_value", {{"key", key}}); }
std::string lookup(LineClient& client, const std::string& criteria) {
  return send(client, "lookup_keys", {{"search_criteria", criteria}});
}

// Encodes with the server's own item and record code, so a test can lay down files the server
// reads and knows each record's exact size. An expiry of nullopt means the record has none.
std::string archive_record(Key key, const std::string& value, std::optional<std::uint32_t> expiry) {
  root_item::RootItem item;
  item.value = value;
  item.expiration_time = expiry;
  std::string out;
  snap::append_record(out, key, *item.convert_to_bytes());
  return out;
}

// Expiries are absolute Unix seconds, so the tests add an offset to this: unix_now() + 3 is three
// seconds from now.
std::uint32_t unix_now() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    set_superowner(server_, kRoot);
    // Set before any start, because a process receives its environment when it is launched.
    server_.set_env("KESTROVA_SNAPSHOT_RATE", "1");
  }

  // Puts s/k in the snapshot set, marked changed, as enabling snapshots for it does.
  void enable_snapshots() {
    // Reads the document, changes it and writes it back, so the keyspace the server recorded is
    // kept. Call it between runs: the next start is what picks the change up.
    auto value = sf::read_structure_json(server_.inmemory_structure_file().string());
    ASSERT_TRUE(value.has_value());
    auto document = sf::read_inmemory_document(*value);
    ASSERT_TRUE(document.has_value());
    document->snapshot["s"] = {{"k", true}};
    ASSERT_TRUE(sf::save_structure_text(server_.inmemory_structure_file().string(),
                                        *sf::write_inmemory_document(*document)));
  }

  ServerProcess server_;
};

// The second start loads files made by hand, the third loads what the server wrote itself, and the
// fourth shows that the removal lasted.
TEST_F(Snapshots, RecordsSurviveARestartWithTheirIndexAndExpiry) {
  start_ready(server_);
  {
    LineClient client(server_.port());
    ASSERT_NO_FATAL_FAILURE(create_inmemory_keyspace(client, "s", "k"));
  }
  stop(server_);
  enable_snapshots();
  // Volume 0 holds the keys below 2^32: one record to keep, one that expires soon, one to delete.
  const std::string kept = archive_record(1, R"({"name":"ann","n":1})", std::nullopt);
  // An hour ahead, so the record outlives the test while still carrying an expiry through the
  // rewrite.
  const std::string far = archive_record(4, R"({"name":"cid"})", unix_now() + 3600);
  fs::create_directories(snapshot_dir(server_) / "s" / "k");
  {
    std::ofstream out(snapshot_dir(server_) / "s" / "k" / "0.dat", std::ios::binary);
    // Key 2 is never expected to be readable, so a start slower than its three seconds does no
    // harm.
    out << kept << archive_record(2, R"({"name":"bob"})", unix_now() + 3)
        << archive_record(3, R"({"name":"dan"})", std::nullopt) << far;
  }

  start_ready(server_);
  {
    LineClient client(server_.port());
    EXPECT_EQ(nlohmann::json::parse(value_of(client, "1"))["payload"], R"({"name":"ann","n":1})");
    // Polled because the index entries may come after the server is ready; the value itself is
    // expected at once. Keys come back as strings, hence the quoted 1.
    EXPECT_TRUE(eventually([&] { return lookup(client, R"({"name":"ann"})").find(R"(["1"])") != std::string::npos; }))
        << lookup(client, R"({"name":"ann"})");
    // The record has to vanish through its restored expiry alone, as nothing deletes it.
    EXPECT_TRUE(eventually([&] { return value_of(client, "2").find("not found") != std::string::npos; }))
        << "the expiry came back with the record: " << value_of(client, "2");
    EXPECT_EQ(nlohmann::json::parse(send(client, "delete_key", {{"key", "3"}}))["status"], true);
  }
  // The next pass rewrites volume 0 with records 1 and 4 only.
  const fs::path volume0 = snapshot_dir(server_) / "s" / "k" / "0.dat";
  // The size is enough to tell: records 1 and 4 keep their encoded length, so a leftover 2 or 3,
  // or a lost record, would change the sum.
  EXPECT_TRUE(eventually([&] { return fs::file_size(volume0) == kept.size() + far.size(); }));
  stop(server_);

  start_ready(server_);
  {
    LineClient client(server_.port());
    EXPECT_EQ(nlohmann::json::parse(value_of(client, "1"))["payload"], R"({"name":"ann","n":1})");
    EXPECT_EQ(nlohmann::json::parse(value_of(client, "4"))["payload"], R"({"name":"cid"})");
    // A deleted key that came back would mean the pass had left its record in the volume.
    EXPECT_NE(value_of(client, "3").find("not found"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return lookup(client, R"({"name":"cid"})").find(R"(["4"])") != std::string::npos; }));

    // A removed keyspace takes its snapshot files with it.
    EXPECT_EQ(round_trip(client, raw_line({"remove-keyspace", "store", "s", "keyspace", "k", "persistent", "n"},
                                          kRoot)),
              success("Keyspace removed"));
    // Not polled: the files must be gone by the time the removal has been answered.
    EXPECT_FALSE(fs::exists(snapshot_dir(server_) / "s" / "k"));
  }
  stop(server_);
  start_ready(server_);
  {
    LineClient client(server_.port());
    // The exact text matters, since a missing key would also say "not found"; here the keyspace
    // itself must be unknown.
    EXPECT_EQ(value_of(client, "1"), failure("Keyspace k not found"));
  }
  stop(server_);
}

TEST_F(Snapshots, LegacyKeyspacesGetAnOwnerUnlessGovernanceIsUnhealthy) {
  // This first run lets the server set up its own files before the structure file is replaced.
  start_ready(server_);
  stop(server_);
  // Starts from an empty document, so old/legacy is the only keyspace in the file, and nothing in
  // it names an owner.
  sf::InmemoryDocument inmemory;
  inmemory.root_inmemory["old"]["legacy"] = {7, 0, {{0, 0}, {7, 0}}, false};
  ASSERT_TRUE(sf::save_structure_text(server_.inmemory_structure_file().string(),
                                      *sf::write_inmemory_document(inmemory)));

  start_ready(server_);
  const fs::path governance = server_.settings_dir() / "governance.qzel";
  // Read without polling, so the registration must be saved by the time start_ready returns.
  EXPECT_NE(read_file(governance).find(R"("keyspace":"legacy")"), std::string::npos) << read_file(governance);
  EXPECT_NE(read_file(governance).find(R"("owner_principal_id":"superowner")"), std::string::npos);
  stop(server_);

  // A governance file that fails its digest: start-up logs why the registration was skipped and goes on.
  std::string bytes = read_file(governance);
  // Changes the first byte whatever it was: '0' becomes '1' and anything else becomes '0'. The
  // length stays the same, so only the content differs.
  bytes[0] = bytes[0] == '0' ? '1' : '0';
  std::ofstream(governance, std::ios::binary | std::ios::trunc) << bytes;
  // The start must still succeed; the damaged file costs the registration, not the server.
  start_ready(server_);
  EXPECT_TRUE(server_.wait_for_log(" ERROR kestrova_bin: legacy governance resource registration failed: governance "
                                   "state is unhealthy; legacy registration skipped\n"))
      << server_.log_text();
  stop(server_);
}

}  // namespace
}  // namespace kestrova::e2e
