// The configuration commands over the real server: the settings files each one rewrites (read back through
// the real readers), what acts at once and what waits for the next start, self-signed TLS material, the
// subscription listener following its flag, concurrent changes of one file, and the snapshot-set commands
// of the superowner and of owners, with a keyspace enrolled by command surviving a restart.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/configuration/structure.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/flags/structure.hpp"
#include "tests/e2e/support/polling.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;
using configuration::Configuration;
using Tokens = std::vector<std::string>;

bool accepts(std::uint16_t port) {
  try {
    LineClient client(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

class ConfCommands : public ::testing::Test {
 protected:
  void SetUp() override { set_superowner(server_, kRoot); }

  void start() {
    start_ready(server_);
    client_ = std::make_unique<LineClient>(server_.port());
  }
  void restart() {
    client_.reset();
    ASSERT_TRUE(stops_cleanly(server_));
    start();
  }

  std::string raw(const Tokens& tokens, const Tokens& credentials = kRoot) {
    return round_trip(*client_, raw_line(tokens, credentials));
  }
  nlohmann::json payload(const Tokens& tokens) {
    const auto reply = nlohmann::json::parse(raw(tokens));
    EXPECT_EQ(reply["status"], true) << reply.dump();
    return reply["payload"];
  }
  std::string data(const std::string& command, const nlohmann::json& fields) {
    auto line = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], command));
    line.update(fields);
    return round_trip(*client_, line.dump() + "\n");
  }

  Configuration config() const {
    auto stored = traits::read_from_file<Configuration>((server_.settings_dir() / "config.qzel").string());
    EXPECT_TRUE(stored) << stored.error().message;
    return stored ? *stored : Configuration{};
  }
  flags::StoredFlags stored_flags() const {
    auto stored = traits::read_from_file<flags::StoredFlags>((server_.settings_dir() / "flags.qzel").string());
    EXPECT_TRUE(stored) << stored.error().message;
    return stored ? *stored : flags::StoredFlags{};
  }
  nlohmann::json structure_snapshot_section() const {
    const std::string text = read_file(server_.inmemory_structure_file());
    return nlohmann::json::parse(text.substr(64))["snapshot"];
  }
  fs::path snapshot_files(const std::string& store, const std::string& keyspace) const {
    return server_.base_dir() / ".kestrova" / "snapshot" / "data" / store / keyspace;
  }

  ServerProcess server_;
  std::unique_ptr<LineClient> client_;
};

// The commands that act only at the next start change exactly their fields of the file; every other field
// keeps what the file held, also where memory holds another value (here the snapshot rate from the
// environment).
TEST_F(ConfCommands, FileOnlyCommandsRewriteTheirFieldsForTheNextStart) {
  start();
  // From the second start on the environment's rate lives in memory only.
  server_.set_env("KESTROVA_SNAPSHOT_RATE", "5");
  restart();
  const Configuration before = config();
  ASSERT_EQ(before.snapshot_rate, 0u);
  const nlohmann::json info = payload({"node-info"});
  EXPECT_EQ(info, nlohmann::json::parse(R"({"expiration_check_rate":1,"reports":false,"snapshot_rate":5,)"
                                        R"("subscriptions":true,"wait_for_index":false})"));
  // The status commands read memory; the queues are reported by name, every one of them.
  const auto depths = payload({"queue-depths", "extra"});
  EXPECT_EQ(depths["index"].size(), 14u) << depths.dump();
  EXPECT_EQ(depths["timer"].size(), 3u) << depths.dump();
  EXPECT_EQ(depths["counting"].size(), 4u) << depths.dump();

  Configuration expected = before;
  EXPECT_EQ(raw({"setup", "host", "127.0.0.2", "port", "+8080"}),
            success("Host/port updated (restart required to take effect)"));
  expected.setup = {"127.0.0.2", 8080};
  EXPECT_EQ(config(), expected);
  EXPECT_EQ(raw({"setup", "host", "h", "port", "65534"}), failure("Invalid request"));
  EXPECT_TRUE(server_.wait_for_log("number too large to fit in target type"));
  EXPECT_EQ(raw({"setup", "host", "localhost", "port", "0"}),
            success("Host/port updated (restart required to take effect)"));
  expected.setup = {"localhost", 0};

  EXPECT_EQ(raw({"disable-tls", "extra"}), success("TLS disabled in configuration; restart the engine to apply the change"));
  expected.tls_certificate_path.clear();
  expected.tls_key_path.clear();
  EXPECT_EQ(config(), expected);

  EXPECT_EQ(raw({"default-permits", "1000"}), success("Default permits updated (restart required to take effect)"));
  EXPECT_EQ(config().servers_permits, (std::vector<std::uint64_t>{350, 100, 250}));
  EXPECT_EQ(raw({"reset-permits", "extra"}), success("Permits reverted to defaults (restart required to take effect)"));
  expected.manual = true;  // the hand-chosen mark stays
  EXPECT_EQ(config(), expected);

  // None of it shows in the running server, and the file never took the rate of memory.
  EXPECT_EQ(payload({"node-info"}), info);
  EXPECT_EQ(config().snapshot_rate, 0u);
}

