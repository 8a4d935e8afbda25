// The configuration commands through the administrative dispatcher, on in-memory records: every gate,
// the argument rules that refuse before any file is touched, the flag and sharding commands against a
// flags file of the test's own, and the two status replies. Successes that rewrite the configuration or
// the structure file run end to end against the real binary instead.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/main_server/processing/functions.hpp"
#include "src/tasks/sharding/structure.hpp"
#include "tests/unit/src/main_server/processing/fixture.hpp"

namespace kestrova::raw_operations::conf_ops {
namespace {

using main_server::processing::testing::failure_line;
using main_server::processing::testing::superowner_and_reader;

// Nothing here may reach the settings of the machine: the global paths resolve under a private directory.
const bool kPrivateBase = [] {
  // The process id in the name keeps test processes that run at the same time from sharing a
  // directory.
  const auto base = std::filesystem::temp_directory_path() / ("kestrova_conf_ops_base_" + std::to_string(::getpid()));
  ::setenv("KESTROVA_BASE_DIR", base.c_str(), 1);
  // The returned value carries no information. It makes the lambda an initializer, so the variable
  // is set during static initialization, before a test body runs, and SetUp refers to the
  // constant.
  return true;
}();

// The text goes into the JSON as it is, without escaping, so a message with a quote or backslash
// would not fit here. Replies whose payload is an object are written out in full by their tests.
std::string success_line(const std::string& text) { return R"({"status":true,"payload":")" + text + R"(","error":null})"; }

// Sends whole requests through process_raw_request and looks at three places afterwards: the reply
// text, the in-memory flags and the flags file. Memory and file start from the same defaults, so a
// test can tell which of the two a command has changed.
class ConfCommands : public main_server::processing::testing::ProcessingFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPrivateBase);
    ProcessingFixture::SetUp();
    use_accounts(superowner_and_reader());
    flags_path_ = dir_ / "flags.qzel";
    // Three server slots. As the tests below show, slot 1 is the subscriptions listener and starts
    // enabled, while slot 2 is sharding and starts disabled.
    const auto stored = flags::StoredFlags::new_default(3, static_values_global::DEFAULT_ALLOWED);
    ASSERT_TRUE(traits::save_to_file(stored, flags_path_.string(), 4096));
    // The flags object gets the path of the file just saved, so the flag commands work on this
    // test's file.
    flags_ = std::make_shared<flags::Flags>(stored, flags_path_.string());
  }

  // The bundle over `record`, with a running configuration whose rates are 7 (snapshots) and 3 (expiry).
  void use_accounts(credentials::Credentials record) {
    // The two rates differ from each other, so a status reply that swapped them would not match. A
    // second call within a test replaces the whole bundle, configuration included, but leaves
    // flags_ and its file alone.
    configuration::Configuration config;
    config.snapshot_rate = 7;
    config.expiration = 3;
    args_ = bundle(std::move(record));
    args_.configuration = std::make_shared<configuration::SharedConfiguration>(config);
  }

  // Runs one request to its end and returns the complete JSON reply. The default credentials are
  // the superowner's, so a test that passes only words gets past the gate and exercises what comes
  // after it.
  std::string send(std::vector<std::string> raw, std::vector<std::string> credentials = {"root", "rootpw"}) {
    return run(main_server::processing::process_raw_request(
        protocol::RawRequest{std::move(raw), std::move(credentials)}, args_, *flags_, true));
  }

  // Reads the file again instead of asking flags_, which is how a change made only in memory shows
  // up. An unreadable file fails the test and yields an empty record, so the error result is not
  // dereferenced.
  flags::StoredFlags stored_flags() {
    auto stored = traits::read_from_file<flags::StoredFlags>(flags_path_.string());
    EXPECT_TRUE(stored) << stored.error().message;
    return stored ? *stored : flags::StoredFlags{};
  }

  // Copies the set while the read guard is held, so the caller compares a plain value without
  // keeping the lock. The set is handed over as a parameter because parameters live in the
  // coroutine frame, while captures would live only as long as the lambda object.
  tasks::sharding::NodeSet nodes(runtime::AsyncRwLocked<tasks::sharding::NodeSet>& set) {
    return run([](runtime::AsyncRwLocked<tasks::sharding::NodeSet>& nodes) -> asio::awaitable<tasks::sharding::NodeSet> {
      auto held = co_await nodes.read();
      co_return *held;
    }(set));
  }

  server::ServerArgsMainArgs args_;
  std::filesystem::path flags_path_;
};

