// Subscription sessions on the real server's subscription listener: admission, the started line, the
// not-found lines, and a session that ends when its client leaves or the server stops.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

// Replies on this listener carry a "message" member that the main listener's replies lack, so the
// shared success() and failure() texts cannot be used here.
constexpr std::string_view kStarted = R"({"status":true,"message":"Subscription started","payload":null,"error":null})";

std::string sub_failure(const std::string& text) {
  return R"({"status":false,"message":null,"payload":null,"error":")" + text + R"("})";
}

std::string subscription(const std::string& store, const std::string& keyspace, const std::string& password) {
  return R"({"subscribe":true,"store":")" + store + R"(","keyspace":")" + keyspace +
         R"(","username":"root","password":")" + password + R"(","persistent":false})" + "\n";
}

class Subscriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    set_superowner(server_, kRoot);
    start_ready(server_);
    // start_ready waits for the main listener only. Without this second wait a test could connect
    // before the subscription port accepts.
    ASSERT_TRUE(server_.wait_for_log("Server sub (plain) listening on 0.0.0.0:" + std::to_string(sub_port())));
    LineClient admin(server_.port());
    ASSERT_EQ(round_trip(admin, raw_line({"create-keyspace", "store", "s", "keyspace", "k", "persistent", "n",
                                          "distributed", "n"},
                                         kRoot)),
              success("Keyspace created"));
  }

  // The second port of the three that ServerProcess reserves: with the main listener on 20000,
  // subscriptions are on 20001.
  std::uint16_t sub_port() const { return static_cast<std::uint16_t>(server_.port() + 1); }

  ServerProcess server_;
};

TEST_F(Subscriptions, AdmittedSessionStartsAndEndsWhenTheClientLeaves) {
  LineClient client(sub_port());
  ASSERT_TRUE(client.send(subscription("s", "k", kRoot[1])));
  EXPECT_EQ(client.read_line(), kStarted);
  // Only the sending side is closed, so the client can still read and observe the server closing
  // its end.
  client.shutdown_send();
  EXPECT_TRUE(client.closed_by_server());

  // A session still following when the server stops does not hold the shutdown up.
  LineClient follower(sub_port());
  // This client neither closes nor shuts down its side, so the session is still open when SIGTERM
  // arrives.
  ASSERT_TRUE(follower.send(subscription("s", "k", kRoot[1])));
  EXPECT_EQ(follower.read_line(), kStarted);
  ASSERT_TRUE(stops_cleanly(server_));
  EXPECT_TRUE(follower.closed_by_server());
}

TEST_F(Subscriptions, RefusedAndUnknownSubscriptionsGetTheirFailureLines) {
  struct Case {
    std::string sent;
    std::vector<std::string> lines;
  };
  // Bad credentials and a malformed request are refused without the started line, while an unknown
  // store or keyspace is reported after it. The malformed request also has no line feed, and its
  // answer is expected all the same.
  const Case cases[] = {
      {subscription("s", "k", "wrong"), {sub_failure("Invalid credentials")}},
      {R"({"store":"s"})", {sub_failure("Invalid request")}},
      {subscription("nope", "k", kRoot[1]), {std::string(kStarted), sub_failure("Store nope not found")}},
      {subscription("s", "nope", kRoot[1]), {std::string(kStarted), sub_failure("Keyspace nope not found")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    LineClient client(sub_port());
    ASSERT_TRUE(client.send(c.sent));
    for (const auto& line : c.lines) EXPECT_EQ(client.read_line(), line);
    EXPECT_TRUE(client.closed_by_server());
  }
  // The failure reaches the log as well as the client; the wait allows for the log line being
  // written after the reply.
  EXPECT_TRUE(server_.wait_for_log("server 1 connection handler failed: Keyspace nope not found"));
}

}  // namespace
}  // namespace kestrova::e2e
