// Records of persistent keyspaces over the real server: inserts with their stored texts and refusals,
// pointers and the records that depend on them, client keys and their volumes in both keyspace classes,
// reads, listings, deletes and bulk inserts, across restarts and a kill.
#include <atomic>
#include <chrono>
#include <csignal>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/keys/key.hpp"
#include "tests/e2e/support/persistent_fixture.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

std::string string_payload(const std::string& text) { return success_json(nlohmann::json(text).dump()); }

class PersistentRecords : public PersistentDataServer {
 protected:
  // The key an insert answered with; a failure fails the test.
  std::string inserted(const std::string& value, nlohmann::json fields = nlohmann::json::object()) {
    fields["value"] = value;
    const auto reply = nlohmann::json::parse(send("insert_value", std::move(fields)));
    EXPECT_EQ(reply["status"], true) << reply.dump();
    return reply["payload"].is_string() ? reply["payload"].get<std::string>() : std::string();
  }

  std::uint64_t length(const std::string& keyspace = "k") {
    return nlohmann::json::parse(send("get_len", {{"keyspace", keyspace}}))["payload"]["len"].get<std::uint64_t>();
  }

  std::vector<std::string> keys(nlohmann::json fields) {
    const auto reply = nlohmann::json::parse(send("get_keys", std::move(fields)));
    EXPECT_EQ(reply["status"], true) << reply.dump();
    return reply["payload"].is_array() ? reply["payload"].get<std::vector<std::string>>() : std::vector<std::string>{};
  }

  std::uint32_t current_volume(const std::string& keyspace) {
    const auto text = read_file(server_.persistent_structure_file()).substr(64);
    return nlohmann::json::parse(text)["system_root_persistent_structure"]["s"][keyspace][0].get<std::uint32_t>();
  }
};

TEST_F(PersistentRecords, InsertsStoreTheTextTheyShape) {
  struct Case {
    std::string value;
    std::string stored;  // the reply when the insert is refused
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {R"({"b":1, "a":2.0})", R"({"b":1, "a":2.0})"},
      {"not json", "not json"},
      {R"({"note":"timestamps", "b":1.0, "a":-2})", R"({"a":-2,"b":1.0,"note":"timestamps"})"},
      {R"({"timestamps":{"at":"2024-01-01","odd":7},"at":0,"n":1})", R"({"at":"2024-01-01","n":1,"odd":7})"},
      {R"({"pointers":"x","n":1})", R"({"n":1})"},
      {R"({"pointers":{"p":["users"],"q":["a","b","c"]}})", "{}"},
      {R"({"timestamps":{}})", failure("Timestamp parsing error"), true},
      {R"({"timestamps":"2024-01-01"})", R"({"timestamps":"2024-01-01"})"},
      {R"({"pointers":{"p":["users",1]}})", failure("Invalid request"), true},
      {R"({"pointers":{"p":["users","-1"]}})", failure("Pointing key parsing error -1"), true},
      {R"({"pointers" )", failure("Value parsing error"), true},
  };
  for (const auto& c : cases) {
    const std::string reply = send("insert_value", {{"value", c.value}});
    if (c.refused) {
      EXPECT_EQ(reply, c.stored) << c.value;
      continue;
    }
    const auto key = nlohmann::json::parse(reply)["payload"];
    ASSERT_TRUE(key.is_string()) << c.value << " " << reply;
    EXPECT_EQ(send("get_value", {{"key", key}}), string_payload(c.stored)) << c.value;
  }
  EXPECT_EQ(length(), 7u);
  EXPECT_EQ(send("insert_value", {{"value", "{}"}, {"keyspace", "nope"}}), failure("Keyspace nope not found"));
}

