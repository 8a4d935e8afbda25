// Subscription sessions over real loopback connections, fed by a real in-memory root.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "src/credentials/shared.hpp"
#include "src/flags/structure.hpp"
#include "src/subscribition_server/connection/change_feed.hpp"
#include "src/subscribition_server/connection/functions.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "tests/unit/src/root_inmemory/root_fixture.hpp"

namespace kestrova::subscribition_server::connection {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using root_inmemory::testing::text;

constexpr std::string_view kStarted = R"({"status":true,"message":"Subscription started","payload":null,"error":null})";

std::string failure(const std::string& text) {
  return R"({"status":false,"message":null,"payload":null,"error":")" + text + R"("})";
}

std::string request(const std::string& store, const std::string& keyspace, const std::string& extra = "") {
  return R"({"subscribe":true,"store":")" + store + R"(","keyspace":")" + keyspace +
         R"(","username":"admin","password":"pw","persistent":false)" + extra + "}";
}

// A blocking client with a receive timeout, so a missing line fails the test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(*context_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval timeout{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // The next line without its line feed; empty when the connection ended or nothing came in time.
  std::string read_line() {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      std::error_code error;
      const std::size_t n = socket_.read_some(asio::buffer(chunk), error);
      if (error || n == 0) return {};
      pending_.append(chunk, n);
    }
  }
  // True when the server closed the connection with nothing more to read.
  bool closed_by_server() {
    char byte;
    std::error_code error;
    const std::size_t n = socket_.read_some(asio::buffer(&byte, 1), error);
    return pending_.empty() && n == 0 && error == asio::error::eof;
  }
  void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

 private:
  std::unique_ptr<asio::io_context> context_ = std::make_unique<asio::io_context>();
  tcp::socket socket_;
  std::string pending_;
};

class SubscriptionSession : public root_inmemory::testing::RootFixture {
 protected:
  void SetUp() override {
    RootFixture::SetUp();
    std::filesystem::create_directories(dir_);
    flags_ = std::make_shared<flags::Flags>(flags::StoredFlags{}, (dir_ / "flags.qzel").string());
    credentials::Credentials accounts;
    accounts.superowner = credentials::Superowner{"admin", "pw"};
    // The root is the fixture's own; the feed only borrows it.
    std::shared_ptr<root_inmemory::RootInmemory> root(std::shared_ptr<void>(), &root_);
    persistent_ = std::make_shared<root_persistent::RootPersistent>(dir_ / "data");
    args_ = std::make_shared<const server::ServerArgumets>(server::ServerArgsSubArgs{
        nullptr, std::nullopt, std::make_shared<credentials::SharedCredentials>(std::move(accounts), nullptr),
        std::make_shared<InmemoryFeed>(root),
        std::make_shared<PersistentFeed>(persistent_)});
  }

  void TearDown() override {
    // The persistent databases close before their directory goes.
    args_.reset();
    persistent_.reset();
    RootFixture::TearDown();
  }

