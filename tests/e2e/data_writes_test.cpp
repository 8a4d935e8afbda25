// The write commands over the real server on an in-memory keyspace: each command's replies, the client
// vector's refusal, the index work that follows inserts, updates and deletes, and the bulk commands.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

class DataWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    set_superowner(server_, kRoot);
    start_ready(server_);
    LineClient client(server_.port());
    ASSERT_NO_FATAL_FAILURE(create_inmemory_keyspace(client, "s", "k"));
  }

  void TearDown() override {
    const auto end = server_.stop(SIGTERM);
    EXPECT_TRUE(end && end->exited_with(0)) << server_.stderr_text() << server_.log_text();
  }

  // A data request as the superowner on s/k with the given fields over the defaults.
  std::string send(LineClient& client, const std::string& command, nlohmann::json fields = nlohmann::json::object()) {
    nlohmann::json line = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], command));
    line.update(fields);
    return round_trip(client, line.dump() + "\n");
  }

  // The key an insert answered with; a failure fails the test.
  std::string inserted_key(LineClient& client, const std::string& value) {
    const auto reply = nlohmann::json::parse(send(client, "insert_value", {{"value", value}}));
    EXPECT_EQ(reply["status"], true) << reply.dump();
    return reply["payload"].is_string() ? reply["payload"].get<std::string>() : std::string();
  }

  std::uint64_t length(LineClient& client) {
    return nlohmann::json::parse(send(client, "get_len"))["payload"]["len"].get<std::uint64_t>();
  }

  // The keys lookup_keys finds for `criteria` once they equal `expected`, or after five seconds: the
  // indexer applies queued work every 100 ms.
  std::string lookup_until(LineClient& client, const std::string& criteria, const std::string& expected) {
    std::string reply;
    for (int i = 0; i < 100; ++i) {
      reply = send(client, "lookup_keys", {{"search_criteria", criteria}});
      if (reply == success_json(expected)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return reply;
  }

  // How many keys lookup_keys finds for `criteria` once that is `expected`, or after five seconds.
  std::size_t count_until(LineClient& client, const std::string& criteria, std::size_t expected) {
    std::size_t count = 0;
    for (int i = 0; i < 100; ++i) {
      count = nlohmann::json::parse(send(client, "lookup_keys", {{"search_criteria", criteria}}))["payload"].size();
      if (count == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return count;
  }

  ServerProcess server_;
};

TEST_F(DataWrites, SingleWriteReplies) {
  LineClient client(server_.port());
  const std::string key = inserted_key(client, R"({"name":"ann","age":30})");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(send(client, "get_value", {{"key", key}}), success_json(R"("{\"name\":\"ann\",\"age\":30}")"));

  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"command", "insert_value"}, {"persistent", true}}, failure("Keyspace k not found")},
      {{{"command", "insert_value"}, {"value", "{}"}, {"keyspace", "nope"}}, failure("Internal system error")},
      {{{"command", "insert_value"}, {"value", "{}"}, {"expire", 4294967295ull}},
       failure("expire of 4294967295 seconds reaches past the latest expiry second 4294967295")},
      {{{"command", "update_value"}}, failure("No key provided")},
      {{{"command", "update_value"}, {"key", "x1"}}, failure("Key parsing error x1")},
      {{{"command", "update_value"}, {"key", "999"}, {"value", R"({"age":1})"}}, failure("Key not found: 999")},
      {{{"command", "update_value"}, {"key", "+" + key}, {"value", R"({"age":31})"}}, kNullSuccess},
      {{{"command", "update_value"}, {"key", "00" + key}, {"value", R"({"age":31})"}},
       success_json(R"({"no_changes":[")" + key + R"("]})")},
      {{{"command", "update_value"}, {"key", key}, {"persistent", true}}, failure("Keyspace k not found")},
      {{{"command", "insert_custom_key_value"}, {"key", "+42"}, {"value", R"({"n":1})"}}, success_json(R"("42")")},
      {{{"command", "insert_custom_key_value"}, {"key", "42"}, {"value", R"({"n":2})"}}, failure("Key already exists")},
      {{{"command", "insert_custom_key_value"}, {"key", "-1"}, {"value", "{}"}}, failure("Key parsing error -1")},
      {{{"command", "insert_custom_key"}, {"key", "43"}}, success_json(R"("43")")},
      {{{"command", "insert_custom_key"}}, failure("Invalid request")},
      {{{"command", "insert_custom_key"}, {"key", "44"}, {"keyspace", "nope"}}, failure("Keyspace nope not found")},
  };
  for (const auto& [fields, reply] : cases) {
    EXPECT_EQ(send(client, fields["command"].get<std::string>(), fields), reply) << fields.dump();
  }
  // A merged record is written back with its members in ascending order.
  EXPECT_EQ(send(client, "get_value", {{"key", key}}), success_json(R"("{\"age\":31,\"name\":\"ann\"}")"));
  EXPECT_EQ(send(client, "get_value", {{"key", "42"}}), success_json(R"("{\"n\":1}")"));
  EXPECT_EQ(send(client, "get_value", {{"key", "43"}}), success_json(R"("")"));
}

// A client vector of the wrong length for the keyspace's model is refused by the vector store, after the
// record is stored with all its follow-up work.
TEST_F(DataWrites, RefusedClientVectorKeepsTheRecordIndexed) {
  LineClient client(server_.port());
  const auto refused = nlohmann::json::parse(
      send(client, "insert_value", {{"value", R"({"tag":"v"})"}, {"semantic_vector", {0.5, 0.5}}}));
  EXPECT_EQ(refused["status"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().ends_with(": vector dimension mismatch: expected 384, got 2\")"))
      << refused.dump();
  EXPECT_EQ(length(client), 1u);
  EXPECT_EQ(count_until(client, R"({"tag":"v"})", 1), 1u);
}

TEST_F(DataWrites, IndexFollowsInsertsUpdatesAndDeletes) {
  LineClient client(server_.port());
  const std::string key = inserted_key(client, R"({"color":"red","size":1})");
  EXPECT_EQ(lookup_until(client, R"({"color":"red"})", "[\"" + key + "\"]"), success_json("[\"" + key + "\"]"));

  ASSERT_EQ(send(client, "update_value", {{"key", key}, {"value", R"({"color":"blue"})"}}), kNullSuccess);
  EXPECT_EQ(lookup_until(client, R"({"color":"blue"})", "[\"" + key + "\"]"), success_json("[\"" + key + "\"]"));
  EXPECT_EQ(lookup_until(client, R"({"color":"red"})", "[]"), success_json("[]"));
  // A member the update left alone stays indexed.
  EXPECT_EQ(lookup_until(client, R"({"size":1})", "[\"" + key + "\"]"), success_json("[\"" + key + "\"]"));

  ASSERT_EQ(send(client, "delete_key", {{"key", key}}), kNullSuccess);
  EXPECT_EQ(lookup_until(client, R"({"size":1})", "[]"), success_json("[]"));
}

TEST_F(DataWrites, BulkInsert) {
  LineClient client(server_.port());
  nlohmann::json values = nlohmann::json::array();
  for (int i = 0; i < 2500; ++i) values.push_back(R"({"i":)" + std::to_string(i) + "}");
  // A pointer to a record that does not exist is refused by the root.
  const std::string refused = R"({"pointers":{"p":["k","1"]}})";
  values[1200] = refused;
  const nlohmann::json failed = {{"failed", {refused}}};
  EXPECT_EQ(send(client, "insert_bulk", {{"bulk_values", values}}),
            R"({"status":false,"payload":)" + failed.dump() + R"(,"error":null})");
  EXPECT_EQ(length(client), 2499u);
  EXPECT_EQ(count_until(client, R"({"i":2499})", 1), 1u);
  EXPECT_EQ(count_until(client, R"({"i":1200})", 0), 0u);

  EXPECT_EQ(send(client, "insert_bulk", {{"bulk_values", nlohmann::json::array()}}), kNullSuccess);
  EXPECT_EQ(send(client, "insert_bulk", {{"bulk_values", {"{}", "{}", "{}"}}, {"semantic_vector_list", {{1.0}, {1.0}}}}),
            failure("semantic vector count mismatch: expected 3, got 2"));
  EXPECT_EQ(send(client, "insert_bulk", {{"bulk_values", {"{}"}}, {"persistent", true}}), failure("Keyspace k not found"));
  EXPECT_EQ(send(client, "insert_bulk", {{"bulk_values", {"{}"}}, {"keyspace", "nope"}}),
            failure("Internal system error"));
  // With vectors each value goes through the single insert, whose refusal ends the request.
  const auto vector_refused = nlohmann::json::parse(
      send(client, "insert_bulk", {{"bulk_values", {"{}", "{}"}}, {"semantic_vector_list", {{1.0}, {1.0}}}}));
  EXPECT_TRUE(vector_refused["error"].get<std::string>().ends_with(": vector dimension mismatch: expected 384, got 1\")"))
      << vector_refused.dump();
  EXPECT_EQ(length(client), 2500u);
}

TEST_F(DataWrites, BulkUpdate) {
  LineClient client(server_.port());
  const std::string a = inserted_key(client, R"({"v":1})");
  const std::string b = inserted_key(client, R"({"v":2})");
  EXPECT_EQ(send(client, "update_bulk", {{"bulk_keys_values", {{a, R"({"v":10})"}, {"+" + b, R"({"v":20})"}}}}),
            kNullSuccess);
  EXPECT_EQ(send(client, "update_bulk", {{"bulk_keys_values", {{a, R"({"v":10})"}}}}),
            success_json(R"({"no_changes":[")" + a + R"("]})"));
  EXPECT_EQ(send(client, "update_bulk", {{"bulk_keys_values", {{a, R"({"v":10})"}, {"999", "{}"}, {"x", "{}"}}}}),
            R"({"status":false,"payload":{"failed":["999","x"],"no_changes":[")" + a + R"("]},"error":null})");
  EXPECT_EQ(send(client, "get_value", {{"key", b}}), success_json(R"("{\"v\":20}")"));
  EXPECT_EQ(lookup_until(client, R"({"v":20})", "[\"" + b + "\"]"), success_json("[\"" + b + "\"]"));
  // A chunk the root refuses as a whole is reported, never answered as success.
  EXPECT_EQ(send(client, "update_bulk", {{"bulk_keys_values", {{a, "{}"}}}, {"persistent", true}}),
            R"({"status":false,"payload":{"failed":[")" + a + R"("]},"error":null})");
  EXPECT_EQ(send(client, "update_bulk", {{"bulk_keys_values", nlohmann::json::object()}}), kNullSuccess);
}

}  // namespace
}  // namespace kestrova::e2e