TEST_F(PersistentRecords, PointersAreCheckedBeforeTheRecordIsStored) {
  const std::string user = inserted(R"({"name":"ann"})", {{"keyspace", "users"}});
  const std::string plain = inserted("7", {{"keyspace", "users"}});
  const std::string key = inserted(R"({"pointers":{"author":["users",")" + user + R"("],"n":["users",")" + plain +
                                   R"("]},"title":"t"})");
  ASSERT_FALSE(key.empty());

  // Read options: the stored text, pointed values, their metadata (an object target gains it, another is
  // replaced by it), and the key around the value.
  const std::vector<std::pair<nlohmann::json, std::string>> reads = {
      {{}, R"({"title":"t"})"},
      {{{"with_pointers", true}}, R"({"author":{"name":"ann"},"n":7,"title":"t"})"},
      {{{"pointers_metadata", true}},
       R"({"author":{"__key__":")" + user + R"(","__keyspace__":"users"},"n":{"__key__":")" + plain +
           R"(","__keyspace__":"users"},"title":"t"})"},
      {{{"with_pointers", true}, {"pointers_metadata", true}},
       R"({"author":{"__key__":")" + user + R"(","__keyspace__":"users","name":"ann"},"n":{"__key__":")" + plain +
           R"(","__keyspace__":"users"},"title":"t"})"},
      {{{"key_included", true}}, R"({"__key__":")" + key + R"(","__value__":{"title":"t"}})"},
  };
  for (auto [fields, value] : reads) {
    fields["key"] = key;
    EXPECT_EQ(send("get_value", fields), string_payload(value)) << fields.dump();
  }
  EXPECT_EQ(send("list_all_depending_keys", {{"key", user}, {"keyspace", "users"}}),
            success_json(R"({"k":[")" + key + R"("]})"));
  EXPECT_EQ(send("list_all_depending_keys", {{"key", "12345"}, {"keyspace", "users"}}), success_json("{}"));

  // A refused pointer leaves no record and no depending key behind.
  const std::string missing_volume = key_to_string((Key{77} << 32) + 1);
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"pointers":{"a":["nope","1"]}})", failure("Keyspace nope with corresponding pointer does not exist")},
      {R"({"pointers":{"a":["users",")" + missing_volume + R"("]}})", failure("Internal volume not found 77")},
      {R"({"pointers":{"a":["users",")" + user + R"("],"b":["users","1"]}})", failure("Corresponding pointer 1 not found")},
  };
  for (const auto& [value, reply] : refusals) EXPECT_EQ(send("insert_value", {{"value", value}}), reply) << value;
  EXPECT_EQ(length(), 1u);
  EXPECT_EQ(send("list_all_depending_keys", {{"key", user}, {"keyspace", "users"}}),
            success_json(R"({"k":[")" + key + R"("]})"));

  // Once the pointed keyspace is gone, a read that resolves pointers fails, while the delete stands.
  ASSERT_EQ(raw({"remove-keyspace", "store", "s", "keyspace", "users", "persistent", "y"}), success("Keyspace removed"));
  EXPECT_EQ(send("get_value", {{"key", key}, {"with_pointers", true}}),
            failure("Keyspace users with corresponding pointer does not exist"));
  EXPECT_EQ(send("get_value", {{"key", key}}), string_payload(R"({"title":"t"})"));
  EXPECT_EQ(send("delete_key", {{"key", key}}), kNullSuccess);
  EXPECT_EQ(send("delete_key", {{"key", key}}), failure("Key not found: " + key));
  EXPECT_EQ(length(), 0u);
}

