// The value index against racing writers in the real server: inserts and deletes of the same client keys,
// and updates of one key, sent over two connections at once. Whatever order their index work reaches the
// indexer in, once it has caught up every key a lookup finds exists and holds the value it was found under.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kKeys = 3000;
constexpr int kBatch = 250;  // requests written before their replies are read

class IndexOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    set_superowner(server_, kRoot);
    start_ready(server_);
    LineClient client(server_.port());
    ASSERT_NO_FATAL_FAILURE(create_inmemory_keyspace(client, "s", "k"));
  }

  void TearDown() override { EXPECT_TRUE(stops_cleanly(server_)); }

  static std::string line(const std::string& command, nlohmann::json fields) {
    nlohmann::json request = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], command));
    request.update(fields);
    return request.dump() + "\n";
  }
  static std::string grp(const std::string& value) { return nlohmann::json{{"grp", value}}.dump(); }

  // Sends the request of every key on its own connection, `kBatch` at a time, reading the replies of each
  // batch before the next; returns the replies.
  std::vector<std::string> pipeline(const std::function<std::string(int)>& request) {
    LineClient client(server_.port());
    std::vector<std::string> replies;
    for (int first = 1; first <= kKeys; first += kBatch) {
      std::string batch;
      for (int key = first; key < first + kBatch && key <= kKeys; ++key) batch += request(key);
      client.send(batch);
      for (int key = first; key < first + kBatch && key <= kKeys; ++key) replies.push_back(client.read_line());
    }
    return replies;
  }

  // Two pipelines side by side.
  void race(const std::function<std::string(int)>& one, const std::function<std::string(int)>& other) {
    std::vector<std::string> first;
    std::thread side([&] { first = pipeline(one); });
    const auto second = pipeline(other);
    side.join();
    ASSERT_EQ(first.size(), static_cast<std::size_t>(kKeys));
    ASSERT_EQ(second.size(), static_cast<std::size_t>(kKeys));
    for (const auto& reply : first) ASSERT_FALSE(reply.empty());
    for (const auto& reply : second) ASSERT_FALSE(reply.empty());
  }

  std::set<std::string> lookup(LineClient& client, const std::string& value) {
    const auto reply = nlohmann::json::parse(round_trip(client, line("lookup_keys", {{"search_criteria", grp(value)}})));
    EXPECT_TRUE(reply["status"].get<bool>()) << reply.dump();
    return reply["payload"].get<std::set<std::string>>();
  }

  // The lookups of `values`, once the indexer has caught up: the same answers twice, half a second apart.
  std::vector<std::set<std::string>> settled(LineClient& client, const std::vector<std::string>& values) {
    auto all = [&] {
      std::vector<std::set<std::string>> found;
      for (const auto& value : values) found.push_back(lookup(client, value));
      return found;
    };
    auto before = all();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(500ms);
      auto now = all();
      if (now == before) return now;
      before = std::move(now);
    }
    ADD_FAILURE() << "the index did not settle";
    return before;
  }

  // Every key found under `value` exists and holds that value.
  void expect_found_keys_hold(LineClient& client, const std::set<std::string>& keys, const std::string& value) {
    for (const auto& key : keys) {
      const auto reply = nlohmann::json::parse(round_trip(client, line("get_value", {{"key", key}})));
      ASSERT_TRUE(reply["status"].get<bool>()) << "key " << key << " was found under " << value
                                               << " but does not exist: " << reply.dump();
      EXPECT_EQ(nlohmann::json::parse(reply["payload"].get<std::string>())["grp"], value) << key;
    }
  }

  ServerProcess server_;
};

TEST_F(IndexOrder, RacingWritersLeaveNoStaleLookupHit) {
  // Inserts under client keys and deletes of the same keys.
  race([](int key) { return line("insert_custom_key_value", {{"key", std::to_string(key)}, {"value", grp("x")}}); },
       [](int key) { return line("delete_key", {{"key", std::to_string(key)}}); });
  LineClient client(server_.port());
  const auto x = settled(client, {"x"})[0];
  expect_found_keys_hold(client, x, "x");

  // Every key stored again with another value: none is found under its old one.
  for (int key = 1; key <= kKeys; ++key) round_trip(client, line("delete_key", {{"key", std::to_string(key)}}));
  race([](int key) { return line("insert_custom_key_value", {{"key", std::to_string(key)}, {"value", grp("y")}}); },
       [](int key) { return line("get_value", {{"key", std::to_string(key)}}); });
  auto found = settled(client, {"x", "y"});
  EXPECT_TRUE(found[0].empty()) << found[0].size() << " keys still found under their old value";
  EXPECT_EQ(found[1].size(), static_cast<std::size_t>(kKeys));

  // Two updates of every key at once: each key is found under the value that won, and only there.
  race([](int key) { return line("update_value", {{"key", std::to_string(key)}, {"value", grp("a")}}); },
       [](int key) { return line("update_value", {{"key", std::to_string(key)}, {"value", grp("b")}}); });
  found = settled(client, {"y", "a", "b"});
  EXPECT_TRUE(found[0].empty());
  EXPECT_EQ(found[1].size() + found[2].size(), static_cast<std::size_t>(kKeys));
  expect_found_keys_hold(client, found[1], "a");
  expect_found_keys_hold(client, found[2], "b");
}

}  // namespace
}  // namespace kestrova::e2e
