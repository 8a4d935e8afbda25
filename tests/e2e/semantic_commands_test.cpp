// The semantic administration commands over TCP: the status, enabling at each scope and for an external
// vector profile, disabling, re-embedding, the caller check, and the configurations file after changes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

// The generic error's display form, as the semantic commands' own failures arrive.
std::string wrapped(const std::string& message) { return failure(R"(Generic error. Some(\")" + message + R"(\"))"); }

// Gives each test its own server process with two keyspaces: s/k, enrolled with minilm at
// creation, and s/off, kept out. No test here inserts a record, so the replies show enrollment and
// configuration, not search results.
class SemanticCommands : public ::testing::Test {
 protected:
  // Order matters: the superowner and the configurations file are in place before the server
  // starts, and the keyspaces come after, so that s/k is created with semantic search already on.
  void SetUp() override {
    set_superowner(server_, kRoot);
    std::filesystem::create_directories(server_.settings_dir());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the server process can read the file.
    std::ofstream(configs_file())
        << R"({"settings":{"enabled":true,"default_model_key":"minilm","default_field":null},"configs":[]})";
    // A fatal failure inside a helper returns from that helper alone; the macro makes it end SetUp
    // too, so nothing connects to a server that did not start.
    ASSERT_NO_FATAL_FAILURE(start_ready(server_));
    client_.emplace(server_.port());
    ASSERT_NO_FATAL_FAILURE(create_inmemory_keyspace(*client_, "s", "k"));
    ASSERT_EQ(round_trip(*client_, raw_line({"create-keyspace", "store", "s", "keyspace", "off", "persistent", "n",
                                             "distributed", "n", "semantic", "off"},
                                            kRoot)),
              success("Keyspace created"));
  }

  std::filesystem::path configs_file() const { return server_.settings_dir() / "semantic_configs.qzel"; }

  // Returns the raw reply line rather than parsed JSON, so comparisons with success, failure and
  // wrapped cover the exact text, escaping included.
  std::string admin(const std::vector<std::string>& raw, const std::vector<std::string>& credentials = kRoot) {
    return round_trip(*client_, raw_line(raw, credentials));
  }
  // The scope words go straight after the command name. A failed reply is recorded by EXPECT and
  // does not stop the caller, because a function that returns a value cannot use ASSERT.
  nlohmann::json status(const std::vector<std::string>& scope = {}) {
    std::vector<std::string> raw{"get-semantic-status"};
    raw.insert(raw.end(), scope.begin(), scope.end());
    const auto reply = nlohmann::json::parse(round_trip(*client_, raw_line(raw, kRoot)));
    EXPECT_EQ(reply["status"], true) << reply.dump();
    return reply["payload"];
  }

  ServerProcess server_;
  // Optional because the connection needs the port of a running server. Declared after server_, so
  // it is destroyed first and the connection closes before the server object goes.
  std::optional<LineClient> client_;
};

TEST_F(SemanticCommands, StatusListsTheKeyspacesEnrolledAtCreation) {
  // A keyspace created while semantic search is on is enrolled with the default model; "semantic" "off"
  // keeps one out.
  const nlohmann::json enrolled{{"backfill_pending", false}, {"dimensions", 384},     {"embedding_space", nullptr},
                                {"enrolled", true},          {"field", nullptr},      {"model", "minilm"},
                                {"persistent", false},       {"source", "onboard"}};
  // Running out of time is not a failure by itself: the loop just ends, and the comparison below
  // then fails on "reloading" and prints the payload.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status()["reloading"] == true && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto all = status();
  // Compares the whole payload, so an added or missing field fails as well. s/off must be absent
  // from "keyspaces", and the indexing counters are zero because nothing was inserted.
  EXPECT_EQ(all, (nlohmann::json{{"default_field", nullptr},
                                 {"default_model", "minilm"},
                                 {"globally_enabled", true},
                                 {"indexing", {{"backfill_in_flight", 0}, {"backfill_queue", 0}, {"live_queue", 0}}},
                                 {"keyspaces", {{"s/k", enrolled}}},
                                 {"reloading", false}}))
      << all.dump();
  // A scope that matches no enrolled keyspace answers with an empty object, not an error, whether
  // the keyspace is merely unenrolled or the store does not exist.
  EXPECT_EQ(status({"store", "s", "keyspace", "off"})["keyspaces"], nlohmann::json::object());
  EXPECT_EQ(status({"store", "other"})["keyspaces"], nlohmann::json::object());
  // A keyword that is the last word has no value.
  EXPECT_EQ(status({"keyspace"})["keyspaces"].size(), 1U);
  EXPECT_EQ(admin({"get-semantic-status", "keyspace", "k"}), wrapped("a store is required when keyspace is specified"));
  // Searches the file's text: an entry is an array that begins with store and keyspace, followed
  // by its configuration. This shows that enrollment at creation reaches the disk and is not just
  // held in memory.
  EXPECT_NE(read_file(configs_file()).find(R"(["s","k",{"model_key":"minilm")"), std::string::npos)
      << read_file(configs_file());
}