// The rates act at once and stay after a restart; the expiry interval saved in seconds stays seconds.
TEST_F(ConfCommands, RatesActAtOnceAndSurviveARestart) {
  start();
  EXPECT_EQ(raw({"snapshot-rate", "+60"}), success("Snapshot rate updated"));
  EXPECT_EQ(raw({"expiration-check", "3600"}), success("Expiration-check rate updated"));
  EXPECT_EQ(payload({"node-info"})["snapshot_rate"], 60);
  EXPECT_EQ(payload({"node-info"})["expiration_check_rate"], 3600);
  EXPECT_EQ(config().snapshot_rate, 60u);
  EXPECT_EQ(config().expiration, 3600u);
  for (const char* bad : {"", "+", "-1", "18446744073709551616"}) {
    EXPECT_EQ(raw({"snapshot-rate", bad}), failure("Invalid request")) << bad;
    EXPECT_EQ(raw({"expiration-check", bad}), failure("Invalid request")) << bad;
  }
  EXPECT_EQ(raw({"snapshot-rate", "1"}, {"root"}), failure("Invalid request"));
  EXPECT_EQ(raw({"expiration-check", "1"}, {"root"}), failure("Superowner does not exist"));

  restart();
  EXPECT_EQ(payload({"node-info"})["expiration_check_rate"], 3600);
  EXPECT_EQ(payload({"node-info"})["snapshot_rate"], 60);
  EXPECT_EQ(config().expiration, 3600u);

  EXPECT_EQ(raw({"snapshot-rate", "18446744073709551615"}), success("Snapshot rate updated"));
  // 0 sweeps without a pause: the server still answers.
  EXPECT_EQ(raw({"expiration-check", "0"}), success("Expiration-check rate updated"));
  EXPECT_EQ(config().snapshot_rate, UINT64_MAX);
  EXPECT_EQ(config().expiration, 0u);
  EXPECT_EQ(raw({"expiration-check", "2"}), success("Expiration-check rate updated"));
  // A deleted file: the running value stays and no file is created.
  fs::remove(server_.settings_dir() / "config.qzel");
  EXPECT_EQ(raw({"expiration-check", "5"}), failure("Error reading files"));
  EXPECT_EQ(payload({"node-info"})["expiration_check_rate"], 2);
  EXPECT_FALSE(fs::exists(server_.settings_dir() / "config.qzel"));
}

