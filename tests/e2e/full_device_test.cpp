// A persistent keyspace whose data directory fills up: every write is acknowledged and durable or
// refused, reads, listings and deletes answer while the device is full, SIGTERM still ends the server
// cleanly, and after the file system grows a restart finds every acknowledged record, after a clean stop
// as after a kill. The data directory is a small tmpfs of its own, which needs root; elsewhere the test is
// skipped.
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support/persistent_fixture.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;

// A tmpfs mounted on a directory of the test's own base directory, unmounted when dropped whatever
// happened (detached if a server still holds it).
class TmpfsMount {
 public:
  explicit TmpfsMount(fs::path where) : where_(std::move(where)) {
    fs::create_directories(where_);
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=64m") == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool resize(const std::string& size) {
    return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

std::string record_of(std::size_t n) { return "record " + std::to_string(n) + " " + std::string(8192, 'x'); }

// The parameter is the signal that stops the server while the device is full.
class FullDevice : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!mount_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount_.error();
    set_superowner(server_, kRoot);
    start_ready(server_);
    LineClient client(server_.port());
    ASSERT_EQ(round_trip(client, raw_line({"create-store", "store", "s"}, kRoot)), success("Store created"));
    ASSERT_EQ(round_trip(client, raw_line({"create-keyspace", "store", "s", "keyspace", "k", "persistent", "y",
                                           "distributed", "n", "cache", "16", "compression", "n"},
                                          kRoot)),
              success("Keyspace created"));
  }

  std::string send(LineClient& client, const std::string& command, nlohmann::json fields) {
    nlohmann::json line = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], command));
    line["persistent"] = true;
    line.update(fields);
    return round_trip(client, line.dump() + "\n");
  }

  ServerProcess server_;
  // Declared after the server: unmounted before the server's directory is removed.
  TmpfsMount mount_{server_.base_dir() / ".kestrova" / "data"};
};

TEST_P(FullDevice, NothingAcknowledgedIsLostAndTheServerAnswersWhileFull) {
  struct Acknowledged {
    std::string key;
    std::size_t record;
  };
  std::vector<Acknowledged> acknowledged;
  LineClient client(server_.port());
  // 64 MiB hold fewer than 8,192 records of 8 KiB.
  std::size_t refused = 0;
  std::size_t n = 0;
  for (; n < 12000 && refused == 0; ++n) {
    const auto reply = nlohmann::json::parse(send(client, "insert_value", {{"value", record_of(n)}}));
    ASSERT_TRUE(reply.is_object());
    if (reply["status"] == true) {
      acknowledged.push_back({reply["payload"].get<std::string>(), n});
    } else {
      ++refused;
    }
  }
  ASSERT_EQ(refused, 1u) << "the device never filled";
  for (std::size_t more = 0; more < 40; ++more, ++n) {
    const auto reply = nlohmann::json::parse(send(client, "insert_value", {{"value", record_of(n)}}));
    if (reply["status"] == true) acknowledged.push_back({reply["payload"].get<std::string>(), n});
  }
  ASSERT_GT(acknowledged.size(), 1000u);
  EXPECT_TRUE(server_.wait_for_log("No space left on device")) << "a refused write's cause is not logged";

  // While full: the newest records read back, a window of keys is listed, and deletes go through.
  for (std::size_t i = acknowledged.size() - 100; i < acknowledged.size(); ++i) {
    EXPECT_EQ(send(client, "get_value", {{"key", acknowledged[i].key}}),
              success_json(nlohmann::json(record_of(acknowledged[i].record)).dump()));
  }
  const auto window = nlohmann::json::parse(
      send(client, "get_keys", {{"latest_volume", true}, {"limit_output", {{"start", 0}, {"stop", 10}}}}));
  ASSERT_EQ(window["status"], true) << window.dump();
  EXPECT_EQ(window["payload"].size(), 10u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(send(client, "delete_key", {{"key", acknowledged[i].key}}), kNullSuccess) << "delete while full";
  }
  const std::vector<Acknowledged> removed(acknowledged.begin(), acknowledged.begin() + 20);
  acknowledged.erase(acknowledged.begin(), acknowledged.begin() + 20);

  if (GetParam() == SIGTERM) {
    ASSERT_TRUE(stops_cleanly(server_));
  } else {
    // Well past the flusher's period, so that everything acknowledged has been written.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(server_.stop(SIGKILL));
  }
  ASSERT_TRUE(mount_.resize("256m"));
  start_ready(server_);
  LineClient after(server_.port());
  for (const Acknowledged& record : acknowledged) {
    ASSERT_EQ(send(after, "get_value", {{"key", record.key}}),
              success_json(nlohmann::json(record_of(record.record)).dump()))
        << "acknowledged record " << record.record << " of " << n;
  }
  for (const Acknowledged& record : removed) {
    EXPECT_EQ(send(after, "get_value", {{"key", record.key}}), failure("Key not found: " + record.key));
  }
  EXPECT_EQ(nlohmann::json::parse(send(after, "insert_value", {{"value", record_of(n)}}))["status"], true);
  EXPECT_TRUE(stops_cleanly(server_));
}

INSTANTIATE_TEST_SUITE_P(Stops, FullDevice, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Kill"; });

}  // namespace
}  // namespace kestrova::e2e