// The gates differ in their refusals. S and StrictS admit the superowner, but StrictS rejects a
// credential list that is too short as a malformed request. O also lets owners through to the
// governance check, and answers a wrong pair with "Invalid credentials".
enum class Gate { S, StrictS, O };

// The first word is the command name and labels the failure messages of the loops below.
struct GatedCommand {
  std::vector<std::string> words;
  Gate gate;
};

// One well-formed request of every configuration command, with its gate.
const std::vector<GatedCommand> kCommands = {
    {{"setup", "host", "h", "port", "1"}, Gate::S},
    {{"disable-tls"}, Gate::S},
    {{"init-self-tls"}, Gate::S},
    {{"tls-paths", "cert", "c", "key", "k"}, Gate::S},
    {{"reset-permits"}, Gate::S},
    {{"default-permits", "100"}, Gate::StrictS},
    {{"set-prod-secret", std::string(44, 's')}, Gate::S},
    {{"node-info"}, Gate::S},
    {{"queue-depths"}, Gate::S},
    {{"snapshot-rate", "1"}, Gate::StrictS},
    {{"do-snapshots-for-keyspace", "store", "s", "keyspace", "k"}, Gate::O},
    {{"stop-snapshots-for-keyspace", "store", "s", "keyspace", "k"}, Gate::O},
    {{"clean-snapshots-for-keyspace", "store", "s", "keyspace", "k"}, Gate::O},
    {{"expiration-check", "1"}, Gate::S},
    {{"enable-reports"}, Gate::S},
    {{"disable-reports"}, Gate::S},
    {{"enable-wait-for-index"}, Gate::S},
    {{"disable-wait-for-index"}, Gate::S},
    {{"allow-subscriptions"}, Gate::S},
    {{"restrict-subscriptions"}, Gate::S},
    {{"allow-sharding", "n"}, Gate::S},
    {{"restrict-sharding"}, Gate::S},
    {{"whitelist-sharding-nodes", "n"}, Gate::S},
};

// Every refusal comes before any work: the flags file and the in-memory switches stay as they were.
TEST_F(ConfCommands, EveryCommandRunsItsGateFirst) {
  // Taken before the loop, so that the comparison afterwards covers the bytes of the file and not
  // just the parsed flags.
  const std::string flags_file = kestrova::testing::read_file(flags_path_);
  const std::string no_superowner = failure_line("Superowner does not exist");
  const std::string wrong_superowner = failure_line("Invalid superowner credentials");
  for (const auto& [words, gate] : kCommands) {
    const std::string& word = words[0];
    // With a single credential, S and O both answer that there is no superowner, although the
    // record holds one. Only StrictS names the request itself as the problem.
    EXPECT_EQ(send(words, {"root"}), gate == Gate::StrictS ? failure_line("Invalid request") : no_superowner) << word;
    // Only the first two credentials count; a near miss is no match.
    for (const std::vector<std::string>& pair : {std::vector<std::string>{"root", "wrong", "x"},
                                                 std::vector<std::string>{"Root", "rootpw"},
                                                 std::vector<std::string>{"root ", "rootpw"}}) {
      // The words are well formed throughout, so the refusal can come only from the credentials: a
      // wrong password with a surplus third entry, a different letter case, and a trailing space.
      EXPECT_EQ(send(words, pair), gate == Gate::O ? failure_line("Invalid credentials") : wrong_superowner) << word;
    }
    // An owner passes only the snapshot gate, and there only as governance decides (here: not set up).
    EXPECT_EQ(send(words, {"reader", "rp"}),
              gate == Gate::O ? failure_line("Governance permission denied: capability 'manage-snapshots' on store "
                                             "'s', keyspace 'k' (governance not initialized)")
                              : wrong_superowner)
        << word;
  }
  EXPECT_EQ(kestrova::testing::read_file(flags_path_), flags_file);
  // These are the values set up by the defaults: reports on, waiting for the index off,
  // subscriptions on, sharding off.
  EXPECT_TRUE(flags_->logs_enabled());
  EXPECT_FALSE(flags_->wait_for_index_default());
  EXPECT_TRUE(flags_->server_enabled(1));
  EXPECT_FALSE(flags_->server_enabled(2));

  auto none = superowner_and_reader();
  // A cleared superowner has to mean that there is none, not one with a blank name and password.
  // The pair of empty strings below must therefore be refused just like a real pair.
  none.superowner = {};
  use_accounts(none);
  for (const auto& [words, gate] : kCommands) {
    // S and StrictS agree here, because two credentials are given and the stricter length rule is
    // met.
    const std::string refused = gate == Gate::O ? failure_line("Invalid credentials") : no_superowner;
    EXPECT_EQ(send(words, {"", ""}), refused) << words[0];
    EXPECT_EQ(send(words, {"root", "rootpw"}), refused) << words[0];
  }
}