TEST_F(SemanticCommands, EnablingAnEnrolledKeyspaceChangesNothingOrNamesTheConflict) {
  // Model keys are case-sensitive: 'MiniLM' does not match 'minilm'.
  const std::string unknown = "unknown embedding model 'MiniLM' — supported: minilm, bge-small, bge-base, e5-small";
  // Each case pairs the words after the command with the exact reply. bge-small also has 384
  // dimensions, so an equal vector length is not enough to allow a switch of model. An enrollment
  // with a null field is described as <whole value>.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"store", "s", "keyspace", "k", "model", "bge-small"},
       wrapped("semantic search is already enrolled with model 'minilm' (384 dim); changing to 'bge-small' requires "
               "reembed-semantic-search")},
      {{"store", "s", "keyspace", "k", "field", "title"},
       wrapped("semantic search is already enrolled with field <whole value>; changing it requires "
               "reembed-semantic-search")},
      {{"store", "s", "keyspace", "k", "model", "MiniLM"}, wrapped(unknown)},
  };
  for (const auto& [words, reply] : cases) {
    std::vector<std::string> raw{"enable-semantic-search"};
    raw.insert(raw.end(), words.begin(), words.end());
    EXPECT_EQ(admin(raw), reply) << words.back();
  }
  // The trailing "model" has no value, so the default model applies. That is the one s/k already
  // has, and the request succeeds with "changed" false.
  const auto same = nlohmann::json::parse(admin({"enable-semantic-search", "store", "s", "keyspace", "k", "model"}));
  EXPECT_EQ(same["payload"]["changed"], false) << same.dump();
  EXPECT_EQ(same["payload"]["message"],
            "semantic search is already enrolled for 's/k' with model 'minilm' (384 dim); no changes made");

  // A keyspace that exists nowhere: "changed" true and nothing enrolled.
  const auto ghost = nlohmann::json::parse(admin({"enable-semantic-search", "store", "s", "keyspace", "ghost"}));
  EXPECT_EQ(ghost["payload"]["changed"], true) << ghost.dump();
  EXPECT_EQ(ghost["payload"]["message"],
            "semantic search enabled for 's/ghost' with model 'minilm' (384 dim); 0 keyspace(s) newly enrolled, "
            "backfill started");

  // The count is 1 because s/k was enrolled before and only s/off is new. Enabling the store
  // therefore also takes in a keyspace created with "semantic" "off".
  EXPECT_EQ(admin({"enable-semantic-search", "store", "s"}),
            success("semantic search enabled for store 's' with model 'minilm' (384 dim); 1 keyspace(s) newly "
                    "enrolled, backfills started"));
  // The backfill may or may not have finished by now, so the test checks the type and not the
  // value. If s/off were not enrolled, the lookup would give null and is_boolean would be false.
  EXPECT_EQ(status({"store", "s", "keyspace", "off"})["keyspaces"]["s/off"]["backfill_pending"].is_boolean(), true);
}

