// The main protocol over a real loopback connection: the server side runs serve_requests on the runtime,
// the test drives a blocking client socket.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrova_external_utils/protocol/responses.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/main_server/connection/functions.hpp"

namespace kestrova::main_server::connection {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Answers with what it was given, so a test can tell which reader read the line.
class EchoDispatcher final : public RequestDispatcher {
 public:
  asio::awaitable<std::string> dispatch_store(const server::requests::store::StoreRequest& request) override {
    co_return protocol::ServerResponse<std::string>::success("store " + request.command);
  }
  asio::awaitable<std::string> dispatch_raw(protocol::RawRequest request, ConnectionFacts facts) override {
    co_return protocol::ServerResponse<std::string>::success(
        fmt::format("raw {} loopback={}", request.raw.empty() ? "" : request.raw[0], facts.loopback));
  }
};

const std::string kInvalid = R"({"status":false,"payload":null,"error":"Invalid request"})";

std::string store_line(const std::string& command) {
  return R"({"username":"u","password":"p","keyspace":"k","store":"s","persistent":false,"distributed":false,)"
         R"("limit_output":{},"value":"","command":")" +
         command +
         R"(","expire":0,"bulk_values":[],"bulk_keys":[],"bulk_keys_values":{},"search_criteria":"",)"
         R"("with_pointers":false,"key_included":false,"volumes":[],"latest_volume":false,"pointers_metadata":false})";
}

// The document with a line break and indentation after every comma.
std::string pretty(std::string text) {
  for (std::size_t at = text.find(','); at != std::string::npos; at = text.find(',', at + 4)) text.insert(at + 1, "\n  ");
  return text;
}

std::string ok(const std::string& payload) { return R"({"status":true,"payload":")" + payload + R"(","error":null})"; }