TEST_F(ConfCommands, MalformedArgumentsAreInvalidRequests) {
  const std::string invalid = failure_line("Invalid request");
  // Keywords must be present, spelled exactly and in the fixed order, and host, port and
  // certificate may not be empty. The numbers sit just past their limits: 65536 is one above the
  // largest port, and 4294967296 is 2^32, one above the largest 32-bit unsigned value.
  // "allow-sharding" takes at most one node and "restrict-sharding" no argument, whereas some
  // other commands ignore surplus words.
  const std::vector<std::vector<std::string>> malformed = {
      {"setup", "host", "h", "port"},
      {"setup", "port", "1", "host", "h"},
      {"setup", "hostname", "h", "port", "1"},
      {"setup", "host", "", "port", "1"},
      {"setup", "host", "h", "port", ""},
      {"setup", "host", "h", "port", "65536"},
      {"setup", "host", "h", "port", "80a"},
      {"tls-paths", "cert", "c", "key"},
      {"tls-paths", "cert", "", "key", "k"},
      {"init-self-tls", "days", "4294967296"},
      {"init-self-tls", "days", "-1"},
      {"set-prod-secret"},
      {"allow-sharding", "a", "b"},
      {"restrict-sharding", "extra"},
      {"whitelist-sharding-nodes"},
      {"do-snapshots-for-keyspace", "store", "s", "keyspace"},
      {"stop-snapshots-for-keyspace", "keyspace", "k", "store", "s"},
      {"clean-snapshots-for-keyspace", "store", "s", "Keyspace", "k"},
  };
  const std::string flags_file = kestrova::testing::read_file(flags_path_);
  // Sent as the superowner, so the words alone cause the refusal. The word count in the label
  // tells apart the several rows of one command.
  for (const auto& words : malformed) EXPECT_EQ(send(words), invalid) << words[0] << " " << words.size();
  EXPECT_EQ(kestrova::testing::read_file(flags_path_), flags_file);
  EXPECT_FALSE(flags_->server_enabled(2));
}

