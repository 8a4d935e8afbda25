// Request lines and reply texts of the protocol for end-to-end tests, and a start that waits until the
// main listener of this very start accepts. Texts passed in never need JSON escapes.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/support/line_client.hpp"
#include "tests/e2e/support/server_process.hpp"

namespace kestrova::e2e {

// The reply envelopes: {"status":false,"payload":null,"error":message} and a success with a text payload.
std::string failure(const std::string& message);
std::string success(const std::string& text);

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

}  // namespace kestrova::e2e
