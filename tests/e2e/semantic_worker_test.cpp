// The embedder worker in the real binary: it starts with the server, resumes the backfill an enrolled
// keyspace still owes (saving the cleared mark), and drains the embedding work of writes that wait for
// their index.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

TEST(SemanticWorker, ResumesAnOwedBackfillAtStartAndDrainsWaitingWrites) {
  ServerProcess server;
  set_superowner(server, kRoot);
  std::filesystem::create_directories(server.settings_dir());
  const auto configs = server.settings_dir() / "semantic_configs.qzel";
  std::ofstream(configs)
      << R"({"settings":{"enabled":true,"default_model_key":"minilm","default_field":null},"configs":[)"
      << R"(["s","k",{"model_key":"minilm","model_id":1,"dim":384,"source":"onboard","field":"title",)"
      << R"("persistent":false,"backfill_pending":true}])"
      << "]}";
  start_ready(server);
  for (const std::string line :
       {"semantic embed worker started", "semantic backfill s/k: resuming (interrupted by restart)",
        "semantic backfill s/k: 0 texts enqueued from 0 items", "semantic: 0 vectors restored (reload complete)"}) {
    EXPECT_TRUE(server.wait_for_log(line)) << line << "\n" << server.log_text();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(configs).find(R"("backfill_pending":false)") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(read_file(configs).find(R"("backfill_pending":false)"), std::string::npos) << read_file(configs);

  LineClient client(server.port());
  ASSERT_NO_FATAL_FAILURE(create_inmemory_keyspace(client, "s", "k"));
  for (const char* title : {"Red bike", "Blue kettle"}) {
    nlohmann::json insert = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], "insert_value"));
    insert["value"] = nlohmann::json{{"title", title}}.dump();
    insert["wait_for_index"] = true;
    const auto reply = nlohmann::json::parse(round_trip(client, insert.dump() + "\n"));
    EXPECT_EQ(reply["status"], true) << reply.dump();
  }
  EXPECT_EQ(server.log_text().find("semantic index wait gave up"), std::string::npos) << server.log_text();
  EXPECT_TRUE(stops_cleanly(server));
}

}  // namespace
}  // namespace kestrova::e2e