// The three positional numbers: an optional "+", digits only, at most 2^64 - 1. "expiration-check" logs
// why a word is not such a number (and nothing when the word is missing).
TEST_F(ConfCommands, NumbersAreUnsignedDecimalsUpTo64Bits) {
  const std::string invalid = failure_line("Invalid request");
  for (const char* command : {"snapshot-rate", "expiration-check", "default-permits"}) {
    EXPECT_EQ(send({command}), invalid) << command;
    // A sign without digits, an exponent, a fraction and a leading space all fail. The last number
    // is 2^64, the first value that no longer fits.
    for (const char* number : {"", "+", "-", "-1", "1e3", "1.0", " 1", "18446744073709551616"}) {
      EXPECT_EQ(send({command, number}), invalid) << command << " " << number;
    }
  }
  // The loop above already made "expiration-check" log errors, so they are dropped to leave just
  // the lines of the next requests.
  clear_logs();
  for (const char* number : {"", "abc", "-5", "+", "18446744073709551616"}) send({"expiration-check", number});
  send({"expiration-check"});
  // One line per word, in the order sent: the empty word has its own message, "abc", "-5" and a
  // lone "+" share the one about digits, and 2^64 is too large. Five lines for six requests show
  // that the missing word logged nothing.
  EXPECT_EQ(errors(), (std::vector<std::string>{"cannot parse integer from empty string", "invalid digit found in string",
                                                "invalid digit found in string", "invalid digit found in string",
                                                "number too large to fit in target type"}));
  // Nothing changed in memory either.
  EXPECT_EQ(send({"node-info", "extra"}),
            R"({"status":true,"payload":{"expiration_check_rate":3,"reports":true,"snapshot_rate":7,)"
            R"("subscriptions":true,"wait_for_index":false},"error":null})");
}

TEST_F(ConfCommands, SnapshotRateZeroRefusesEnrolmentButNotWithdrawal) {
  run([](configuration::SharedConfiguration& shared) -> asio::awaitable<void> {
    // Changes the running configuration that the commands read. The guard ends with the coroutine,
    // so the lock is free again before the next request.
    auto config = co_await shared.write();
    config->snapshot_rate = 0;
  }(*args_.configuration));
  EXPECT_EQ(send({"do-snapshots-for-keyspace", "store", "s", "keyspace", "k"}), failure_line("Snapshot rate is not set"));
  // The rate is tested before the words for the superowner.
  EXPECT_EQ(send({"do-snapshots-for-keyspace"}), failure_line("Snapshot rate is not set"));
  // Withdrawal gets past the zero rate and fails later, because this keyspace was not enrolled.
  EXPECT_EQ(send({"stop-snapshots-for-keyspace", "store", "s", "keyspace", "k"}), failure_line("Snapshot is not enabled"));
  EXPECT_FALSE(args_.root_inmemory_system->is_snapshot_keyspace("s", "k"));
}

TEST_F(ConfCommands, QueueDepthsNameEveryQueue) {
  // The reply is compared as exact text, so key order matters: names are sorted within each group.
  // A queue that is added or renamed has to be changed here as well.
  EXPECT_EQ(send({"queue-depths"}),
            R"({"status":true,"payload":{"counting":{"decrease_inmemory":0,"decrease_persistent":0,)"
            R"("increase_inmemory":0,"increase_persistent":0},"index":{"add_global_keys_persistent":0,)"
            R"("add_kv_inmemory":0,"add_kv_persistent":0,"add_schema_inmemory":0,"add_schema_persistent":0,)"
            R"("add_timestamp_inmemory":0,"add_timestamp_persistent":0,"remove_global_keys_persistent":0,)"
            R"("remove_kv_inmemory":0,"remove_kv_persistent":0,"remove_schema_inmemory":0,)"
            R"("remove_schema_persistent":0,"remove_timestamp_inmemory":0,"remove_timestamp_persistent":0},)"
            R"("timer":{"add":0,"remove":0,"update":0}},"error":null})");
}

