// Everything the server derives from the records (the value, schema, timestamp and pointer indexes, and for
// persistent keyspaces the per-volume key registrations and their counts) against writers that race on
// the same keys, and against a kill: once the background work has settled, each lookup names exactly the
// records that hold what it asks for, and the counts equal the records.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support/persistent_fixture.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kRacedKeys = 200;
constexpr int kKeysPerBatch = 50;  // keys whose requests are written before their replies are read
constexpr int kDeletesPerKey = 8;
const std::string kWhen = "2000-01-01 00:00:00";

// The lookups whose answers must follow the records, by name.
using Answers = std::map<std::string, std::set<std::string>>;

class Convergence : public SuperownerServer {
 protected:
  // Keyspace "k" of the class under test with the enforced schema "person", and "users" beside it, which
  // holds the one record every written value points at.
  void create_keyspaces(bool persistent) {
    persistent_ = persistent;
    create_store_and_keyspaces(persistent);
    if (HasFatalFailure()) return;
    ASSERT_EQ(raw({"enforce-schema", "store", "s", "keyspace", "k", "any", persistent ? "y" : "n", "schema_name",
                   "person", "schema_content",
                   "{'name':['String'],'grp':['String'],'timestamps':['Object'],'pointers':['Object']}"}),
              success("Schema enforced"));
    const auto target = nlohmann::json::parse(send_one("insert_value", {{"keyspace", "users"}, {"value", "{}"}}));
    ASSERT_EQ(target["status"], true) << target.dump();
    target_ = target["payload"].get<std::string>();
  }

  std::string line(const std::string& command, nlohmann::json fields) const {
    nlohmann::json request = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], command));
    request["persistent"] = persistent_;
    request.update(fields);
    return request.dump() + "\n";
  }
  std::string send_one(const std::string& command, nlohmann::json fields) {
    LineClient client(server_.port());
    return round_trip(client, line(command, std::move(fields)));
  }

  // A value of the schema with a group, a timestamp field and a pointer, each of which an index files.
  std::string value(const std::string& group) const {
    return nlohmann::json{{"name", "n"},
                          {"grp", group},
                          {"timestamps", {{"at", kWhen}}},
                          {"pointers", {{"p", {"users", target_}}}}}
        .dump();
  }
  std::string insert(int key, const std::string& group) const {
    return line("insert_custom_key_value", {{"key", std::to_string(key)}, {"value", value(group)}, {"schema", "person"}});
  }
  std::string remove(int key) const { return line("delete_key", {{"key", std::to_string(key)}}); }

  // Sends the requests of every key (one or more lines each), `kKeysPerBatch` keys at a time on one connection,
  // reading each batch's replies before the next.
  void pipeline(const std::function<std::string(int)>& requests) {
    LineClient client(server_.port());
    for (int first = 1; first <= kRacedKeys; first += kKeysPerBatch) {
      std::string batch;
      for (int key = first; key < first + kKeysPerBatch; ++key) batch += requests(key);
      client.send(batch);
      for (auto lines = std::ranges::count(batch, '\n'); lines > 0; --lines) ASSERT_FALSE(client.read_line().empty());
    }
  }
  void race(const std::function<std::string(int)>& one, const std::function<std::string(int)>& other) {
    std::thread side([&] { pipeline(one); });
    pipeline(other);
    side.join();
  }

  std::set<std::string> lookup(LineClient& client, nlohmann::json fields) {
    const auto reply = nlohmann::json::parse(round_trip(client, line("lookup_keys", std::move(fields))));
    // An in-memory schema that no record holds is not known to its index.
    if (reply["error"] == "Schema not found: person") return {};
    EXPECT_EQ(reply["status"], true) << reply.dump();
    return reply["payload"].is_array() ? reply["payload"].get<std::set<std::string>>() : std::set<std::string>{};
  }

  // Each index's answer, and the per-volume counts (persistent keyspaces).
  Answers answers(LineClient& client) {
    const auto by_group = [&](const std::string& group) {
      return lookup(client, {{"search_criteria", nlohmann::json{{"grp", group}}.dump()}});
    };
    Answers found{
        {"value x", by_group("x")},
        {"value b", by_group("b")},
        {"value c", by_group("c")},
        {"schema", lookup(client, {{"search_criteria", "{}"}, {"schema", "person"}})},
        {"timestamp", lookup(client, {{"search_criteria", R"({"at":{"after_timestamp":"1999-01-01 00:00:00"}})"}})},
        {"pointer",
         lookup(client, {{"search_criteria", nlohmann::json{{"pointers", {{"p", {"users", target_}}}}}.dump()}})},
    };
    if (persistent_) {
      const auto listing = nlohmann::json::parse(raw({"get-structure-available"}));
      std::uint64_t registered = 0;
      for (const auto& [volume, count] : listing["payload"]["structure"]["s"]["persistent"]["k"]["index_counts"].items()) {
        registered += count.get<std::uint64_t>();
      }
      found["index_counts"] = {std::to_string(registered)};
    }
    return found;
  }

  std::vector<std::string> listed(LineClient& client, nlohmann::json volumes) {
    nlohmann::json fields = {{"limit_output", {{"start", 0}, {"stop", 1000000}}}};
    if (!volumes.empty()) fields["volumes"] = std::move(volumes);
    const auto reply = nlohmann::json::parse(round_trip(client, line("get_keys", std::move(fields))));
    EXPECT_EQ(reply["status"], true) << reply.dump();
    return reply["payload"].is_array() ? reply["payload"].get<std::vector<std::string>>() : std::vector<std::string>{};
  }

  // What every answer should be, from the records themselves: those of each group, those that carry the
  // timestamp and the pointer, every one of them of the schema.
  Answers records(LineClient& client) {
    Answers expected{{"value x", {}}, {"value b", {}}, {"value c", {}}, {"schema", {}}, {"timestamp", {}},
                     {"pointer", {}}};
    auto keys = listed(client, nlohmann::json::array({"0"}));
    for (auto& key : listed(client, nlohmann::json::array())) keys.push_back(std::move(key));
    for (const auto& key : keys) {
      const auto reply = nlohmann::json::parse(round_trip(client, line("get_value", {{"key", key}})));
      if (reply["status"] != true) continue;
      const auto value = nlohmann::json::parse(reply["payload"].get<std::string>());
      expected["value " + value["grp"].get<std::string>()].insert(key);
      expected["schema"].insert(key);
      // Stored as written, or (persistent) with the timestamp and pointer fields lifted to the top.
      if (value.contains("timestamps") || value.contains("at")) expected["timestamp"].insert(key);
      if (value.contains("pointers") || value.contains("p")) expected["pointer"].insert(key);
    }
    if (persistent_) expected["index_counts"] = {std::to_string(expected["schema"].size())};
    return expected;
  }

  // Background work (queued index items, and after a kill the check of every volume) may still be
  // running when the writers stop, so the answers are polled until they name the records, for at most
  // a minute; the records themselves no longer change.
  void expect_converged() {
    LineClient client(server_.port());
    const Answers expected = records(client);
    Answers found = answers(client);
    for (int i = 0; i < 120 && found != expected; ++i) {
      std::this_thread::sleep_for(500ms);
      found = answers(client);
    }
    for (const auto& [name, keys] : expected) {
      EXPECT_EQ(found.at(name), keys) << name << ": " << found.at(name).size() << " found, " << keys.size()
                                      << " records";
    }
  }

  bool persistent_ = false;
  std::string target_;
};

