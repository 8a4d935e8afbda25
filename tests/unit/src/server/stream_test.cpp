// The plain stream's reads over a real loopback connection.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include <asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/server/deadline.hpp"
#include "src/server/stream.hpp"

namespace kestrova::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// The client's last bytes and its close (a shutdown, or a reset) all arrive, and the worker takes in
// their readiness, before the server's first read: the read returns the bytes without filling its buffer,
// and the close must still be reported, by the next read or by the write that answers the bytes, rather
// than waited for. (A stream that took such a read for one that drained the socket would wait for ever
// after a shutdown.) Both reads are checked, each answering what it reads as the request loop does.
TEST(PlainStream, CloseArrivingWithTheLastBytesIsReported) {
  for (const bool then_write : {false, true}) {
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(fmt::format("{} after {}", then_write ? "read_then_write" : "read", reset ? "reset" : "shutdown"));
      auto runtime = runtime::Runtime::create(1, 1);
      ASSERT_TRUE(runtime);
      tcp::acceptor acceptor((*runtime)->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      std::promise<void> sent;
      std::promise<std::string> served;
      auto serve = [&]() -> asio::awaitable<void> {
        auto stream = plain_stream(co_await acceptor.async_accept(asio::use_awaitable));
        sent.get_future().wait();
        asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);  // the worker polls meanwhile
        co_await pause.async_wait(asio::use_awaitable);
        std::array<std::uint8_t, 64> buffer{};
        const std::uint8_t ack = '!';
        std::string outcome;
        for (;;) {
          auto read = then_write ? stream->read_then_write(buffer) : stream->read(buffer);
          auto within = co_await with_deadline(std::move(read), 5s);
          if (!within) {
            outcome += "nothing within the limit";
            break;
          }
          if (!*within || **within == 0) {
            outcome += *within ? "end" : "error";
            break;
          }
          outcome += std::string(reinterpret_cast<const char*>(buffer.data()), **within) + "|";
          if (!co_await write_all(*stream, {&ack, 1})) {
            outcome += "error";
            break;
          }
        }
        served.set_value(outcome);
      };
      runtime::spawn((*runtime)->executor(), serve());

      asio::io_context context;
      tcp::socket client(context);
      client.connect(acceptor.local_endpoint());
      asio::write(client, asio::buffer(std::string("last")));
      if (reset) {
        client.set_option(asio::socket_base::linger(true, 0));
        client.close();
      } else {
        client.shutdown(tcp::socket::shutdown_send);
      }
      std::this_thread::sleep_for(20ms);  // both have arrived
      sent.set_value();
      auto outcome = served.get_future();
      ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
      const std::string read = outcome.get();
      if (reset) {
        EXPECT_TRUE(read == "last|error" || read == "error") << read;  // a reset may drop the unread bytes
      } else {
        EXPECT_EQ(read, "last|end");
      }
    }
  }
}

}  // namespace
}  // namespace kestrova::server
