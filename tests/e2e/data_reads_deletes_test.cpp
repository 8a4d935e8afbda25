// The read, lookup and delete commands over the real server on an in-memory keyspace that holds no record
// yet: each family's reply shape, its errors, and the connection staying usable after each failure.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

// Checks replies as exact text against a server started afresh for each test. SetUp creates
// keyspace s/k and enforces the schema person, and no test stores a record, so the expected
// listings are empty and key lookups miss. Each test opens its own connection and sends its
// requests through send, which lays the test's fields over a default request. Several failing
// requests share that connection, so a reply that broke it would fail the checks after it.
// TearDown also requires the server to stop cleanly.
class DataReadsDeletes : public ::testing::Test {
 protected:
  void SetUp() override {
    set_superowner(server_, kRoot);
    start_ready(server_);
    LineClient client(server_.port());
    // A fatal assertion inside a helper returns only from the helper; this macro makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(create_inmemory_keyspace(client, "s", "k"));
    ASSERT_EQ(round_trip(client, raw_line({"enforce-schema", "store", "s", "keyspace", "k", "any", "n", "schema_name",
                                           "person", "schema_content", "{'name':'String'}"},
                                          kRoot)),
              success("Schema enforced"));
  }

  void TearDown() override { EXPECT_TRUE(stops_cleanly(server_)); }

  // A data request as the superowner on s/k with the given fields over the defaults.
  std::string send(LineClient& client, const std::string& command, nlohmann::json fields = nlohmann::json::object()) {
    nlohmann::json line = nlohmann::json::parse(store_line(kRoot[0], kRoot[1], command));
    // update replaces whole top-level members, so {"keyspace":"nope"} overrides the default
    // keyspace and leaves the other defaults in place.
    line.update(fields);
    return round_trip(client, line.dump() + "\n");
  }

  ServerProcess server_;
};

TEST_F(DataReadsDeletes, ReadsListingsAndSchemas) {
  LineClient client(server_.port());
  const std::string len = send(client, "get_len");
  EXPECT_EQ(nlohmann::json::parse(len)["payload"]["len"], 0) << len;
  EXPECT_EQ(send(client, "get_value", {{"key", "-1"}}), failure("Key parsing error -1"));
  EXPECT_EQ(send(client, "get_value", {{"key", "1"}, {"keyspace", "nope"}}), failure("Keyspace nope not found"));
  EXPECT_EQ(send(client, "get_keys", {{"order", "ascending"}}), success_json("[]"));
  // Start 5 lies past the end of an empty listing and is refused, whereas the request above
  // without a range gets an empty list.
  EXPECT_EQ(send(client, "get_keys", {{"persistent", true}, {"limit_output", {{"start", 5}}}}),
            failure("Invalid key range provided"));
  // Failed keys come back in parsed form where they parse: "x" is echoed as sent, while "+7" is
  // read as 7 and listed as "7" because no such record exists.
  EXPECT_EQ(send(client, "get_bulk", {{"bulk_keys", {"x", "+7"}}}),
            success_json(R"({"failed":["x","7"],"succeeded":[]})"));
  EXPECT_EQ(send(client, "list_all_depending_keys"), failure("No key provided"));
  EXPECT_EQ(send(client, "list_all_schemas_in_keyspace"),
            success_json(R"({"enforced":[{"person":{"name":"String"}}],"schemas":["person"]})"));
}

TEST_F(DataReadsDeletes, Lookups) {
  LineClient client(server_.port());
  EXPECT_EQ(send(client, "lookup_keys", {{"search_criteria", R"({"age":30})"}}), success_json("[]"));
  EXPECT_EQ(send(client, "lookup_keys", {{"search_criteria", "{"}}), failure("Search Criteria parsing error"));
  EXPECT_EQ(send(client, "lookup_values", {{"search_criteria", "{}"}, {"limit_output", {{"start", 3}}}}),
            failure("Invalid key range provided"));
  EXPECT_EQ(send(client, "lookup_values", {{"search_criteria", R"({"born":{"range_timestamp":["x"]}})"}}),
            failure("Timestamp parsing error"));
  EXPECT_EQ(send(client, "lookup_values", {{"search_criteria", "{}"}, {"schema", "person"}}),
            failure("Schema not found: person"));
}

TEST_F(DataReadsDeletes, Deletes) {
  LineClient client(server_.port());
  EXPECT_EQ(send(client, "delete_key", {{"key", "abc"}}), failure("Key parsing error abc"));
  EXPECT_EQ(send(client, "delete_key", {{"key", "1"}, {"store", "t"}}), failure("Store t not found"));
  // Both keys fail for different reasons, "1" for having no record and "x" for not parsing; the
  // reply names them in the payload and leaves error null.
  EXPECT_EQ(send(client, "delete_bulk", {{"bulk_keys", {"1", "x"}}}),
            R"({"status":false,"payload":{"failed":["1","x"]},"error":null})");
  // An empty list has nothing that can fail, so it counts as success.
  EXPECT_EQ(send(client, "delete_bulk", {{"bulk_keys", nlohmann::json::array()}}),
            R"({"status":true,"payload":null,"error":null})");
}

}  // namespace
}  // namespace kestrova::e2e