TEST_F(SemanticCommands, ExternalProfilesAreBoundedAndRepeatedOnlyIdentically) {
  // Keeps the store and word order fixed, so the cases differ in keyspace, dimensions and
  // embedding space alone. Keyspace x is never created, yet a profile can be enrolled for it.
  const auto external = [&](const std::string& keyspace, const std::string& dimensions, const std::string& space) {
    return admin({"enable-semantic-search", "source", "external", "store", "s", "keyspace", keyspace, "dimensions",
                  dimensions, "embedding-space", space});
  };
  const std::string range = wrapped("vector dimensions must be between 1 and 4096");
  const std::string space_bounds = wrapped("embedding-space must contain 1 to 128 characters");
  // 0 and 4097 are read as numbers and then fail the range check. -3 and 65536 already fail to be
  // read and get another message; 65536 is one more than an unsigned 16-bit number can hold.
  EXPECT_EQ(external("x", "0", "clip"), range);
  EXPECT_EQ(external("x", "4097", "clip"), range);
  EXPECT_EQ(external("x", "-3", "clip"), wrapped("invalid vector dimensions '-3'"));
  EXPECT_EQ(external("x", "65536", "clip"), wrapped("invalid vector dimensions '65536'"));
  // Three spaces count as an empty label, and 129 characters is one over the limit.
  EXPECT_EQ(external("x", "8", "   "), space_bounds);
  EXPECT_EQ(external("x", "8", std::string(129, 'a')), space_bounds);
  EXPECT_EQ(admin({"enable-semantic-search", "source", "external", "store", "s", "keyspace", "x", "dimensions", "8"}),
            wrapped("external vector enrollment requires store, keyspace, dimensions, and embedding-space"));

  // A leading plus sign is accepted, 4096 is the largest allowed size, and the spaces around the
  // label are kept as sent.
  const auto enrolled = nlohmann::json::parse(external("x", "+4096", " clip "));
  EXPECT_EQ(enrolled["payload"]["changed"], true) << enrolled.dump();
  EXPECT_EQ(enrolled["payload"]["message"],
            "external vector profile enrolled for 's/x' (4096 dimensions, embedding space ' clip '); import or upsert "
            "vectors from the client");
  EXPECT_EQ(enrolled["payload"]["semantic"]["embedding_space"], " clip ");
  // "+4096" and "4096" are the same profile because the parsed number counts, so nothing changes.
  // The label is compared exactly: "clip" without its spaces conflicts below.
  const auto again = nlohmann::json::parse(external("x", "4096", " clip "));
  EXPECT_EQ(again["payload"]["changed"], false) << again.dump();
  const std::string conflict = wrapped(
      "semantic search is already enrolled for 's/x'; disable-semantic-search drop-vectors for this keyspace before "
      "changing its vector profile");
  EXPECT_EQ(external("x", "4096", "clip"), conflict);
  // s/k holds minilm vectors of the same length, 384, and the external profile is still refused:
  // an existing onboard enrollment has to be removed first.
  EXPECT_EQ(external("k", "384", "clip"), wrapped("semantic search is already enrolled for 's/k'; disable-semantic-search "
                                                  "drop-vectors for this keyspace before changing its vector profile"));
}