class RacingWriters : public Convergence, public ::testing::WithParamInterface<bool> {};

// A delete and an insert of one key queue their index work after their record writes, so the work of the
// write that came last can reach the indexer first: here deletes of each key follow one another while
// the insert of the key comes in between, and a delete's short work overtakes the insert's.
TEST_P(RacingWriters, DeletesAgainstSchemaInsertsLeaveNoStaleEntry) {
  ASSERT_NO_FATAL_FAILURE(create_keyspaces(GetParam()));
  const auto deletes = [&](int key) {
    std::string lines;
    for (int i = 0; i < kDeletesPerKey; ++i) lines += remove(key);
    return lines;
  };
  for (int round = 0; round < 3; ++round) {
    race(deletes, [&](int key) { return insert(key, "x"); });
  }
  expect_converged();
  // Everything deleted afterwards: nothing is left anywhere.
  race([&](int key) { return remove(key); }, [&](int key) { return remove(key); });
  expect_converged();
  if (!GetParam()) return;
  // The persistent indexes and counts hold across a restart.
  race([&](int key) { return insert(key, "x"); }, [&](int key) { return remove(key); });
  expect_converged();
  ASSERT_TRUE(stops_cleanly(server_));
  start_ready(server_);
  expect_converged();
}

INSTANTIATE_TEST_SUITE_P(BothClasses, RacingWriters, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Persistent" : "Inmemory"; });

// Writers of single records, of updates and of bulks until a kill, the bulks keeping the index queues
// full so that writes wait for room: after the restart the counts equal the records, and every record
// (those of the bulks too) is found by the value it holds. The kill often falls between the writes of a
// volume's two global-keys trees, whose replayed registrations must not count a key twice.
TEST_F(Convergence, AKillLeavesCountsAndLookupsAsTheRecordsStand) {
  ASSERT_NO_FATAL_FAILURE(create_keyspaces(true));
  // The records the updates go to, the only ones of the keyspace so far.
  std::vector<std::string> updated;
  {
    LineClient client(server_.port());
    const std::vector<std::string> plain(100, nlohmann::json{{"grp", "b"}, {"name", "n"}}.dump());
    ASSERT_EQ(round_trip(client, line("insert_bulk", {{"bulk_values", plain}, {"schema", "person"}})), kNullSuccess);
    updated = listed(client, nlohmann::json::array());
    ASSERT_EQ(updated.size(), plain.size());
  }
  std::atomic<bool> stop = false;
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    LineClient client(server_.port());
    for (int round = 0; round < 1000 && !stop; ++round) {
      const std::string group = nlohmann::json{{"grp", round % 2 == 0 ? "c" : "b"}}.dump();
      std::string batch;
      for (const auto& key : updated) batch += line("update_value", {{"key", key}, {"value", group}});
      if (!client.send(batch)) return;
      for (std::size_t key = 0; key < updated.size(); ++key) {
        if (client.read_line().empty()) return;
      }
    }
  });
  writers.emplace_back([&] {
    LineClient client(server_.port());
    for (int round = 0; round < 1000 && !stop; ++round) {
      std::string batch;
      for (int key = 1; key <= kRacedKeys; ++key) batch += (key + round) % 3 == 0 ? remove(key) : insert(key, "x");
      if (!client.send(batch)) return;
      for (int key = 1; key <= kRacedKeys; ++key) {
        if (client.read_line().empty()) return;
      }
    }
  });
  writers.emplace_back([&] {
    LineClient client(server_.port());
    const std::vector<std::string> bulk(500, nlohmann::json{{"grp", "b"}, {"name", "n"}}.dump());
    for (int round = 0; round < 1000 && !stop; ++round) {
      if (!client.send(line("insert_bulk", {{"bulk_values", bulk}, {"schema", "person"}}))) return;
      if (client.read_line().empty()) return;
    }
  });
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(server_.stop(SIGKILL));
  stop = true;
  for (auto& writer : writers) writer.join();

  start_ready(server_);
  expect_converged();
}

}  // namespace
}  // namespace kestrova::e2e
