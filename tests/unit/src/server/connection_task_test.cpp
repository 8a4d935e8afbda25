// The connection task's limits and flag test, over real loopback connections.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/flags/structure.hpp"
#include "src/p2p_server/connection/functions.hpp"
#include "src/server/functions.hpp"

namespace kestrova::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Collects log messages so a test can wait for one.
class LogCapture {
 public:
  LogCapture() {
    // Messages arrive on the runtime's threads while the test thread reads, hence the mutex around
    // messages_. The sink keeps a pointer to this object, so the destructor has to take it out
    // again.
    logging::set_sink([this](logging::Level, std::string_view, std::string message) {
      std::lock_guard lock(mutex_);
      messages_ += message + "\n";
      changed_.notify_all();
    });
  }
  ~LogCapture() { logging::set_sink(nullptr); }
  bool wait_for(const std::string& text) {
    std::unique_lock lock(mutex_);
    // Searches the whole text gathered so far, so a message logged before the call counts too.
    // Gives false if the text has not appeared after 5 seconds.
    return changed_.wait_for(lock, 5s, [&] { return messages_.find(text) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string messages_;
};

// The server side runs on the runtime's threads, while the client makes blocking calls on the test
// thread. That is why client_context_ is never run.
class ConnectionTask : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = runtime::Runtime::create(2, 2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }
  // Runs before the members are destroyed, so the runtime is shut down while log_ can still take
  // messages.
  void TearDown() override { runtime_->shutdown(); }

  // Accepts one connection on a fresh port and runs the connection task on it; returns the client socket.
  tcp::socket connect_through(std::size_t index, ConnectionHandler handler, std::shared_ptr<asio::ssl::context> tls,
                              std::shared_ptr<flags::Flags> flags, ListenerTimings timings) {
    // Port 0 lets the system pick a free port, which is then read back for the client. The
    // acceptor listens as soon as it is built, so the client may connect before the coroutine
    // reaches async_accept.
    auto acceptor = std::make_shared<tcp::acceptor>(runtime_->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor->local_endpoint().port();
    auto args = std::make_shared<const ServerArgumets>(ServerArgsP2PArgs{});
    runtime::spawn(runtime_->executor(), accept_and_serve(acceptor, index, handler, tls, flags, args, timings));
    tcp::socket client(client_context_);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval timeout{5, 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return client;
  }

  // The parameters are taken by value because connect_through returns while this coroutine is
  // still running. Copies in the coroutine frame keep the acceptor, flags and arguments alive
  // until the connection ends.
  static asio::awaitable<void> accept_and_serve(std::shared_ptr<tcp::acceptor> acceptor, std::size_t index,
                                                ConnectionHandler handler, std::shared_ptr<asio::ssl::context> tls,
                                                std::shared_ptr<flags::Flags> flags,
                                                std::shared_ptr<const ServerArgumets> args, ListenerTimings timings) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    // Has to be read before the socket is moved into the connection below.
    const auto peer = socket.remote_endpoint();
    // A fresh semaphore with one permit, so try_acquire succeeds and the permit can be
    // dereferenced. It lives in this frame and so outlasts the call to serve_connection.
    runtime::AsyncSemaphore semaphore(1);
    auto permit = semaphore.try_acquire();
    // Named rather than a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
    AcceptedConnection connection{std::move(socket), peer, std::move(*permit), flags, handler, args, index, tls};
    co_await serve_connection(std::move(connection), timings);
  }

  static std::shared_ptr<flags::Flags> make_flags(bool running, bool enabled) {
    flags::StoredFlags stored;
    stored.global_flag = running;
    stored.servers_flag = {enabled, enabled, enabled};
    return std::make_shared<flags::Flags>(stored, "/nonexistent/flags.qzel");
  }

  // Blocks for one byte. A byte received gives false, so a true result also shows that the server
  // sent nothing more before it closed. A reset counts as closing as well as an orderly end.
  static bool closed(tcp::socket& client) {
    char byte;
    std::error_code error;
    client.read_some(asio::buffer(&byte, 1), error);
    return error == asio::error::eof || error == asio::error::connection_reset;
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  asio::io_context client_context_;
  LogCapture log_;
};

TEST_F(ConnectionTask, SilentPeerConnectionEndsAtTheAbsoluteLimit) {
  ListenerTimings timings;
  timings.peer_limit = 300ms;
  auto client = connect_through(2, &p2p_server::connection::handle_connection, nullptr, make_flags(true, true), timings);
  EXPECT_TRUE(closed(client));
  // The limit is reported in whole seconds, so 300 ms appears as 0s. The 2 is the index passed to
  // connect_through.
  EXPECT_TRUE(log_.wait_for("server 2 connection exceeded 0s absolute timeout: deadline has elapsed"));
}

TEST_F(ConnectionTask, PeerEchoWithinTheLimitLeavesNoLogLine) {
  // The global flag is set and the server flags are clear: the request is still echoed, and then
  // the connection is closed.
  auto client = connect_through(2, &p2p_server::connection::handle_connection, nullptr, make_flags(true, false), {});
  asio::write(client, asio::buffer(std::string("ping")));
  char reply[8] = {};
  EXPECT_EQ(asio::read(client, asio::buffer(reply, 4)), 4u);
  EXPECT_EQ(std::string(reply, 4), "ping");
  EXPECT_TRUE(closed(client));
  // The client can see the close before the server's thread has logged anything. Since the absence
  // of a line cannot be waited for, a short pause gives a stray one time to arrive.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log_.text().find("server 2"), std::string::npos) << log_.text();
}

// A connection still served once the server is stopping is refused with the main port's stopping reply,
// not echoed.
TEST_F(ConnectionTask, PeerRequestOnceStoppingIsRefusedAsStopping) {
  auto client = connect_through(2, &p2p_server::connection::handle_connection, nullptr, make_flags(false, true), {});
  asio::write(client, asio::buffer(std::string("ping")));
  const std::string refusal = R"({"status":false,"payload":null,"error":"Server is stopping"})"
                              "\n";
  // Sized to the refusal, newline included, so the read takes exactly that many bytes and the
  // check for closing then shows that nothing follows.
  std::string reply(refusal.size(), '\0');
  EXPECT_EQ(asio::read(client, asio::buffer(reply)), refusal.size());
  EXPECT_EQ(reply, refusal);
  EXPECT_TRUE(closed(client));
}

TEST_F(ConnectionTask, BothFlagsClearClosesAtOnceWithoutAWord) {
  auto client = connect_through(2, &p2p_server::connection::handle_connection, nullptr, make_flags(false, false), {});
  EXPECT_TRUE(closed(client));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ConnectionTask, SilentTlsClientIsDroppedAfterTheHandshakeLimit) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("kestrova_task_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string certificate = (dir / "c.crt").string(), key = (dir / "c.key").string();
  // Makes a throwaway self-signed certificate with the openssl command, which must therefore be on
  // the path. Any exit status but 0 stops the test here.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                         "-subj /CN=t -keyout " + key + " -out " + certificate + " >/dev/null 2>&1").c_str()),
            0);
  const Server server = Server::create(1, "127.0.0.1:0", certificate, key);
  // The files go before the TLS config is used or even checked, so a failed load leaves no
  // directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(server.tls_config) << server.tls_status.reason;

  ListenerTimings timings;
  timings.handshake_limit = 200ms;
  // The client connects over TCP but never starts a handshake, so only the 200 ms limit can end
  // the connection. The same figure shows up in the expected log line.
  auto client = connect_through(0, &p2p_server::connection::handle_connection, server.tls_config,
                                make_flags(true, true), timings);
  EXPECT_TRUE(closed(client));
  EXPECT_TRUE(log_.wait_for("TLS handshake failed: no handshake within 200 ms"));
}

}  // namespace
}  // namespace kestrova::server