TEST_F(ConfCommands, InitSelfTlsWritesAMatchingPairAtTheRecordedPaths) {
  start();
  const Configuration before = config();
  const auto reply = payload({"init-self-tls", "dns", "node-a, ,node-b", "ip", "10.0.0.1", "days", "30"});
  EXPECT_EQ(reply["certificate_path"], before.tls_certificate_path);
  EXPECT_EQ(reply["key_path"], before.tls_key_path);
  EXPECT_EQ(reply["dns_names"], nlohmann::json::parse(R"(["localhost","node-a","node-b"])"));
  EXPECT_EQ(reply["ip_addresses"], nlohmann::json::parse(R"(["127.0.0.1","::1","10.0.0.1"])"));
  EXPECT_EQ(reply["validity_days"], 30);
  EXPECT_EQ(reply["restart_required"], true);
  EXPECT_EQ(reply["message"], "Self-signed TLS certificate generated and installed; restart the server to activate it");
  EXPECT_EQ(reply["fingerprint_sha256"].get<std::string>().size(), 95u);
  struct stat key_status {};
  ASSERT_EQ(::stat(before.tls_key_path.c_str(), &key_status), 0);
  EXPECT_EQ(key_status.st_mode & 0777, 0600u);
  EXPECT_EQ(config(), before);
  const std::string key = read_file(before.tls_key_path);

  const std::string exists = "TLS material already exists at " + before.tls_certificate_path + " / " +
                             before.tls_key_path + " \u2014 pass force to replace it";
  EXPECT_EQ(raw({"init-self-tls"}), failure(exists));
  EXPECT_EQ(raw({"init-self-tls", "force", "yes"}), failure(exists));
  EXPECT_EQ(raw({"init-self-tls", "force", "TRUE", "days", "0"}), failure("validity days must be at least 1"));
  EXPECT_EQ(raw({"init-self-tls", "days", "x"}), failure("Invalid request"));
  EXPECT_EQ(read_file(before.tls_key_path), key);
  EXPECT_EQ(payload({"init-self-tls", "force", "TRUE", "days"})["validity_days"], 365);
  EXPECT_NE(read_file(before.tls_key_path), key);
  EXPECT_EQ(server_.log_text().find("PRIVATE KEY"), std::string::npos);

  // The next start serves TLS with it.
  client_.reset();
  ASSERT_TRUE(stops_cleanly(server_));
  start_ready(server_, "Server main (TLS) listening on ");
  LineClient secure(server_.port(), true);
  EXPECT_EQ(round_trip(secure, raw_line({"disable-tls"}, kRoot)),
            success("TLS disabled in configuration; restart the engine to apply the change"));
  // The generator gets the paths the file records, now empty, at once: its own refusal is the reply and
  // nothing is written, not even at the paths the running server still holds.
  fs::remove(before.tls_certificate_path);
  fs::remove(before.tls_key_path);
  EXPECT_EQ(round_trip(secure, raw_line({"init-self-tls", "force", "true"}, kRoot)),
            failure("invalid destination path: "));
  EXPECT_FALSE(fs::exists(before.tls_certificate_path));
  EXPECT_FALSE(fs::exists(before.tls_key_path));
  EXPECT_EQ(config().tls_certificate_path, "");
}

// Flags change in memory at once and in the file; the subscription listener follows its flag, and the
// stored reporting flag, not the environment of a later start, is what that start uses.
TEST_F(ConfCommands, FlagsActAtOnceAndTheSubscriptionListenerFollowsItsFlag) {
  start();
  const std::uint16_t subscriptions = server_.port() + 1;
  ASSERT_TRUE(accepts(subscriptions));
  EXPECT_EQ(raw({"restrict-subscriptions"}), success("Subscriptions restricted"));
  EXPECT_EQ(payload({"node-info"})["subscriptions"], false);
  EXPECT_TRUE(eventually([&] { return !accepts(subscriptions); }));
  EXPECT_TRUE(server_.wait_for_log("Server sub stopping gracefully"));
  EXPECT_FALSE(stored_flags().servers_flag.at(1));
  EXPECT_EQ(raw({"allow-subscriptions"}), success("Subscriptions allowed"));
  EXPECT_TRUE(eventually([&] { return accepts(subscriptions); }));

  EXPECT_EQ(raw({"enable-wait-for-index"}),
            success("Wait-for-index enabled DB-wide (persistent writes block until indexed)"));
  EXPECT_EQ(raw({"enable-reports"}), success("Reporting enabled"));
  EXPECT_EQ(raw({"disable-reports"}), success("Reporting disabled"));
  const auto info = payload({"node-info"});
  EXPECT_EQ(info["wait_for_index"], true);
  EXPECT_EQ(info["reports"], false);

  server_.set_env("KESTROVA_REPORTS_ALLOWED", "true");
  restart();
  EXPECT_EQ(payload({"node-info"}),
            nlohmann::json::parse(R"({"expiration_check_rate":1,"reports":false,"snapshot_rate":0,)"
                                  R"("subscriptions":true,"wait_for_index":true})"));
}