// Each flag command changes memory and the one member of the file; the others keep what the file held.
TEST_F(ConfCommands, FlagCommandsChangeMemoryAndTheFile) {
  // The surplus word is ignored, unlike with "restrict-sharding".
  EXPECT_EQ(send({"disable-reports", "ignored"}), success_line("Reporting disabled"));
  EXPECT_EQ(send({"enable-wait-for-index"}),
            success_line("Wait-for-index enabled DB-wide (persistent writes block until indexed)"));
  EXPECT_EQ(send({"restrict-subscriptions"}), success_line("Subscriptions restricted"));
  EXPECT_FALSE(flags_->logs_enabled());
  EXPECT_TRUE(flags_->wait_for_index_default());
  EXPECT_FALSE(flags_->server_enabled(1));
  // The file is checked after three commands, so each must have kept what the earlier ones saved.
  // Comparing whole records also catches a change to a member that none of them should touch.
  auto expected = flags::StoredFlags::new_default(3, static_values_global::DEFAULT_ALLOWED);
  expected.logs_enabled = false;
  expected.wait_for_index_default = true;
  expected.servers_flag[1] = false;
  EXPECT_EQ(stored_flags(), expected);

  // The opposite commands undo all three changes, which must bring the file back to its defaults.
  EXPECT_EQ(send({"enable-reports"}), success_line("Reporting enabled"));
  EXPECT_EQ(send({"disable-wait-for-index"}),
            success_line("Wait-for-index disabled DB-wide (asynchronous background indexing)"));
  EXPECT_EQ(send({"allow-subscriptions"}), success_line("Subscriptions allowed"));
  EXPECT_EQ(stored_flags(), flags::StoredFlags::new_default(3, static_values_global::DEFAULT_ALLOWED));

  // Without a file: the reports and wait-for-index switches still change in memory, the listener's not.
  std::filesystem::remove(flags_path_);
  const std::string unreadable = failure_line("Error reading files");
  EXPECT_EQ(send({"enable-wait-for-index"}), unreadable);
  EXPECT_EQ(send({"restrict-subscriptions"}), unreadable);
  // It was switched off just before the file was removed, so true here means that the failed
  // command still took effect in memory.
  EXPECT_TRUE(flags_->wait_for_index_default());
  EXPECT_TRUE(flags_->server_enabled(1));
  // A failed command does not create the file anew.
  EXPECT_FALSE(std::filesystem::exists(flags_path_));
}

TEST_F(ConfCommands, ShardingKeepsItsNodeSets) {
  auto& sharding = *args_.sharding_tasks;
  // Sharding starts disabled, and the whitelist cannot be filled until it is allowed.
  EXPECT_EQ(send({"whitelist-sharding-nodes", "a"}), failure_line("Sharding is not allowed"));
  EXPECT_EQ(send({"allow-sharding", "n1"}), success_line("sharding enabled"));
  // Repeating a node succeeds and adds nothing, and leaving the node out just enables sharding.
  // The discovery set therefore ends up with "n1" alone.
  EXPECT_EQ(send({"allow-sharding", "n1"}), success_line("sharding enabled"));
  EXPECT_EQ(send({"allow-sharding"}), success_line("sharding enabled"));
  EXPECT_TRUE(flags_->server_enabled(2));
  EXPECT_TRUE(stored_flags().servers_flag[2]);
  EXPECT_EQ(nodes(sharding.sharding_nodes_discovery), (tasks::sharding::NodeSet{"n1"}));
  // Four words give three entries: the second "a" is a duplicate, and the empty string is kept as
  // a name.
  EXPECT_EQ(send({"whitelist-sharding-nodes", "a", "b", "a", ""}), success_line("sharding nodes whitelisted"));
  EXPECT_EQ(nodes(sharding.sharding_nodes_whitelist), (tasks::sharding::NodeSet{"a", "b", ""}));

  EXPECT_EQ(send({"restrict-sharding"}), success_line("sharding disabled; sharding nodes cleared"));
  EXPECT_FALSE(flags_->server_enabled(2));
  EXPECT_FALSE(stored_flags().servers_flag[2]);
  EXPECT_TRUE(nodes(sharding.sharding_nodes_discovery).empty());
  // Restricting clears the discovered nodes but keeps the whitelist, so its three entries are
  // still there.
  EXPECT_EQ(nodes(sharding.sharding_nodes_whitelist).size(), 3u);
  // The flag decides, not the contents of the whitelist, which is not empty at this point.
  EXPECT_EQ(send({"whitelist-sharding-nodes", "c"}), failure_line("Sharding is not allowed"));

  // A flag that cannot be saved changes nothing: no node is added.
  std::filesystem::remove(flags_path_);
  EXPECT_EQ(send({"allow-sharding", "n2"}), failure_line("Error reading files"));
  EXPECT_FALSE(flags_->server_enabled(2));
  EXPECT_TRUE(nodes(sharding.sharding_nodes_discovery).empty());
}

}  // namespace
}  // namespace kestrova::raw_operations::conf_ops