// A record under a client key lives in the volume the key names, in either class of keyspace; a key whose
// volume the keyspace lacks stores nothing.
TEST_F(PersistentRecords, ClientKeysLiveInTheVolumeTheyName) {
  ASSERT_EQ(raw({"create-keyspace", "store", "s", "keyspace", "mem", "persistent", "n", "distributed", "n"}),
            success("Keyspace created"));
  for (const bool persistent : {true, false}) {
    const nlohmann::json base = {{"persistent", persistent}, {"keyspace", persistent ? "k" : "mem"}};
    const auto with = [&base](nlohmann::json fields) {
      fields.update(base);
      return fields;
    };
    EXPECT_EQ(send("insert_custom_key_value", with({{"key", "+42"}, {"value", R"({"n":42})"}})), string_payload("42"));
    EXPECT_EQ(send("insert_custom_key_value", with({{"key", "42"}, {"value", "{}"}})), failure("Key already exists"));
    for (const Key key : {Key{1} << 32, (Key{1} << 40) + 7}) {
      const std::string volume = std::to_string(static_cast<std::uint32_t>(key >> 32));
      for (const char* command : {"insert_custom_key_value", "insert_custom_key"}) {
        EXPECT_EQ(send(command, with({{"key", key_to_string(key)}, {"value", "{}"}})),
                  failure("Internal volume not found " + volume))
            << command << " " << persistent;
      }
    }
    EXPECT_EQ(send("get_value", with({{"key", "42"}})), string_payload(R"({"n":42})"));
    EXPECT_EQ(send("get_keys", with({{"volumes", {"0"}}, {"order", "ascending"}})), success_json(R"(["42"])"));
    EXPECT_EQ(send("get_len", with({})), success_json(R"({"len":1,"volumes":)" + std::string(persistent ? "1" : "2") + "}"))
        << persistent;
    EXPECT_EQ(send("delete_key", with({{"key", "42"}})), kNullSuccess);
    EXPECT_EQ(send("get_value", with({{"key", "42"}})), failure("Key not found: 42"));
  }
  // A client key in the keyspace's current volume is listed with that volume.
  const Key key = (Key{current_volume("k")} << 32) + 5;
  EXPECT_EQ(send("insert_custom_key", {{"key", key_to_string(key)}, {"value", R"({"c":1})"}}),
            string_payload(key_to_string(key)));
  EXPECT_EQ(send("get_value", {{"key", key_to_string(key)}}), string_payload(R"({"c":1})"));
  EXPECT_EQ(keys({{"latest_volume", true}}), std::vector<std::string>{key_to_string(key)});
}

TEST_F(PersistentRecords, ListingsWalkTheSelectedVolumes) {
  std::vector<std::string> ascending;
  for (int i = 0; i < 6; ++i) ascending.push_back(inserted(R"({"i":)" + std::to_string(i) + "}"));
  ASSERT_TRUE(std::ranges::is_sorted(ascending, [](const auto& a, const auto& b) {
    return parse_decimal_key(a).value() < parse_decimal_key(b).value();
  }));
  const auto window = [](const std::vector<std::string>& keys, std::size_t start, std::size_t stop) {
    return std::vector<std::string>(keys.begin() + start, keys.begin() + std::min(stop, keys.size()));
  };
  const auto check_windows = [&](const std::vector<std::string>& listed) {
    std::vector<std::string> descending(listed.rbegin(), listed.rend());
    EXPECT_EQ(keys({{"latest_volume", true}}), descending);
    EXPECT_EQ(keys({{"latest_volume", true}, {"order", "ascending"}}), listed);
    for (const auto& [start, stop] : std::vector<std::pair<int, int>>{{1, 4}, {2, 5}, {0, 100}, {3, 4}}) {
      const nlohmann::json limit = {{"start", start}, {"stop", stop}};
      EXPECT_EQ(keys({{"limit_output", limit}}), window(descending, start, stop)) << start << "," << stop;
      EXPECT_EQ(keys({{"limit_output", limit}, {"order", "ascending"}}), window(listed, start, stop));
      // Volumes the keyspace lacks select every volume but 0.
      EXPECT_EQ(keys({{"limit_output", limit}, {"volumes", {"999", "x"}}}), window(descending, start, stop));
    }
  };
  check_windows(ascending);
  EXPECT_EQ(send("get_keys"), failure("Invalid key range provided"));
  EXPECT_EQ(send("get_keys", {{"latest_volume", true}, {"limit_output", {{"start", 5}}}}),
            failure("Invalid key range provided"));
  EXPECT_EQ(keys({{"latest_volume", true}, {"limit_output", {{"start", 3}, {"stop", 3}}}}), std::vector<std::string>{});
  EXPECT_EQ(send("get_bulk", {{"limit_output", {{"start", 1}, {"stop", 3}}}, {"order", "ascending"}}),
            success_json(R"({"failed":[],"succeeded":["{\"i\":1}","{\"i\":2}"]})"));
  EXPECT_EQ(send("get_bulk", {{"bulk_keys", {ascending[0], "999", "x"}}, {"key_included", true}}),
            success_json(R"({"failed":["x","999"],"succeeded":["{\"__key__\":\")" + ascending[0] +
                         R"(\",\"__value__\":{\"i\":0}}"]})"));

  // Deletes leave gaps; the windows still count the records there are, also after a restart.
  EXPECT_EQ(send("delete_bulk", {{"bulk_keys", {ascending[1], ascending[4]}}}), kNullSuccess);
  ascending.erase(ascending.begin() + 4);
  ascending.erase(ascending.begin() + 1);
  check_windows(ascending);
  ASSERT_TRUE(stops_cleanly(server_));
  start_ready(server_);
  check_windows(ascending);
  EXPECT_EQ(length(), 4u);
}