  // Accepts one connection and runs the subscription handler on it; `ended_` is set when it completes.
  Client connect() {
    auto acceptor =
        std::make_shared<tcp::acceptor>(runtime_->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor->local_endpoint().port();
    runtime::spawn(runtime_->executor(), serve(acceptor, flags_, args_, ended_, outcome_));
    return Client(port);
  }

  static asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<flags::Flags> flags,
                                     std::shared_ptr<const server::ServerArgumets> args,
                                     std::shared_ptr<std::atomic<bool>> ended, std::shared_ptr<std::string> outcome) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    const auto peer = socket.remote_endpoint();
    auto result = co_await handle_connection(server::plain_stream(std::move(socket)), peer, flags, args);
    *outcome = result ? "ok" : result.error().message;
    ended->store(true);
  }

  // Waits (bounded) until `done` holds.
  template <typename Done>
  static bool eventually(Done done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  // The number of sessions listening on a channel of "s"/`keyspace`.
  std::size_t listeners(const std::string& keyspace, std::optional<std::uint32_t> volume = std::nullopt) {
    return root_.get_or_create_broadcast(text("s"), text(keyspace), volume).receiver_count();
  }

  // Subscribes to "s"/`keyspace` and waits until the session listens.
  Client subscribe(const std::string& keyspace, const std::string& extra = "",
                   std::optional<std::uint32_t> volume = std::nullopt) {
    Client client = connect();
    client.send(request("s", keyspace, extra));
    EXPECT_EQ(client.read_line(), kStarted);
    EXPECT_TRUE(eventually([&] { return listeners(keyspace, volume) > 0; }));
    return client;
  }

  bool ended() const { return ended_->load(); }

  std::shared_ptr<flags::Flags> flags_;
  std::shared_ptr<root_persistent::RootPersistent> persistent_;
  std::shared_ptr<const server::ServerArgumets> args_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::string> outcome_ = std::make_shared<std::string>();
};

TEST_F(SubscriptionSession, KeyspaceSubscriberReceivesInsertsUpdatesAndRemovalsWithExactPayloads) {
  Client client = subscribe("users");
  const Key key = add("users", R"({"name":"a \"q\" \\ b"})");
  ASSERT_TRUE(update("users", key, R"({"n":2})"));
  ASSERT_TRUE(remove("users", key));
  const std::string id = key_to_string(key);
  EXPECT_EQ(client.read_line(), R"({"status":true,"message":"Key inserted/updated","payload":{"__key__":")" + id +
                                    R"(","__value__":"{\"name\":\"a \\\"q\\\" \\\\ b\"}"},"error":null})");
  EXPECT_EQ(client.read_line(), R"({"status":true,"message":"Key inserted/updated","payload":{"__key__":")" + id +
                                    R"(","__value__":"{\"n\":2,\"name\":\"a \\\"q\\\" \\\\ b\"}"},"error":null})");
  EXPECT_EQ(client.read_line(),
            R"({"status":true,"message":"Key removed","payload":{"__key__":")" + id + R"("},"error":null})");
  // Changes of another keyspace are not followed.
  add("orders", "{}");
  client.shutdown_send();
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(SubscriptionSession, SubscriberReceivesABurstWholeAndInOrder) {
  Client client = subscribe("users");
  // Fewer changes than the channel holds, so none can be lost however late the session reads them, and
  // many more than the session takes from its channel at a time.
  std::vector<Key> keys;
  for (std::uint64_t i = 0; i < root_inmemory::kChangeChannelCapacity - 6; ++i) keys.push_back(add("users", std::to_string(i)));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(client.read_line(), R"({"status":true,"message":"Key inserted/updated","payload":{"__key__":")" +
                                      key_to_string(keys[i]) + R"(","__value__":")" + std::to_string(i) +
                                      R"("},"error":null})");
  }
}

TEST_F(SubscriptionSession, SessionsFollowingASteadyStreamEachReceiveEveryChangeInOrder) {
  // Paced changes spread over many ticks, so every session writes, holds until the tick ends and writes
  // again many times; fewer changes than the channel holds, so none may be missing however late a
  // session runs.
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(subscribe("users"));
  ASSERT_TRUE(eventually([&] { return listeners("users") == 3; }));
  std::vector<Key> keys;
  for (std::uint64_t i = 0; i < root_inmemory::kChangeChannelCapacity - 56; ++i) {
    keys.push_back(add("users", std::to_string(i)));
    std::this_thread::sleep_for(100us);
  }
  for (auto& client : clients) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(client.read_line(), R"({"status":true,"message":"Key inserted/updated","payload":{"__key__":")" +
                                        key_to_string(keys[i]) + R"(","__value__":")" + std::to_string(i) +
                                        R"("},"error":null})");
    }
  }
}