// The peer listener follows the sharding flag; the node sets live in memory only, the flag in the file.
TEST_F(ConfCommands, ShardingSwitchesThePeerListenerAndItsFlagOutlivesARestart) {
  start();
  const std::uint16_t peer = server_.port() + 2;
  EXPECT_FALSE(accepts(peer));
  // The word count is tested before the flag.
  EXPECT_EQ(raw({"whitelist-sharding-nodes"}), failure("Invalid request"));
  EXPECT_EQ(raw({"whitelist-sharding-nodes", "a"}), failure("Sharding is not allowed"));
  EXPECT_EQ(raw({"allow-sharding", "a", "b"}), failure("Invalid request"));
  EXPECT_FALSE(stored_flags().servers_flag.at(2));

  EXPECT_EQ(raw({"allow-sharding", "node-1"}), success("sharding enabled"));
  EXPECT_TRUE(stored_flags().servers_flag.at(2));
  EXPECT_TRUE(eventually([&] { return accepts(peer); }));
  EXPECT_EQ(raw({"whitelist-sharding-nodes", "a", "b", "a"}), success("sharding nodes whitelisted"));
  EXPECT_EQ(raw({"restrict-sharding", "extra"}), failure("Invalid request"));
  EXPECT_TRUE(accepts(peer));

  EXPECT_EQ(raw({"restrict-sharding"}), success("sharding disabled; sharding nodes cleared"));
  EXPECT_TRUE(eventually([&] { return !accepts(peer); }));
  EXPECT_TRUE(server_.wait_for_log("Server peer stopping gracefully"));
  EXPECT_EQ(raw({"whitelist-sharding-nodes", "a"}), failure("Sharding is not allowed"));

  EXPECT_EQ(raw({"allow-sharding"}), success("sharding enabled"));
  restart();
  EXPECT_EQ(raw({"whitelist-sharding-nodes", "c"}), success("sharding nodes whitelisted"));
  EXPECT_TRUE(eventually([&] { return accepts(peer); }));
}

// Two connections change the flags file and the configuration file at the same time: no change is lost,
// and each file ends with the last value acknowledged for each field.
TEST_F(ConfCommands, ConcurrentChangesOfOneFileAreNeverLost) {
  start();
  constexpr int kRounds = 100;
  auto flip_flags_and_snapshot_rate = [&] {
    LineClient client(server_.port());
    for (int i = 1; i <= kRounds; ++i) {
      const bool on = i % 2 == 1;
      ASSERT_EQ(nlohmann::json::parse(round_trip(client, raw_line({on ? "enable-wait-for-index" : "disable-wait-for-index"}, kRoot)))["status"], true);
      ASSERT_EQ(round_trip(client, raw_line({"snapshot-rate", std::to_string(1000 + i)}, kRoot)),
                success("Snapshot rate updated"));
    }
  };
  auto flip_subscriptions_and_address = [&] {
    LineClient client(server_.port());
    for (int i = 1; i <= kRounds; ++i) {
      const bool allow = i % 2 == 0;
      ASSERT_EQ(nlohmann::json::parse(round_trip(client, raw_line({allow ? "allow-subscriptions" : "restrict-subscriptions"}, kRoot)))["status"], true);
      ASSERT_EQ(round_trip(client, raw_line({"setup", "host", "h" + std::to_string(i), "port", std::to_string(9000 + i)}, kRoot)),
                success("Host/port updated (restart required to take effect)"));
    }
  };
  std::thread first(flip_flags_and_snapshot_rate);
  std::thread second(flip_subscriptions_and_address);
  first.join();
  second.join();

  const auto flags = stored_flags();
  EXPECT_FALSE(flags.wait_for_index_default);
  EXPECT_TRUE(flags.servers_flag.at(1));
  const Configuration stored = config();
  EXPECT_EQ(stored.snapshot_rate, 1000u + kRounds);
  EXPECT_EQ(stored.setup.host, "h" + std::to_string(kRounds));
  EXPECT_EQ(stored.setup.port, 9000 + kRounds);
  // Memory holds what the files hold.
  const auto info = payload({"node-info"});
  EXPECT_EQ(info["snapshot_rate"], 1000 + kRounds);
  EXPECT_EQ(info["wait_for_index"], false);
  EXPECT_EQ(info["subscriptions"], true);
}

