// Servers started with the superowner kRoot, with short forms of administrative and data requests. The
// server stops (cleanly, or the test fails) after each test.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {

class SuperownerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    set_superowner(server_, kRoot);
    start_ready(server_);
  }

  void TearDown() override {
    if (server_.pid() != -1) {
      EXPECT_TRUE(stops_cleanly(server_));
    }
  }

  std::string raw(const std::vector<std::string>& tokens) {
    LineClient client(server_.port());
    return round_trip(client, raw_line(tokens, kRoot));
  }

  // Store "s" with the keyspaces "k" and "users", both of one class.
  void create_store_and_keyspaces(bool persistent) {
    ASSERT_EQ(raw({"create-store", "store", "s"}), success("Store created"));
    for (const char* keyspace : {"k", "users"}) {
      ASSERT_EQ(raw({"create-keyspace", "store", "s", "keyspace", keyspace, "persistent", persistent ? "y" : "n",
                     "distributed", "n", "cache", "8", "compression", "n"}),
                success("Keyspace created"));
    }
  }

  ServerProcess server_;
};

// The persistent keyspaces "k" and "users" in store "s".
class PersistentDataServer : public SuperownerServer {
 protected:
  void SetUp() override {
    SuperownerServer::SetUp();
    create_store_and_keyspaces(true);
  }

  // A data request as the superowner on the persistent keyspace s/k with the given fields over the
  // defaults.
  std::string send(LineClient& client, const std::string& command, nlohmann::json fields = nlohmann::json::object()) {
    nlohmann::json line = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], command));
    line["persistent"] = true;
    line.update(fields);
    return round_trip(client, line.dump() + "\n");
  }
  std::string send(const std::string& command, nlohmann::json fields = nlohmann::json::object()) {
    LineClient client(server_.port());
    return send(client, command, std::move(fields));
  }
};

}  // namespace kestrova::e2e