TEST_F(SubscriptionSession, ChangeRightAfterAWriteGoesOutWithoutAnotherChangeToCarryIt) {
  Client client = subscribe("users");
  // Each change comes as soon as the line of the one before has arrived, so the session holds it back to
  // gather more; none follows, and it must go out on its own all the same, long before the next change
  // (the hold is a millisecond; the bound only tells a held change from one left for good).
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    const Key key = add("users", std::to_string(i));
    ASSERT_EQ(client.read_line(), R"({"status":true,"message":"Key inserted/updated","payload":{"__key__":")" +
                                      key_to_string(key) + R"(","__value__":")" + std::to_string(i) +
                                      R"("},"error":null})");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A session that holds changes back still ends when its client leaves.
  add("users", "5");
  client.shutdown_send();
  EXPECT_TRUE(eventually([&] { return ended(); }));
}

TEST_F(SubscriptionSession, KeyspaceSubscriberFollowsVolumesOpenedAfterItStarted) {
  Client client = subscribe("users");
  constexpr std::uint32_t kLater = 9000;
  root_.find_keyspace("s", "users")->try_emplace(kLater, root_inmemory::RootInmemory::make_key_map());
  const Key key = (Key{kLater} << 32) | 5;
  root_inmemory::InsertInput input;
  input.custom_key = key_to_string(key);
  ASSERT_TRUE(insert("users", "1", std::move(input)));
  EXPECT_EQ(client.read_line(), R"({"status":true,"message":"Key inserted/updated","payload":{"__key__":")" +
                                    key_to_string(key) + R"(","__value__":"1"},"error":null})");
}

TEST_F(SubscriptionSession, KeySubscriberSeesOnlyThatKeyEvenAboveSixtyFourBits) {
  const Key followed = add("users", "1");
  const Key other = add("users", "2");
  ASSERT_GT(followed, Key{~std::uint64_t{0}});  // ordered keys carry the time in their top bits
  Client client = subscribe("users", R"(,"key":)" + key_to_string(followed), key_volume(followed));
  ASSERT_TRUE(update("users", other, "3"));
  ASSERT_TRUE(remove("users", followed));
  EXPECT_EQ(client.read_line(), R"({"status":true,"message":"Key removed","payload":{"__key__":")" +
                                    key_to_string(followed) + R"("},"error":null})");
}

TEST_F(SubscriptionSession, PersistentKeyspaceSubscriberFollowsVolumesOpenedAfterItStarted) {
  ASSERT_TRUE(persistent_->add_new_store("p"));
  ASSERT_TRUE(run(persistent_->add_new_store_and_keyspace("p", "k", {3}, 1 << 20, false)));
  Client client = connect();
  client.send(R"({"subscribe":true,"store":"p","keyspace":"k","username":"admin","password":"pw"})");
  EXPECT_EQ(client.read_line(), kStarted);
  EXPECT_TRUE(eventually([&] {
    return persistent_->broadcasts()->get_or_create(text("p"), text("k"), std::nullopt).receiver_count() > 0;
  }));
  constexpr std::uint32_t kLater = 9000;
  ASSERT_TRUE(run(persistent_->open_volume("p", "k", kLater)));
  const Key key = (Key{kLater} << 32) | 5;
  root_inmemory::InsertInput input{.store = text("p"), .keyspace = text("k"), .value = "1"};
  input.custom_key = key_to_string(key);
  system_structure::persistent_structure::SystemStructurePersisted registry;
  ASSERT_TRUE(run(persistent_->insert_key_value_root_persistent(std::move(input), *counter_, registry)));
  EXPECT_EQ(client.read_line(), R"({"status":true,"message":"Key inserted/updated","payload":{"__key__":")" +
                                    key_to_string(key) + R"(","__value__":"1"},"error":null})");
}