TEST_F(ConfCommands, SnapshotSetOfTheSuperowner) {
  start();
  ASSERT_NO_FATAL_FAILURE(create_inmemory_keyspace(*client_, "s", "k"));
  const Tokens enrol = {"do-snapshots-for-keyspace", "store", "s", "keyspace", "k"};
  const Tokens withdraw = {"stop-snapshots-for-keyspace", "store", "s", "keyspace", "k"};
  const Tokens clean = {"clean-snapshots-for-keyspace", "store", "s", "keyspace", "k"};
  EXPECT_EQ(raw(enrol), failure("Snapshot rate is not set"));
  EXPECT_EQ(raw(withdraw), failure("Snapshot is not enabled"));
  ASSERT_EQ(raw({"snapshot-rate", "1"}), success("Snapshot rate updated"));
  EXPECT_EQ(raw({"do-snapshots-for-keyspace", "store", "s", "keyspace"}), failure("Invalid request"));
  EXPECT_EQ(raw({"do-snapshots-for-keyspace", "store", "s/..", "keyspace", "k"}),
            failure("Invalid store identifier: path separators are not allowed"));
  EXPECT_EQ(raw(enrol), success("Snapshots started for keyspace"));
  EXPECT_EQ(raw(enrol), success("Snapshots started for keyspace"));
  EXPECT_TRUE(structure_snapshot_section().contains("s"));

  const auto inserted = nlohmann::json::parse(data("insert_value", {{"value", R"({"name":"ann"})"}}));
  ASSERT_EQ(inserted["status"], true) << inserted.dump();
  const std::string key = inserted["payload"];
  auto written_files = [&] {
    std::vector<fs::path> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(snapshot_files("s", "k"), ignored)) {
      if (entry.path().extension() == ".dat" && fs::file_size(entry.path()) > 0) files.push_back(entry.path());
    }
    return files;
  };
  ASSERT_TRUE(eventually([&] { return !written_files().empty(); })) << server_.log_text();

  // Enrolled by command, the keyspace comes back with its records.
  restart();
  EXPECT_EQ(data("get_value", {{"key", key}}), success(R"({\"name\":\"ann\"})"));

  const auto files = written_files();
  ASSERT_FALSE(files.empty());
  // Once the keyspace is settled no pass writes it again, so the emptied files stay empty.
  ASSERT_TRUE(eventually([&] { return structure_snapshot_section().dump() == R"({"s":[["k",false]]})"; }))
      << structure_snapshot_section().dump();
  EXPECT_EQ(raw(clean), success("Snapshots cleaned for keyspace"));
  for (const auto& file : files) EXPECT_EQ(fs::file_size(file), 0u) << file;
  // Files of keyspaces that are not in memory are never created.
  EXPECT_EQ(raw({"clean-snapshots-for-keyspace", "store", "s", "keyspace", "none"}), success("Snapshots cleaned for keyspace"));
  EXPECT_FALSE(fs::exists(snapshot_files("s", "none")));

  EXPECT_EQ(raw(withdraw), success("Snapshots stopped for keyspace"));
  EXPECT_EQ(raw(withdraw), failure("Snapshot is not enabled"));
  EXPECT_FALSE(structure_snapshot_section().contains("s"));
  for (const auto& file : files) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(ConfCommands, OwnersManageSnapshotsOfTheirOwnKeyspacesOnly) {
  server_.set_env("KESTROVA_SNAPSHOT_RATE", "3600");
  start();
  ASSERT_NO_FATAL_FAILURE(create_inmemory_keyspace(*client_, "s", "k"));
  ASSERT_EQ(raw({"create-owner", "username", kAlice[0], "password", kAlice[1]}), success("Owner created"));
  ASSERT_EQ(nlohmann::json::parse(raw({"policy-grant", "owner", "alice", "capability", "provision-keyspace", "store",
                                       "s", "types", "inmemory"}))["status"],
            true);
  ASSERT_EQ(raw({"create-keyspace", "store", "s", "keyspace", "a", "persistent", "n", "distributed", "n"}, kAlice),
            success("Keyspace created"));

  for (const char* command : {"do-snapshots-for-keyspace", "stop-snapshots-for-keyspace", "clean-snapshots-for-keyspace"}) {
    EXPECT_EQ(raw({command, "store", "s", "keyspace", "k"}, kAlice),
              failure("Governance permission denied: capability 'manage-snapshots' on store 's', keyspace 'k' (no "
                      "applicable governance grant)"))
        << command;
    EXPECT_EQ(raw({command, "store", "s", "keyspace", "a"}, {"alice", "wrong"}), failure("Invalid credentials")) << command;
    EXPECT_EQ(raw({command, "store", "s", "keyspace", "a"}, {"alice"}), failure("Superowner does not exist")) << command;
    EXPECT_EQ(raw({command, "keyspace", "a", "store", "s"}, kAlice), failure("Invalid request")) << command;
  }
  EXPECT_EQ(raw({"snapshot-rate", "1"}, kAlice), failure("Invalid superowner credentials"));
  EXPECT_EQ(raw({"do-snapshots-for-keyspace", "store", "s", "keyspace", "a"}, kAlice),
            success("Snapshots started for keyspace"));
  EXPECT_EQ(raw({"clean-snapshots-for-keyspace", "store", "s", "keyspace", "a"}, kAlice),
            success("Snapshots cleaned for keyspace"));
  EXPECT_EQ(raw({"stop-snapshots-for-keyspace", "store", "s", "keyspace", "a"}, kAlice),
            success("Snapshots stopped for keyspace"));
}

}  // namespace
}  // namespace kestrova::e2e
