/*
 * Starts a real server without accounts for each test and talks to its main listener over plain
 * TCP, comparing replies as whole lines. Because no superowner exists, a well-formed data request
 * ends in one fixed line, which shows that it was read to its end and answered. The tests build on
 * that to check how requests are cut from the byte stream, whether a stalled, vanished or
 * oversized client disturbs another one, and what the server logs and publishes between start and
 * graceful stop.
 */
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/line_client.hpp"
#include "support/requests.hpp"
#include "support/server_process.hpp"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kInvalidRequest = failure("Invalid request");
const std::string kInvalidCommand = failure("Invalid Command");
// A data request to a server without accounts is answered with this bare line.
const std::string kNoSuperowner = "Superowner does not exist";

// Neither the account nor the command has to exist: without a superowner even a command named "a"
// gets the same reply, so the name serves as a mere label.
std::string data_line(const std::string& command) { return store_line("u", "p", command); }

// The same line held back before its line feed.
std::string unfinished_line(const std::string& command) {
  std::string line = data_line(command);
  line.pop_back();
  return line;
}

class MainListener : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a server that does not listen.
  void SetUp() override {
    server_.start();
    ASSERT_TRUE(server_.wait_for_log("Server main (plain) listening on 0.0.0.0:" + std::to_string(server_.port())))
        << server_.stderr_text();
  }
  ServerProcess server_;
};

TEST_F(MainListener, ListeningLinesPlaintextStateAndGracefulStop) {
  ASSERT_TRUE(server_.wait_for_log("Server sub (plain) listening on 0.0.0.0:" + std::to_string(server_.port() + 1)));
  ASSERT_TRUE(server_.wait_until_ready());
  EXPECT_EQ(read_file(server_.settings_dir() / "tls_state.qzel"), R"({"transport":"plaintext"})");
  // Taken once the server is ready, so that the absent peer line means a listener that was not
  // started, not one still to be logged.
  const std::string log = server_.log_text();
  EXPECT_NE(log.find("WARN kestrova_bin::server::structure: listener 0: PLAINTEXT (no TLS certificate configured)"),
            std::string::npos);
  EXPECT_NE(log.find(":" + std::to_string(server_.port()) + ": no TLS certificate at "), std::string::npos);
  EXPECT_EQ(log.find("Server peer"), std::string::npos);  // the peer listener is off by default

  // The stopping lines are written during the stop, so standard error is read after it.
  ASSERT_TRUE(stops_cleanly(server_));
  const std::string err = server_.stderr_text();
  EXPECT_NE(err.find("Server main (plain) listening on 0.0.0.0:" + std::to_string(server_.port()) + "\n"),
            std::string::npos);
  EXPECT_NE(err.find("Server main stopping gracefully\n"), std::string::npos);
  EXPECT_NE(err.find("Server sub stopping gracefully\n"), std::string::npos);
}

TEST_F(MainListener, FramingAndReplies) {
  // One connection serves the whole test: a refusal must leave it open, and a missing or extra
  // reply would shift the later reads.
  LineClient client(server_.port());
  client.send("{}\n");
  EXPECT_EQ(client.read_line(), kInvalidRequest);
  client.send(data_line("get_value"));
  EXPECT_EQ(client.read_line(), kNoSuperowner);
  client.send(R"({"raw":["create-superowner"],"credentials":["a","b"]})" "\n");
  EXPECT_EQ(client.read_line(), kInvalidRequest);

  // Requests written together are answered one by one, in order, an unreadable one among them included.
  client.send(data_line("a") + "{\n" + R"({"raw":["x"],"credentials":["u","p"]})" "\n" + data_line("b"));
  EXPECT_EQ(client.read_line(), kNoSuperowner);
  EXPECT_EQ(client.read_line(), kInvalidRequest);
  EXPECT_EQ(client.read_line(), kInvalidCommand);
  EXPECT_EQ(client.read_line(), kNoSuperowner);

  // A document split across writes is answered once, after its line feed.
  const std::string line = data_line("split");
  // The cut falls inside the document, and the pause lets the first part arrive alone, so the
  // server has to keep it until the rest comes.
  client.send(line.substr(0, 25));
  std::this_thread::sleep_for(100ms);
  client.send(line.substr(25));
  EXPECT_EQ(client.read_line(), kNoSuperowner);

  // A pretty-printed document sent in one piece is read whole.
  client.send("{\n  \"raw\": [\"x\"],\n  \"credentials\": [\"u\", \"p\"]\n}\n");
  EXPECT_EQ(client.read_line(), kInvalidRequest);  // does not begin with the administrative prefix
  // With the brace and "raw" on one line the document is taken as administrative and fails on its
  // command instead.
  client.send("{\"raw\":[\"x\"],\n  \"credentials\": [\"u\", \"p\"]\n}\n");
  EXPECT_EQ(client.read_line(), kInvalidCommand);
  EXPECT_TRUE(server_.wait_for_log("ERROR kestrova_bin::main_server::connection::functions: missing field `username`"));
}

TEST_F(MainListener, VanishingAndStalledClientsDoNotHoldUpOthers) {
  LineClient stalled(server_.port());
  stalled.send(unfinished_line("never-finished"));
  {
    LineClient vanishing(server_.port());
    vanishing.send(unfinished_line("dropped"));
    // Ends the input without a line feed; the server has to close its side too instead of waiting
    // for the rest.
    vanishing.shutdown_send();
    EXPECT_TRUE(vanishing.closed_by_server());
  }
  LineClient other(server_.port());
  other.send("\n");
  EXPECT_EQ(other.read_line(), kInvalidRequest);
  // The stalled line is never answered while its client stays connected within the limit.
  stalled.send("\n");
  EXPECT_EQ(stalled.read_line(), kNoSuperowner);
  EXPECT_EQ(server_.log_text().find("connection handler failed"), std::string::npos);
}

TEST_F(MainListener, LineOverTheSizeCapIsRefusedAndClosed) {
  constexpr std::size_t kCap = std::size_t{256} << 20;
  LineClient big(server_.port());
  const std::string chunk(1 << 20, 'x');
  // 256 chunks of 1 MiB make exactly 268435456 bytes, which is still allowed; the single byte
  // after them crosses the limit, and the refusal comes without any line feed having been sent.
  for (std::size_t sent = 0; sent < kCap; sent += chunk.size()) ASSERT_TRUE(big.send(chunk));
  ASSERT_TRUE(big.send("x"));
  EXPECT_EQ(big.read_line(),
            R"({"status":false,"payload":null,"error":"Request too large: a request line may hold at most 268435456 bytes"})");
  EXPECT_TRUE(big.closed_by_server());
  EXPECT_TRUE(server_.wait_for_log("ERROR kestrova_bin::server::structure: server 0 connection handler failed: Request too large"));

  LineClient next(server_.port());
  next.send("{}\n");
  EXPECT_EQ(next.read_line(), kInvalidRequest);
}

}  // namespace
}  // namespace kestrova::e2e
