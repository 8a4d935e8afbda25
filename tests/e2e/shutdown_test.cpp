// The stop against clients still at work on persistent keyspaces: every request on an open connection is
// answered as it asked or refused as stopping, and only a start after a stop that was not clean checks
// the index registrations against the records.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support/persistent_fixture.hpp"
#include "tests/e2e/support/polling.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kStopping = "Server is stopping";
const std::string kNotClean = "The last stop was not clean";
const std::string kChecked = "The index registrations are checked against the records\n";

class Shutdown : public PersistentDataServer {
 protected:
  std::string line(const std::string& command, nlohmann::json fields) const {
    nlohmann::json request = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], command));
    request["persistent"] = true;
    request.update(fields);
    return request.dump() + "\n";
  }

  std::size_t not_clean_starts() const {
    const std::string log = server_.log_text();
    std::size_t found = 0;
    for (auto at = log.find(kNotClean); at != std::string::npos; at = log.find(kNotClean, at + 1)) ++found;
    return found;
  }
};

// Writers, readers and lookups pipelined on open connections while SIGTERM lands: the stop is clean, and
// each reply is a success or the stopping refusal (never "Store s not found", which the store being
// closed would otherwise give).
TEST_F(Shutdown, RequestsOnOpenConnectionsAreAnsweredOrRefusedAsStopping) {
  constexpr int kClients = 4;
  constexpr int kBatch = 40;
  const std::string key = nlohmann::json::parse(send("insert_value", {{"value", R"({"a":1})"}}))["payload"];
  const std::string batch = [&] {
    std::string lines;
    for (int i = 0; i < kBatch / 4; ++i) {
      lines += line("insert_value", {{"value", R"({"a":2})"}});
      lines += line("update_value", {{"key", key}, {"value", R"({"b":3})"}});
      lines += line("get_value", {{"key", key}});
      lines += line("lookup_keys", {{"search_criteria", R"({"a":1})"}});
    }
    return lines;
  }();

  std::atomic<int> running = 0;
  std::vector<std::vector<std::string>> replies(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      LineClient client(server_.port());
      ++running;
      for (int round = 0; round < 5000; ++round) {
        if (!client.send(batch)) return;
        for (int i = 0; i < kBatch; ++i) {
          std::string reply = client.read_line();
          if (reply.empty()) return;
          replies[c].push_back(std::move(reply));
        }
      }
    });
  }
  while (running < kClients) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(stops_cleanly(server_));
  for (auto& client : clients) client.join();

  std::size_t answered = 0;
  for (const auto& lines : replies) {
    for (const auto& text : lines) {
      const auto reply = nlohmann::json::parse(text);
      if (reply["status"] == true) {
        ++answered;
        continue;
      }
      EXPECT_EQ(reply["error"], kStopping) << text;
    }
  }
  EXPECT_GT(answered, 0u);

  // The stop was clean: the next start has nothing to check.
  start_ready(server_);
  EXPECT_EQ(not_clean_starts(), 0u);
}

// Bulk writes that wait for their index work, one after another on each connection, while SIGTERM lands
// after some have been answered: a write released by one indexer turn queues its next one's work during the turn after it,
// and when that is the indexer's last turn the work is never applied by this run. Such waits end with
// the stop, refused as stopping, and the stop is still clean (it does not wait them out).
TEST_F(Shutdown, WritesWaitingForTheirIndexWorkEndWithTheStop) {
  constexpr int kClients = 4;
  const std::vector<std::string> values(50, R"({"a":1,"b":"x"})");
  const std::string request = line("insert_bulk", {{"bulk_values", values}, {"wait_for_index", true}});

  std::atomic<int> answered = 0;
  std::vector<std::vector<std::string>> replies(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      LineClient client(server_.port());
      for (int round = 0; round < 2000; ++round) {
        if (!client.send(request)) return;
        std::string reply = client.read_line();
        if (reply.empty()) return;
        replies[c].push_back(std::move(reply));
        ++answered;
      }
    });
  }
  // Two answers per connection: the indexer has taken more than one turn.
  EXPECT_TRUE(eventually([&] { return answered >= 2 * kClients; }, 60s));
  ASSERT_TRUE(stops_cleanly(server_));
  for (auto& client : clients) client.join();

  for (const auto& lines : replies) {
    for (const auto& text : lines) {
      const auto reply = nlohmann::json::parse(text);
      if (reply["status"] != true) {
        EXPECT_EQ(reply["error"], kStopping) << text;
      }
    }
  }
  start_ready(server_);
  EXPECT_EQ(not_clean_starts(), 0u) << server_.log_text();
}

// A kill leaves no clean stop behind, so the start after it checks the registrations (in the background,
// after it listens); a clean stop after that start leaves one again.
TEST_F(Shutdown, OnlyAStartAfterAKillChecksTheRegistrations) {
  ASSERT_EQ(nlohmann::json::parse(send("insert_value", {{"value", R"({"a":1})"}}))["status"], true);
  ASSERT_TRUE(server_.stop(SIGKILL));
  start_ready(server_);
  EXPECT_TRUE(server_.wait_for_log(kNotClean));
  // A stop before the check is done would leave it to the next start again.
  EXPECT_TRUE(server_.wait_for_log(kChecked));
  ASSERT_TRUE(stops_cleanly(server_));
  start_ready(server_);
  EXPECT_EQ(not_clean_starts(), 1u) << server_.log_text();
}

}  // namespace
}  // namespace kestrova::e2e
