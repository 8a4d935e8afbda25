// The embedder worker in the real binary: it starts with the server, resumes the backfill an enrolled
// keyspace still owes (saving the cleared mark), and drains the embedding work of writes that wait for
// their index; a persistent keyspace's backfill cut short by a kill is finished after the restart, and its
// stored vectors are rebuilt at the next start.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support/polling.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

// Writes the semantic configurations file: semantic search on with minilm, and `configs` as the file's
// array elements.
void write_worker_configs(const ServerProcess& server, const std::string& configs) {
  std::filesystem::create_directories(server.settings_dir());
  // The elements are pasted in raw: an empty string gives an empty array, and several elements
  // would have to bring their own commas. The temporary stream closes with the statement, so the
  // next start reads a complete file.
  std::ofstream(server.settings_dir() / "semantic_configs.qzel")
      << R"({"settings":{"enabled":true,"default_model_key":"minilm","default_field":null},"configs":[)" << configs
      << "]}";
}

// Counts by searching again from one character past each hit: "ab" in "abab" is found at 0 and 2,
// giving 2.
std::size_t times_logged(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(SemanticWorker, ResumesAnOwedBackfillAtStartAndDrainsWaitingWrites) {
  ServerProcess server;
  set_superowner(server, kRoot);
  std::filesystem::create_directories(server.settings_dir());
  const auto configs = server.settings_dir() / "semantic_configs.qzel";
  // The entry owes a backfill for a keyspace that does not exist yet, hence the 0 texts from 0
  // items expected below.
  write_worker_configs(server, R"(["s","k",{"model_key":"minilm","model_id":1,"dim":384,"source":"onboard",)"
                               R"("field":"title","persistent":false,"backfill_pending":true}])");
  start_ready(server);
  // Each line is waited for on its own, so the order in which they are logged is not checked.
  for (const std::string line :
       {"semantic embed worker started", "semantic backfill s/k: resuming (interrupted by restart)",
        "semantic backfill s/k: 0 texts enqueued from 0 items", "semantic: 0 vectors restored (reload complete)"}) {
    EXPECT_TRUE(server.wait_for_log(line)) << line << "\n" << server.log_text();
  }
  // The mark is read from the file and not from the log, because the file is what tells the next
  // start whether work is still owed.
  EXPECT_TRUE(eventually([&] { return read_file(configs).find(R"("backfill_pending":false)") != std::string::npos; }))
      << read_file(configs);

  LineClient client(server.port());
  ASSERT_NO_FATAL_FAILURE(create_inmemory_keyspace(client, "s", "k"));
  for (const char* title : {"Red bike", "Blue kettle"}) {
    nlohmann::json insert = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], "insert_value"));
    // The record travels as a string that itself holds JSON, so the inner object is dumped before
    // it is put in the request.
    insert["value"] = nlohmann::json{{"title", title}}.dump();
    insert["wait_for_index"] = true;
    const auto reply = nlohmann::json::parse(round_trip(client, insert.dump() + "\n"));
    EXPECT_EQ(reply["status"], true) << reply.dump();
  }
  // The successful replies alone might not tell a finished wait from one that was given up, so the
  // log is checked as well.
  EXPECT_EQ(server.log_text().find("semantic index wait gave up"), std::string::npos) << server.log_text();
  EXPECT_TRUE(stops_cleanly(server));
}

// Takes four starts: one to store the records, one killed in mid-backfill, one that finishes the
// backfill, and one that must restore the vectors without embedding them again as a backfill.
TEST(SemanticWorker, APersistentBackfillCutShortByAKillFinishesAndItsVectorsAreRebuiltAtTheNextStart) {
  constexpr int kRecords = 1000;
  ServerProcess server;
  set_superowner(server, kRoot);
  write_worker_configs(server, "");
  start_ready(server);
  {
    LineClient client(server.port());
    for (const auto& tokens : std::vector<std::vector<std::string>>{
             {"create-store", "store", "s"},
             {"create-keyspace", "store", "s", "keyspace", "p", "persistent", "y", "distributed", "n", "cache", "8",
              "compression", "n"}}) {
      ASSERT_EQ(nlohmann::json::parse(round_trip(client, raw_line(tokens, kRoot)))["status"], true);
    }
    for (int i = 0; i < kRecords; ++i) {
      nlohmann::json insert = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], "insert_value", "p"));
      insert["persistent"] = true;
      insert["value"] = nlohmann::json{{"title", "listing number " + std::to_string(i)}}.dump();
      ASSERT_EQ(nlohmann::json::parse(round_trip(client, insert.dump() + "\n"))["status"], true);
    }
  }
  // The server has to be down before the configurations file is replaced, so that the next start
  // reads the new entry.
  ASSERT_TRUE(stops_cleanly(server));

  // Enrolled with its backfill owed; the process is killed once the backfill has queued every record.
  const auto configs = server.settings_dir() / "semantic_configs.qzel";
  write_worker_configs(server, R"(["s","p",{"model_key":"minilm","model_id":1,"dim":384,"source":"onboard",)"
                               R"("field":"title","persistent":true,"backfill_pending":true}])");
  start_ready(server);
  // Every record has a title, so both numbers are the record count: "1000 texts enqueued from 1000
  // items".
  const std::string enqueued = "semantic backfill s/p: " + std::to_string(kRecords) + " texts enqueued from " +
                               std::to_string(kRecords) + " items";
  ASSERT_TRUE(server.wait_for_log(enqueued, std::chrono::seconds(60))) << server.log_text();
  // SIGKILL cannot be caught, so no shutdown code gets a chance to finish or save the queued work.
  ASSERT_TRUE(server.stop(SIGKILL));
  // Queued is not done: had the mark been cleared when the texts were enqueued, the next start
  // would not know that work was lost.
  EXPECT_NE(read_file(configs).find(R"("backfill_pending":true)"), std::string::npos);

  start_ready(server);
  // The long limit leaves room for a thousand texts to be embedded after the restart.
  ASSERT_TRUE(eventually([&] { return read_file(configs).find(R"("backfill_pending":false)") != std::string::npos; },
                         std::chrono::seconds(180)))
      << server.log_text();
  ASSERT_TRUE(stops_cleanly(server));

  const std::string all_restored = "semantic: restored " + std::to_string(kRecords) + " vectors for s/p";
  // Taken before the start, since an earlier run may have logged the same line. With one already
  // there, the wait below needs a second.
  const std::size_t before = times_logged(server.log_text(), all_restored);
  start_ready(server);
  EXPECT_TRUE(eventually([&] { return times_logged(server.log_text(), all_restored) > before; },
                         std::chrono::seconds(60)))
      << server.log_text();
  // Searching from the latest restore line leaves out the earlier runs, where a resumed backfill
  // is expected.
  EXPECT_EQ(server.log_text().find("resuming (interrupted by restart)", server.log_text().rfind(all_restored)),
            std::string::npos);
  EXPECT_TRUE(stops_cleanly(server));
}

}  // namespace
}  // namespace kestrova::e2e
