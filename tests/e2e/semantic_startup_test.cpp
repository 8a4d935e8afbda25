// Semantic search at start-up over the real binary: the default model loads from the installed files
// into a fresh base directory with no network once a keyspace embeds with it (and never before), the
// configurations file is read back, and writes and deletes in an enrolled keyspace go through the
// embedding hooks without holding up their replies.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support/polling.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

// Pastes default_model into the JSON text as it stands, so the key must need no escaping. With
// enrol_s_k the configs array gets one entry for s/k, whether or not that keyspace exists yet;
// otherwise it stays empty. The tests call this before the server is started, so that start reads
// the file.
void write_semantic_configs(ServerProcess& server, const std::string& default_model, bool enrol_s_k) {
  std::filesystem::create_directories(server.settings_dir());
  // The stream is a temporary, closed at the end of this statement, so the whole text is in the
  // file before the function returns.
  std::ofstream(server.settings_dir() / "semantic_configs.qzel")
      << R"({"settings":{"enabled":true,"default_model_key":")" << default_model
      << R"(","default_field":null},"configs":[)"
      << (enrol_s_k ? R"(["s","k",{"model_key":"minilm","model_id":1,"dim":384,"source":"onboard","field":"title","persistent":false,"backfill_pending":false}])"
                    : "")
      << "]}";
}

// Store "s" and its in-memory keyspace "off", created with "semantic" "off".
void create_semantic_off_keyspace(LineClient& client) {
  // A failed ASSERT leaves only this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to end the test too.
  ASSERT_EQ(round_trip(client, raw_line({"create-store", "store", "s"}, kRoot)), success("Store created"));
  ASSERT_EQ(round_trip(client, raw_line({"create-keyspace", "store", "s", "keyspace", "off", "persistent", "n",
                                         "distributed", "n", "semantic", "off"},
                                        kRoot)),
            success("Keyspace created"));
}

TEST(SemanticStartup, TheDefaultModelLoadsFromTheInstalledFilesOnceAKeyspaceEmbedsWithIt) {
  for (const std::string model : {"bge-small", "minilm"}) {
    ServerProcess server;
    set_superowner(server, kRoot);
    // For bge-small no configurations file is written here, so that round also covers the settings
    // the server falls back on.
    if (model != "bge-small") write_semantic_configs(server, model, false);  // bge-small is the built-in default
    start_ready(server);
    LineClient client(server.port());
    // With no keyspace that embeds, nothing loads the model, not even the first one's records.
    ASSERT_NO_FATAL_FAILURE(create_semantic_off_keyspace(client));
    nlohmann::json insert = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], "insert_value", "off"));
    insert["value"] = R"({"title":"Red bike"})";
    // The reply is asked to wait for the record's index work, so the absence check below does not
    // simply run ahead of it.
    insert["wait_for_index"] = true;
    ASSERT_EQ(nlohmann::json::parse(round_trip(client, insert.dump() + "\n"))["status"], true);
    const auto model_file = server.base_dir() / ".kestrova" / "models" / model / "model.onnx";
    // Looks for the whole models directory rather than model_file, so loading a different model
    // would fail here as well.
    EXPECT_FALSE(std::filesystem::exists(server.base_dir() / ".kestrova" / "models"));
    // A keyspace enrolled with the default model at its creation loads it.
    ASSERT_EQ(round_trip(client, raw_line({"create-keyspace", "store", "s", "keyspace", "k", "persistent", "n",
                                           "distributed", "n"},
                                          kRoot)),
              success("Keyspace created"));
    // The create reply does not wait for the model, so the log is polled. The line names the
    // model, which also shows that the configured default was the one chosen.
    EXPECT_TRUE(server.wait_for_log("semantic: default model '" + model + "' ready", std::chrono::seconds(120)))
        << server.log_text();
    // Has to follow the wait above: before the ready line the file may not be there yet.
    EXPECT_TRUE(std::filesystem::exists(model_file));
    EXPECT_TRUE(stops_cleanly(server));
  }
}

