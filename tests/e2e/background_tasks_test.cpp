// The background pipeline in the real server: the index write-ahead log replayed at start-up and its
// progress recorded, a log that cannot be opened, shutdown over a large backlog, and the snapshot loop.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/tasks/indexing/wal.hpp"
#include "src/tasks/indexing/wal_format.hpp"
#include "tests/e2e/support/server_process.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tasks::indexing::IndexWal;
using tasks::indexing::Watermarks;
namespace wal_format = tasks::indexing::wal_format;

fs::path wal_dir(const ServerProcess& server) { return server.base_dir() / ".kestrova" / "data" / "__index_wal__"; }

std::string global_keys_record(std::uint64_t seq) {
  const tasks::indexing::GlobalKeysTask item{std::make_shared<const std::string>("s"),
                                             std::make_shared<const std::string>("k"), {Key{seq}}};
  return *wal_format::frame_record(seq, wal_format::encode(item));
}

// A record file of the current form holding `records`.
std::string wal_file(const std::string& records) { return std::string(wal_format::kFileHeader) + records; }

void append_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Polls until the log's watermarks file holds `expected`, for at most 20 seconds.
bool watermarks_reach(const ServerProcess& server, const Watermarks& expected) {
  for (int i = 0; i < 200; ++i) {
    if (IndexWal::read_watermarks(wal_dir(server)) == expected) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void stop_cleanly(ServerProcess& server, std::chrono::milliseconds limit = 20s) {
  const auto end = server.stop(SIGTERM, limit);
  ASSERT_TRUE(end && end->exited_with(0)) << server.stderr_text() << server.log_text();
}

// Records above their kind's watermark are queued again at start-up and finished by the indexer, which
// records how far each kind got.
TEST(BackgroundTasks, TheIndexLogIsReplayedAndItsProgressRecorded) {
  ServerProcess server;
  const wal_format::WalKvTask kv{"s", "k", {R"({"a":1})"}, {Key{1}}};
  std::string kv_records;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) kv_records += *wal_format::frame_record(seq, wal_format::encode(kv));
  append_bytes(wal_dir(server) / "add_kv.wal", wal_file(kv_records));
  const tasks::indexing::SchemaRemoveTask schema{std::make_shared<const std::string>("s"),
                                                  std::make_shared<const std::string>("k"), {"x"}, {Key{1}}};
  append_bytes(wal_dir(server) / "remove_schema.wal",
               wal_file(*wal_format::frame_record(4, wal_format::encode(schema))));
  append_bytes(wal_dir(server) / "watermarks.bin", wal_format::encode_watermarks({1, 0, 0, 0, 0, 0, 0, 0}));

  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  EXPECT_TRUE(watermarks_reach(server, {3, 0, 0, 0, 0, 4, 0, 0})) << server.log_text();
  stop_cleanly(server);
  EXPECT_EQ(server.log_text().find("ERROR kestrova_bin::tasks"), std::string::npos) << server.log_text();
}

TEST(BackgroundTasks, AnIndexLogThatCannotBeOpenedLeavesTheServerRunningWithoutIt) {
  ServerProcess server;
  append_bytes(wal_dir(server), "not a directory");
  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  ASSERT_TRUE(server.wait_for_log("— running without WAL (index crash-safety degraded)")) << server.log_text();
  EXPECT_NE(server.log_text().find("ERROR kestrova_bin: Failed to open index WAL at '" + wal_dir(server).string() +
                                   "': "),
            std::string::npos)
      << server.log_text();
  stop_cleanly(server);
}

// A SIGTERM soon after a start that replayed a large backlog still ends the process promptly; whatever
// the first run did not finish is replayed by the next one.
TEST(BackgroundTasks, ShutdownOverALargeReplayedBacklogIsPrompt) {
  ServerProcess server;
  constexpr std::uint64_t kRecords = 120000;  // more than a queue group holds
  std::string bytes;
  for (std::uint64_t seq = 1; seq <= kRecords; ++seq) bytes += global_keys_record(seq);
  append_bytes(wal_dir(server) / "add_global_keys.wal", wal_file(bytes));

  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  stop_cleanly(server, 10s);

  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  EXPECT_TRUE(watermarks_reach(server, {0, 0, 0, 0, 0, 0, kRecords, 0})) << server.log_text();
  stop_cleanly(server, 10s);
}

// With a snapshot rate set, each pass rewrites the in-memory structure file; the loop's wait does not
// hold up shutdown.
TEST(BackgroundTasks, TheSnapshotLoopRewritesTheStructureFileAtItsRate) {
  ServerProcess server;
  server.set_env("KESTROVA_SNAPSHOT_RATE", "1");
  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  const fs::path structure = server.inmemory_structure_file();
  const std::string saved = read_file(structure);
  ASSERT_FALSE(saved.empty());
  fs::remove(structure);
  bool rewritten = false;
  for (int i = 0; i < 100 && !rewritten; ++i) {
    std::this_thread::sleep_for(100ms);
    rewritten = fs::exists(structure);
  }
  EXPECT_TRUE(rewritten);
  stop_cleanly(server, 5s);
  EXPECT_EQ(read_file(structure), saved);
}

}  // namespace
}  // namespace kestrova::e2e
