// Request lines and reply texts of the protocol for end-to-end tests, and a start that waits until the
// main listener of this very start accepts. Texts passed in never need JSON escapes.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/support/line_client.hpp"
#include "tests/e2e/support/server_process.hpp"

namespace kestrova::e2e {

// The superowner ({name, password}) most tests start the server with.
inline const std::vector<std::string> kRoot = {"root", "root-pw"};
// An owner ({name, password}) tests create beside the superowner.
inline const std::vector<std::string> kAlice = {"alice", "alice-pw"};

// The success reply without a payload, as commands that change data answer.
inline const std::string kNullSuccess = R"({"status":true,"payload":null,"error":null})";

// The reply envelopes: {"status":false,"payload":null,"error":message} and a success with a text payload.
std::string failure(const std::string& message);
std::string success(const std::string& text);
// A success whose payload is the JSON text `json` as it stands.
std::string success_json(const std::string& json);

// An administrative request line ({"raw":[...],"credentials":[...]}) with its line feed.
std::string raw_line(const std::vector<std::string>& raw, const std::vector<std::string>& credentials);
// A data request line for store "s" with every field present, with its line feed.
std::string store_line(const std::string& user, const std::string& password, const std::string& command,
                       const std::string& keyspace = "k");

// Sends one line and returns the reply line.
std::string round_trip(LineClient& client, const std::string& line);

// Starts the server and waits until this start's main listener announces itself on standard error
// (which begins anew at every start, while the log keeps the lines of earlier ones).
void start_ready(ServerProcess& server, const std::string& listening = "Server main (plain) listening on ");

// Creates `store` and an in-memory keyspace `keyspace` in it as kRoot, expecting both to succeed.
void create_inmemory_keyspace(LineClient& client, const std::string& store, const std::string& keyspace);

// Makes `superowner` ({name, password}) the superowner the server's next start sets up.
void set_superowner(ServerProcess& server, const std::vector<std::string>& superowner);

// Stops the server with SIGTERM: success when it exits with status 0, otherwise a failure that carries
// its standard error and log.
::testing::AssertionResult stops_cleanly(ServerProcess& server);

}  // namespace kestrova::e2e