TEST_F(PersistentRecords, BulkInsertsRefuseWhatASingleInsertRefuses) {
  ASSERT_EQ(raw({"enforce-schema", "store", "s", "keyspace", "k", "any", "y", "schema_name", "person",
                 "schema_content", "{'name':['String']}"}),
            success("Schema enforced"));
  const auto listed_failure = [](const nlohmann::json& failed) {
    return R"({"status":false,"payload":{"failed":)" + failed.dump() + R"(},"error":null})";
  };
  const std::vector<std::string> people = {R"({"name":"a"})", R"({"name":1})", "not json"};
  EXPECT_EQ(send("insert_bulk", {{"bulk_values", people}, {"schema", "person"}}),
            listed_failure({people[1], people[2]}));
  EXPECT_EQ(length(), 1u);

  const std::string user = inserted(R"({"name":"ann"})", {{"keyspace", "users"}});
  const std::vector<std::string> pointing = {R"({"pointers":{"p":["users",")" + user + R"("]},"v":1})",
                                             R"({"pointers":{"p":["users","1"]}})", R"({"pointers" )"};
  EXPECT_EQ(send("insert_bulk", {{"bulk_values", pointing}}), listed_failure({pointing[1]}));
  EXPECT_EQ(length(), 3u);
  const auto depending = nlohmann::json::parse(send("list_all_depending_keys", {{"key", user}, {"keyspace", "users"}}));
  ASSERT_EQ(depending["payload"]["k"].size(), 1u) << depending.dump();
  EXPECT_EQ(send("get_value", {{"key", depending["payload"]["k"][0]}, {"with_pointers", true}}),
            string_payload(R"({"p":{"name":"ann"},"v":1})"));

  // With client vectors a refused value stores nothing of its chunk.
  const nlohmann::json vectors = {{0.5, 0.5}, {0.5, 0.5}};
  EXPECT_EQ(send("insert_bulk", {{"bulk_values", {"{}", R"({"timestamps":{}})"}}, {"semantic_vector_list", vectors}}),
            failure("bulk vector alignment lost because one or more values failed insertion"));
  EXPECT_EQ(length(), 3u);

  // Chunks of a thousand, each one engine batch.
  std::vector<std::string> many(2500, R"({"n":1})");
  EXPECT_EQ(send("insert_bulk", {{"bulk_values", many}}), kNullSuccess);
  EXPECT_EQ(length(), 2503u);
}