class Framing : public ::testing::Test {
 protected:
  void start(FramingLimits limits = {}) {
    auto runtime = runtime::Runtime::create(2, 2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    acceptor_.emplace(runtime_->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor_->local_endpoint().port();
    auto done = std::make_shared<std::promise<server::IoResult<void>>>();
    ended_ = done->get_future();
    runtime::spawn(runtime_->executor(), serve_one(&*acceptor_, limits, done));
    client_.emplace(client_context_);
    client_->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval timeout{5, 0};  // a missing reply fails the test instead of hanging it
    ::setsockopt(client_->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  static asio::awaitable<void> serve_one(tcp::acceptor* acceptor, FramingLimits limits,
                                         std::shared_ptr<std::promise<server::IoResult<void>>> done) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    const auto peer = socket.remote_endpoint();
    auto stream = server::plain_stream(std::move(socket));
    EchoDispatcher dispatcher;
    done->set_value(co_await serve_requests(*stream, peer, dispatcher, limits));
  }

  void TearDown() override {
    client_.reset();
    acceptor_.reset();  // its service lives in the runtime's context
    if (runtime_) runtime_->shutdown();
  }

  void send(const std::string& bytes) { asio::write(*client_, asio::buffer(bytes)); }

  // One reply line, without its line feed; empty when the connection ended first.
  std::string read_line() {
    std::error_code error;
    const std::size_t n = asio::read_until(*client_, asio::dynamic_buffer(pending_), '\n', error);
    if (error) return {};
    std::string line = pending_.substr(0, n - 1);
    pending_.erase(0, n);
    return line;
  }

  bool server_closed() {
    char byte;
    std::error_code error;
    client_->read_some(asio::buffer(&byte, 1), error);
    return error == asio::error::eof || error == asio::error::connection_reset;
  }

  server::IoResult<void> outcome() {
    EXPECT_EQ(ended_.wait_for(5s), std::future_status::ready);
    return ended_.get();
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<tcp::acceptor> acceptor_;
  asio::io_context client_context_;
  std::optional<tcp::socket> client_;
  std::future<server::IoResult<void>> ended_;
  std::string pending_;
};

TEST_F(Framing, RoutesByPrefixAndAnswersUnreadableLinesOnTheSameConnection) {
  start();
  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {store_line("get_value") + "\n", ok("store get_value")},
      {R"({"raw":["list-owners"],"credentials":["u","p"]})" "\n", ok("raw list-owners loopback=true")},
      {"{}\n", kInvalid},
      {"\n", kInvalid},
      {R"( {"raw":["list-owners"],"credentials":["u","p"]})" "\n", kInvalid},
      {R"({"credentials":["u","p"],"raw":["list-owners"]})" "\n", kInvalid},
      {R"({"raw":["x"],"credentials":["u","p"],"raw":[]})" "\n", kInvalid},
      {store_line("crlf") + "\r\n", ok("store crlf")},
      // A pretty-printed document arriving in one piece is one request.
      {pretty(store_line("pretty")) + "\n", ok("store pretty")},
  };
  for (const auto& [request, reply] : exchanges) {
    SCOPED_TRACE(request);
    send(request);
    EXPECT_EQ(read_line(), reply);
  }
  send(store_line("last") + "\n");
  EXPECT_EQ(read_line(), ok("store last"));
}

// Requests written together are answered one by one, in order; unreadable text among them gets one
// "Invalid request" per piece and never shifts the replies after it.
TEST_F(Framing, PipelinedRequestsAreAnsweredInOrder) {
  start();
  std::string burst;
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    const std::string name = std::to_string(i);
    burst += store_line(name) + "\n";
    expected.push_back(ok("store " + name));
    switch (i % 6) {
      case 1:
        burst += "not json\n";
        expected.push_back(kInvalid);
        break;
      case 2:
        burst += pretty(store_line("pretty " + name)) + "\n";
        expected.push_back(ok("store pretty " + name));
        break;
      case 3:
        burst += R"({"username":"u",)" "\n";  // a line cut short
        expected.push_back(kInvalid);
        break;
      case 4:
        burst += R"({"raw":["list-owners"],"credentials":["u","p"]})" "\n";
        expected.push_back(ok("raw list-owners loopback=true"));
        break;
      default: break;
    }
  }
  send(burst);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(read_line(), expected[i]) << "reply " << i;
  }
  send(store_line("after") + "\n");
  EXPECT_EQ(read_line(), ok("store after"));
}

// A request and a reply far larger than the socket buffers: the request is gathered over many reads, and
// the reply, which the socket cannot take at once while the client is not reading, still arrives whole.
TEST_F(Framing, LargeRequestAndReplyPassWhole) {
  start();
  const std::string command(8u << 20, 'c');
  std::thread sender([&] { send(store_line(command) + "\n" + store_line("next") + "\n"); });
  std::this_thread::sleep_for(200ms);  // the server fills the socket and waits until the client reads
  EXPECT_EQ(read_line(), ok("store " + command));
  EXPECT_EQ(read_line(), ok("store next"));
  sender.join();
}

TEST_F(Framing, PiecesAreAnsweredOnceAfterTheLineFeed) {
  start();
  const std::string line = store_line("split") + "\n";
  send(line.substr(0, 10));
  std::this_thread::sleep_for(50ms);
  send(line.substr(10, 30));
  std::this_thread::sleep_for(50ms);
  send(line.substr(40));
  EXPECT_EQ(read_line(), ok("store split"));

  // A piece that happens to end at an inner line feed is parsed too early: both parts are refused.
  send("{\"raw\": [\"x\"],\n");
  EXPECT_EQ(read_line(), kInvalid);
  send("\"credentials\": [\"u\",\"p\"]}\n");
  EXPECT_EQ(read_line(), kInvalid);
}

TEST_F(Framing, ClientClosingMidLineEndsTheConnectionWithoutAReply) {
  start();
  send(store_line("never"));
  client_->shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(server_closed());
  EXPECT_TRUE(outcome());
}

TEST_F(Framing, StalledPartialLineIsCutOff) {
  start(FramingLimits{1024, 200ms});
  // An idle connection with nothing pending is not limited.
  std::this_thread::sleep_for(400ms);
  send(store_line("alive") + "\n");
  EXPECT_EQ(read_line(), ok("store alive"));
  send("{\"username\":");
  EXPECT_TRUE(server_closed());
  auto end = outcome();
  ASSERT_FALSE(end);
  EXPECT_NE(end.error().message.find("unfinished"), std::string::npos);
}

TEST_F(Framing, LineOverTheCapGetsAnErrorAndTheConnectionCloses) {
  start(FramingLimits{1000, 5s});
  send(std::string(999, ' ') + "\n");  // exactly at the cap: still a request
  EXPECT_EQ(read_line(), kInvalid);
  send(std::string(1001, 'x'));
  EXPECT_EQ(read_line(),
            R"({"status":false,"payload":null,"error":"Request too large: a request line may hold at most 1000 bytes"})");
  EXPECT_TRUE(server_closed());
  EXPECT_FALSE(outcome());
}

TEST(Loopback, Addresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true}, {"127.1.2.3", true},   {"::1", true},      {"::ffff:127.0.0.1", false},
      {"10.0.0.1", false}, {"128.0.0.1", false}, {"::", false},      {"0.0.0.0", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_loopback(asio::ip::make_address(text)), expected) << text;
  }
}

}  // namespace
}  // namespace kestrova::main_server::connection