// The record is written before the keyspace is enabled, so finding it shows that enabling embeds
// what is already stored and not just later writes.
TEST(SemanticStartup, EnablingASemanticOffKeyspaceLaterLoadsTheModelAndEmbedsItsRecords) {
  ServerProcess server;
  set_superowner(server, kRoot);
  write_semantic_configs(server, "minilm", false);
  start_ready(server);
  LineClient client(server.port());
  ASSERT_NO_FATAL_FAILURE(create_semantic_off_keyspace(client));
  nlohmann::json insert = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], "insert_value", "off"));
  insert["value"] = R"({"title":"Red bike"})";
  ASSERT_EQ(nlohmann::json::parse(round_trip(client, insert.dump() + "\n"))["status"], true);
  EXPECT_FALSE(std::filesystem::exists(server.base_dir() / ".kestrova" / "models"));

  const auto enabled =
      nlohmann::json::parse(round_trip(client, raw_line({"enable-semantic-search", "store", "s", "keyspace", "off"}, kRoot)));
  ASSERT_EQ(enabled["status"], true) << enabled.dump();
  nlohmann::json search = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], "semantic_search", "off"));
  // The word does not occur in "Red bike", so a hit has to come from the embedding and not from
  // matching text.
  search["search_criteria"] = "bicycle";
  EXPECT_TRUE(eventually(
      [&] {
        // Enabling answers before the record is searchable, so early replies may fail or hold no
        // hits. The array test matters because size() of a JSON string is also 1; one hit is
        // expected, as the keyspace holds one record.
        const auto reply = nlohmann::json::parse(round_trip(client, search.dump() + "\n"));
        return reply["status"] == true && reply["payload"].is_array() && reply["payload"].size() == 1;
      },
      std::chrono::seconds(90)))
      << server.log_text();
  EXPECT_TRUE(stops_cleanly(server));
}

// The configurations file enrols s/k before the keyspace exists; it is created only once the
// server is up with the model ready.
TEST(SemanticStartup, WritesAndDeletesInAnEnrolledKeyspaceAnswerAndTheEnrolmentSurvivesARestart) {
  ServerProcess server;
  set_superowner(server, kRoot);
  write_semantic_configs(server, "minilm", true);
  start_ready(server);
  EXPECT_TRUE(server.wait_for_log("semantic: 1 keyspace configs loaded")) << server.log_text();
  // A keyspace that embeds with the default model loads it at start-up.
  EXPECT_TRUE(server.wait_for_log("semantic: default model 'minilm' ready", std::chrono::seconds(120)))
      << server.log_text();
  {
    LineClient client(server.port());
    ASSERT_NO_FATAL_FAILURE(create_inmemory_keyspace(client, "s", "k"));
    nlohmann::json insert = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], "insert_value"));
    insert["value"] = R"({"title":"Red bike"})";
    insert["wait_for_index"] = true;
    const auto reply = nlohmann::json::parse(round_trip(client, insert.dump() + "\n"));
    ASSERT_EQ(reply["status"], true) << reply.dump();
    nlohmann::json remove = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], "delete_key"));
    // The insert's payload is the key given to the new record, so the delete hits the record just
    // written.
    remove["key"] = reply["payload"];
    EXPECT_EQ(nlohmann::json::parse(round_trip(client, remove.dump() + "\n"))["status"], true);
  }
  EXPECT_TRUE(std::filesystem::is_directory(server.base_dir() / ".kestrova" / "data" / "__embed_wal__"));
  ASSERT_TRUE(stops_cleanly(server));
  start_ready(server);
  // The log text spans both runs of this server, and the first start already wrote the line once.
  // Only a second occurrence, searched from one character past the first, shows that the restart
  // read the enrolment back.
  const auto loaded_twice = [&] {
    const std::string log = server.log_text();
    const std::string line = "semantic: 1 keyspace configs loaded";
    const auto first = log.find(line);
    return first != std::string::npos && log.find(line, first + 1) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!loaded_twice() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Checks once more after the loop, so a line that arrives right at the deadline still counts.
  EXPECT_TRUE(loaded_twice()) << server.log_text();
  EXPECT_TRUE(stops_cleanly(server));
}

}  // namespace
}  // namespace kestrova::e2e