// Bulk writes that wait for their index work, pipelined four deep on four connections at once: every
// one is answered, each a success, while the server keeps running. Semantic search is off for the
// keyspace, so the waits are those of the bounded index queues alone, not of the embedding of 8,000
// records.
TEST_F(PersistentRecords, PipelinedBulkWritesWaitingForTheirIndexWorkAreAllAnswered) {
  constexpr int kClients = 4;
  constexpr int kPipelined = 4;
  constexpr std::size_t kRecords = 500;
  ASSERT_EQ(raw({"create-keyspace", "store", "s", "keyspace", "bulk", "persistent", "y", "distributed", "n", "cache",
                 "8", "compression", "n", "semantic", "off"}),
            success("Keyspace created"));
  nlohmann::json line = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], "insert_bulk", "bulk"));
  line["persistent"] = true;
  line["wait_for_index"] = true;
  line["bulk_values"] = std::vector<std::string>(kRecords, R"({"a":1,"b":"x"})");
  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += line.dump() + "\n";

  std::vector<std::vector<std::string>> replies(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      LineClient client(server_.port());
      if (!client.send(requests)) return;
      // A missing reply ends the wait after a minute instead of hanging the test.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (replies[c].size() < kPipelined && std::chrono::steady_clock::now() < give_up) {
        std::string reply = client.read_line();
        if (!reply.empty()) replies[c].push_back(std::move(reply));
      }
    });
  }
  for (auto& client : clients) client.join();
  for (const auto& lines : replies) {
    ASSERT_EQ(lines.size(), std::size_t{kPipelined});
    for (const auto& reply : lines) EXPECT_EQ(reply, kNullSuccess);
  }
  EXPECT_EQ(length("bulk"), kClients * kPipelined * kRecords);
}

// Three writers insert until the server is killed: after the restart every key holds what was sent under
// it, nothing acknowledged well before the kill is missing, and the global-key positions stay as the
// first restart left them through a second one. The flusher seals every 500 ms, then cleans for up to half
// a period before it syncs; on a loaded machine its sleeps overrun too, so "well before" is two seconds.
TEST_F(PersistentRecords, AKillLosesNothingAcknowledgedTwoSecondsBefore) {
  constexpr auto kDurableAfter = std::chrono::seconds(2);
  using Clock = std::chrono::steady_clock;
  struct Acknowledged {
    std::string value;
    Clock::time_point at;
  };
  std::mutex mutex;
  std::map<std::string, Acknowledged> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      LineClient client(server_.port());
      for (int i = 0; i < 20000 && !stop; ++i) {
        const std::string value = R"({"w":)" + std::to_string(w) + R"(,"i":)" + std::to_string(i) + "}";
        const std::string reply = send(client, "insert_value", {{"value", value}, {"wait_for_index", false}});
        if (reply.empty()) return;
        const auto parsed = nlohmann::json::parse(reply);
        if (parsed["status"] != true) continue;
        std::lock_guard lock(mutex);
        acknowledged[parsed["payload"].get<std::string>()] = Acknowledged{value, Clock::now()};
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const Clock::time_point killed = Clock::now();
  ASSERT_TRUE(server_.stop(SIGKILL));
  stop = true;
  for (auto& writer : writers) writer.join();
  ASSERT_GT(acknowledged.size(), 100u);

  start_ready(server_);
  const std::vector<std::string> listed = keys({{"latest_volume", true}});
  for (const std::string& key : listed) {
    auto found = acknowledged.find(key);
    // A record stored just before the kill may have missed its reply.
    if (found == acknowledged.end()) continue;
    EXPECT_EQ(send("get_value", {{"key", key}}), string_payload(found->second.value)) << key;
  }
  std::size_t durable = 0;
  for (const auto& [key, record] : acknowledged) {
    if (killed - record.at < kDurableAfter) continue;
    ++durable;
    EXPECT_EQ(send("get_value", {{"key", key}}), string_payload(record.value)) << key;
  }
  EXPECT_GT(durable, 0u);

  // The positions once the write-ahead log's work is applied, and again after a restart.
  const auto index_counts = [&] {
    nlohmann::json counts;
    for (int i = 0; i < 100; ++i) {
      const auto reply = nlohmann::json::parse(raw({"get-structure-available"}));
      nlohmann::json now = reply["payload"]["structure"]["s"]["persistent"]["k"]["index_counts"];
      if (now == counts) break;
      counts = std::move(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return counts;
  };
  const nlohmann::json settled = index_counts();
  ASSERT_TRUE(stops_cleanly(server_));
  start_ready(server_);
  EXPECT_EQ(index_counts(), settled);
  EXPECT_EQ(keys({{"latest_volume", true}}), listed);
}

}  // namespace
}  // namespace kestrova::e2e
