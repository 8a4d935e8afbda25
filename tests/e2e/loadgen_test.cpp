#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/server_process.hpp"

namespace kestrova::e2e {
namespace {

// Runs a shell command and returns its standard output.
std::string output_of(const std::string& command) {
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
  EXPECT_NE(report.find("connections: 3\nrequests: 20\nerrors: 20\nfailed_connections: 0\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("p99_us: "), std::string::npos) << report;
#endif
}

}  // namespace
}  // namespace kestrova::e2e
