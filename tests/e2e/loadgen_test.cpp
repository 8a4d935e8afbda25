/*
 * Runs the load generator binary against a real server and checks the report it prints. One test
 * sends requests that are refused and expects them counted as errors; the other lets sessions
 * follow a keyspace while values are inserted and counts the change lines they receive. Both are
 * skipped in a build that does not define the binary's path.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

// Runs a shell command and returns its standard output.
std::string output_of(const std::string& command) {
  // Stays empty when the shell cannot be started, so the caller's search in the report fails and
  // shows it.
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  while (const std::size_t got = std::fread(chunk, 1, sizeof(chunk), pipe)) output.append(chunk, got);
  ::pclose(pipe);
  return output;
}

TEST(Loadgen, ReportsEveryRequestAndCountsRefusedReplies) {
#ifndef KESTROVA_LOADGEN_BINARY
  GTEST_SKIP() << "built without the benchmarks";
#else
  ServerProcess server;
  server.start();
  ASSERT_TRUE(server.wait_for_log("Server main (plain) listening on 0.0.0.0:" + std::to_string(server.port())))
      << server.stderr_text();

  // "{}" is refused with "status":false, so every measured reply counts as an error; warm-up replies do not.
  const std::string report = output_of(std::string(KESTROVA_LOADGEN_BINARY) + " --port " +
                                       std::to_string(server.port()) +
                                       " --connections 3 --requests 20 --seconds 20 --warmup 2 --line '{}'");
  // The 20 requests are a total over the three connections, and the two warm-up rounds or requests
  // add nothing to either count.
  EXPECT_NE(report.find("connections: 3\nrequests: 20\nerrors: 20\nfailed_connections: 0\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("p99_us: "), std::string::npos) << report;
#endif
}

TEST(Loadgen, FollowerCountsTheChangeLinesEverySessionReceives) {
#ifndef KESTROVA_LOADGEN_BINARY
  GTEST_SKIP() << "built without the benchmarks";
#else
  ServerProcess server;
  set_superowner(server, kRoot);
  start_ready(server);
  ASSERT_TRUE(server.wait_for_log("Server sub (plain) listening on 0.0.0.0:" + std::to_string(server.port() + 1)));
  LineClient client(server.port());
  create_inmemory_keyspace(client, "s", "k");

  // Three sessions follow the keyspace for a bounded time; the three inserts land while they follow.
  const std::string subscribe = R"({"subscribe":true,"store":"s","keyspace":"k","username":")" + kRoot[0] +
                                R"(","password":")" + kRoot[1] + R"(","persistent":false})";
  FILE* follower = ::popen((std::string(KESTROVA_LOADGEN_BINARY) + " --port " + std::to_string(server.port() + 1) +
                            " --follow 3 --seconds 4 --line '" + subscribe + "'")
                               .c_str(),
                           "r");
  ASSERT_NE(follower, nullptr);
  char line[256] = {};
  // Blocks until the follower reports that it is following; inserts sent earlier could be missed
  // by a session and lower its count.
  ASSERT_NE(std::fgets(line, sizeof line, follower), nullptr);
  EXPECT_STREQ(line, "following\n");
  std::string insert = store_line(kRoot[0], kRoot[1], "insert_value");
  // Swaps the 10 characters of the empty value field for one holding "{}", which relies on
  // store_line leaving the value empty.
  insert.replace(insert.find(R"("value":"")"), 10, R"("value":"{}")");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(round_trip(client, insert).starts_with(R"({"status":true)"));
  std::string report;
  while (const std::size_t got = std::fread(line, 1, sizeof line, follower)) report.append(line, got);
  // The read loop ends when the follower closes its output, and pclose then yields its exit
  // status.
  EXPECT_EQ(::pclose(follower), 0) << report;
  // Three sessions times three inserts give 9 lines; equal fewest and most show that no session
  // missed one while another got it twice.
  EXPECT_EQ(report, "followers: 3\nclosed: 0\nlines_fewest: 3\nlines_most: 3\nlines_total: 9\n");
#endif
}

}  // namespace
}  // namespace kestrova::e2e