TEST_F(SemanticCommands, DisablingAtEachScopeAndReembedding) {
  // The final "model" has no value. The reply names the missing words although the credentials are
  // wrong, so this command checks its words before its caller.
  EXPECT_EQ(admin({"reembed-semantic-search", "store", "s", "keyspace", "k", "model"}, {"nobody", "x"}),
            wrapped("reembed-semantic-search requires store, keyspace, and model"));
  EXPECT_EQ(admin({"reembed-semantic-search", "store", "s", "keyspace", "off", "model", "minilm"}),
            wrapped("semantic search is not enrolled for 's/off'; use enable-semantic-search"));
  const auto reembedded =
      nlohmann::json::parse(admin({"reembed-semantic-search", "store", "s", "keyspace", "k", "model", "bge-small"}));
  EXPECT_EQ(reembedded["payload"],
            (nlohmann::json{{"backfill_started", true},
                            {"changed", true},
                            {"dimensions", 384},
                            {"field", nullptr},
                            {"message", "semantic vectors for 's/k' dropped; re-embedding with 'bge-small' (384 dim)"},
                            {"model", "bge-small"},
                            {"previous_model", "minilm"},
                            {"scope", "s/k"}}))
      << reembedded.dump();
  EXPECT_NE(read_file(configs_file()).find(R"("model_key":"bge-small")"), std::string::npos);

  // Disabling the same keyspace twice succeeds both times. The first call removes the
  // configuration (true); the second finds none (false) but still handles drop-vectors.
  EXPECT_EQ(admin({"disable-semantic-search", "store", "s", "keyspace", "k"}),
            success("semantic search disabled for 's/k'; config removed: true (vectors kept)"));
  EXPECT_EQ(admin({"disable-semantic-search", "store", "s", "keyspace", "k", "drop-vectors"}),
            success("semantic search disabled for 's/k'; config removed: false; vectors dropped"));
  // Zero keyspaces are unenrolled: s/k lost its configuration above, and s/off never had one.
  EXPECT_EQ(admin({"disable-semantic-search", "store", "s"}),
            success("semantic search disabled for store 's'; 0 keyspace(s) unenrolled (vector data kept on disk; a "
                    "scoped re-enable re-embeds it)"));
  // "keyspace" without "store" is database-wide.
  EXPECT_EQ(admin({"disable-semantic-search", "keyspace", "k"}),
            success("semantic search disabled DB-wide (vectors kept; re-enable to resume)"));
  const auto off = status();
  EXPECT_EQ(off["globally_enabled"], false);
  EXPECT_EQ(off["reloading"], false);
  EXPECT_NE(read_file(configs_file()).find(R"("enabled":false)"), std::string::npos);
  EXPECT_EQ(admin({"disable-semantic-search", "drop-vectors"}),
            success("semantic search disabled DB-wide; all configs and vectors dropped"));
  EXPECT_NE(read_file(configs_file()).find(R"("configs":[])"), std::string::npos) << read_file(configs_file());
  // Both s/k and s/off count as new because the configurations were dropped just before. The
  // default is still minilm: re-embedding s/k with bge-small changed that keyspace and not the
  // default.
  EXPECT_EQ(admin({"enable-semantic-search"}),
            success("semantic search enabled DB-wide with default model 'minilm' (384 dim); 2 keyspace(s) newly "
                    "enrolled, backfills started"));
}

TEST_F(SemanticCommands, CallersAreCheckedBeforeAnythingElse) {
  const std::string invalid = failure("Invalid credentials");
  // A missing password and a wrong one get the same reply, for a reading command as for a changing
  // one.
  EXPECT_EQ(admin({"get-semantic-status"}, {"root"}), invalid);
  EXPECT_EQ(admin({"disable-semantic-search"}, {"root", "ROOT-PW"}), invalid);
  ASSERT_EQ(round_trip(*client_, raw_line({"create-owner", "username", "alice", "password", "apw"}, kRoot)),
            success("Owner created"));
  // alice is a valid owner, so the refusal comes from the capability check, which needs both store
  // and keyspace; a store alone is not enough.
  EXPECT_EQ(admin({"get-semantic-status", "store", "s"}, {"alice", "apw"}),
            failure("Governance permission denied: capability 'manage-semantic' requires store and keyspace scope"));
  const std::string denied_line = admin({"get-semantic-status", "store", "s", "keyspace", "k"}, {"alice", "apw"});
  // Parsing an empty line would throw and hide the cause, so the test stops here with the server's
  // own output instead.
  ASSERT_FALSE(denied_line.empty()) << server_.stderr_text() << server_.log_text();
  const auto denied = nlohmann::json::parse(denied_line);
  // rfind with position 0 is a "starts with" test. The reason in parentheses after the prefix is
  // left unchecked.
  EXPECT_EQ(denied["error"].get<std::string>().rfind(
                "Governance permission denied: capability 'manage-semantic' on store 's', keyspace 'k' (", 0),
            0U)
      << denied.dump();
  EXPECT_TRUE(stops_cleanly(server_));
}

}  // namespace
}  // namespace kestrova::e2e
