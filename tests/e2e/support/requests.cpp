/*
 * Builds request and reply lines by joining text, and drives a ServerProcess and a LineClient
 * through the steps tests share. The usual order is to set the superowner, start and wait for the
 * listener, exchange lines, then stop. Helpers that assert return early on failure but do not end
 * the calling test.
 */
#include "tests/e2e/support/requests.hpp"

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova::e2e {
namespace {

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The opening bracket makes the size 1, so a longer text means an item is already there and a
  // comma is due. An empty list gives "[]".
  for (const auto& item : items) out += (out.size() > 1 ? ",\"" : "\"") + item + "\"";
  return out + "]";
}

}  // namespace

std::string failure(const std::string& message) { return R"({"status":false,"payload":null,"error":")" + message + R"("})"; }
std::string success(const std::string& text) { return R"({"status":true,"payload":")" + text + R"(","error":null})"; }
std::string success_json(const std::string& json) { return R"({"status":true,"payload":)" + json + R"(,"error":null})"; }

std::string raw_line(const std::vector<std::string>& raw, const std::vector<std::string>& credentials) {
  return R"({"raw":)" + quoted_list(raw) + R"(,"credentials":)" + quoted_list(credentials) + "}\n";
}

std::string store_line(const std::string& user, const std::string& password, const std::string& command,
                       const std::string& keyspace) {
  return R"({"username":")" + user + R"(","password":")" + password + R"(","keyspace":")" + keyspace +
         R"(","store":"s","persistent":false,"distributed":false,"limit_output":{},"value":"","command":")" + command +
         R"(","expire":0,"bulk_values":[],"bulk_keys":[],"bulk_keys_values":{},"search_criteria":"",)"
         R"("with_pointers":false,"key_included":false,"volumes":[],"latest_volume":false,"pointers_metadata":false})"
         "\n";
}

std::string round_trip(LineClient& client, const std::string& line) {
  // The result of send is ignored: on a broken connection the read gives an empty line, which
  // fails the caller's comparison.
  client.send(line);
  return client.read_line();
}

void start_ready(ServerProcess& server, const std::string& listening) {
  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  // wait_until_ready only shows that the SIGTERM handler is installed, and the listener may open
  // later. This allows 2000 pauses of 10 ms, about 20 seconds.
  for (int i = 0; i < 2000 && server.stderr_text().find(listening) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(server.stderr_text().find(listening), std::string::npos) << server.stderr_text() << server.log_text();
}

void create_inmemory_keyspace(LineClient& client, const std::string& store, const std::string& keyspace) {
  ASSERT_EQ(round_trip(client, raw_line({"create-store", "store", store}, kRoot)), success("Store created"));
  ASSERT_EQ(round_trip(client, raw_line({"create-keyspace", "store", store, "keyspace", keyspace, "persistent", "n",
                                         "distributed", "n"},
                                        kRoot)),
            success("Keyspace created"));
}

void set_superowner(ServerProcess& server, const std::vector<std::string>& superowner) {
  // at() throws when the name or password is missing. The values reach the server when it is next
  // started, not one already running.
  server.set_env("KESTROVA_SUPEROWNER", superowner.at(0));
  server.set_env("KESTROVA_PASSWORD", superowner.at(1));
}

::testing::AssertionResult stops_cleanly(ServerProcess& server) {
  // No value means the server outlived the timeout and was killed, which counts as a failure just
  // like a non-zero status.
  const auto end = server.stop(SIGTERM);
  if (end && end->exited_with(0)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << server.stderr_text() << server.log_text();
}

}  // namespace kestrova::e2e