TEST_F(SubscriptionSession, RefusedRequestsGetOneFailureLineAndTheConnectionEnds) {
  struct Case {
    std::string sent;
    std::string line;
  };
  const std::string valid = request("s", "users");
  const Case cases[] = {
      {" " + valid, failure("Invalid request")},
      {R"({"store":"s","subscribe":true,"keyspace":"users","username":"admin","password":"pw"})", failure("Invalid request")},
      {valid.substr(0, 20), failure("Invalid request")},  // a request must arrive whole in one read
      {R"({"subscribe":true,"store":"s","keyspace":"users","username":"admin","password":"pw","key":-1})", failure("Invalid request")},
      {R"({"subscribe":true,"store":"s","keyspace":"users","username":"admin","password":"nope"})", failure("Invalid credentials")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    ended_->store(false);
    Client client = connect();
    client.send(c.sent);
    EXPECT_EQ(client.read_line(), c.line);
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(SubscriptionSession, MissingStoreKeyspaceOrVolumeFollowTheStartedLine) {
  ASSERT_TRUE(persistent_->add_new_store("p"));
  ASSERT_TRUE(run(persistent_->add_new_store_and_keyspace("p", "k", {3}, 1 << 20, false)));
  struct Case {
    std::string sent;
    std::string line;
  };
  const Case cases[] = {
      {request("gone", "users"), failure("Store gone not found")},
      {request("s", "gone"), failure("Keyspace gone not found")},
      {R"({"subscribe":false,"store":"p","keyspace":"k","username":"admin","password":"pw","key":)" +
           key_to_string(Key{7} << 32) + "}",
       failure("Internal volume not found 7")},
      {R"({"subscribe":true,"store":"p","keyspace":"gone","username":"admin","password":"pw"})",
       failure("Keyspace gone not found")},
      // A key names its volume in both keyspace classes.
      {request("s", "users", R"(,"key":)" + key_to_string(Key{7} << 32)), failure("Internal volume not found 7")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Client client = connect();
    client.send(c.sent + "\n");
    EXPECT_EQ(client.read_line(), kStarted);
    EXPECT_EQ(client.read_line(), c.line);
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(SubscriptionSession, ClientThatLeavesEndsTheSessionAndReleasesItsChannel) {
  Client client = subscribe("users");
  client.send("x");
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(*outcome_, "ok");
  EXPECT_EQ(listeners("users"), 0u);
}

TEST_F(SubscriptionSession, ServerShutdownEndsTheSession) {
  Client client = subscribe("users");
  flags_->stop();
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(listeners("users"), 0u);
}

// Once the server is stopping, a session asked for is refused as stopping, even one whose store is gone:
// the feeds are being torn down, and "not found" would be wrong.
TEST_F(SubscriptionSession, ARequestOnceTheServerStopsIsRefusedAsStopping) {
  flags_->stop();
  for (const std::string& sent : {request("s", "users"), request("gone", "users")}) {
    SCOPED_TRACE(sent);
    Client client = connect();
    client.send(sent + "\n");
    EXPECT_EQ(client.read_line(), failure("Server is stopping"));
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(SubscriptionSession, LaggingSubscriberLosesOverwrittenChangesAndKeepsFollowing) {
  Client client = subscribe("users");
  // Far more than the socket buffers and the channel hold while the client does not read.
  const std::string big = "\"" + std::string(16 * 1024, 'x') + "\"";
  Key last = 0;
  for (int i = 0; i < 2000; ++i) last = add("users", big);
  std::size_t received = 0;
  for (std::string line = client.read_line(); !line.empty(); line = client.read_line()) {
    ++received;
    if (line.find(key_to_string(last)) != std::string::npos) break;
  }
  EXPECT_LT(received, 2000u);
  // The session is still there and delivers what comes next.
  const Key after = add("users", "1");
  EXPECT_EQ(client.read_line(), R"({"status":true,"message":"Key inserted/updated","payload":{"__key__":")" +
                                    key_to_string(after) + R"(","__value__":"1"},"error":null})");
  EXPECT_FALSE(ended());
}

}  // namespace
}  // namespace kestrova::subscribition_server::connection
