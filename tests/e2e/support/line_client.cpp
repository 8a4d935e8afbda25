/*
 * Wraps one blocking connection in a TLS stream object whose lower layer, the plain TCP socket, is
 * used directly when TLS is off. Reads and writes go through one helper that picks the layer, so
 * they are written once for both kinds. Bytes received beyond the current line stay in a buffer
 * shared by the two reading methods, which use them before asking the socket for more.
 */
#include "line_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include <asio.hpp>
#include <asio/ssl.hpp>

namespace kestrova::e2e {

// The stream refers to both contexts, so they are declared before it and destroyed after it.
struct LineClient::State {
  asio::io_context context;
  asio::ssl::context tls_context{asio::ssl::context::tls_client};
  asio::ssl::stream<asio::ip::tcp::socket> stream{context, tls_context};
  bool tls = false;

  template <typename Op>
  auto on_stream(Op&& op) {
    return tls ? op(stream) : op(stream.next_layer());
  }
};

LineClient::LineClient(std::uint16_t port, bool tls) : state_(std::make_unique<State>()) {
  state_->tls = tls;
  auto& socket = state_->stream.next_layer();
  std::error_code error;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  if (error) throw std::runtime_error("connect: " + error.message());
  timeval timeout{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (tls) {
    state_->tls_context.set_verify_mode(asio::ssl::verify_none);
    state_->stream.handshake(asio::ssl::stream_base::client, error);
    if (error) throw std::runtime_error("TLS handshake: " + error.message());
  }
}

// Defined here because unique_ptr can destroy State only where the type is complete.
LineClient::~LineClient() = default;

bool LineClient::send(const std::string& bytes) {
  std::error_code error;
  state_->on_stream([&](auto& s) { return asio::write(s, asio::buffer(bytes), error); });
  return !error;
}

std::string LineClient::read_line() {
  std::error_code error;
  // One read may bring more than a line, and n counts up to and including the line feed. With
  // "ab\ncd" buffered, n is 3: "ab" is returned and "cd" stays for the next call.
  const std::size_t n =
      state_->on_stream([&](auto& s) { return asio::read_until(s, asio::dynamic_buffer(pending_), '\n', error); });
  if (error) return {};
  std::string line = pending_.substr(0, n - 1);
  pending_.erase(0, n);
  return line;
}

std::string LineClient::read_to_end() {
  std::error_code error;
  // The read runs until an error, normally end of stream, so the error is the expected finish and
  // is not reported.
  state_->on_stream([&](auto& s) { return asio::read(s, asio::dynamic_buffer(pending_), error); });
  std::string all = std::move(pending_);
  pending_.clear();
  return all;
}

bool LineClient::closed_by_server() {
  char byte;
  std::error_code error;
  // Looks at the stream, not at pending_. A byte that does arrive is consumed and makes the answer
  // false.
  state_->on_stream([&](auto& s) { return s.read_some(asio::buffer(&byte, 1), error); });
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::ssl::error::stream_truncated;
}

void LineClient::shutdown_send() {
  std::error_code ignored;
  // Acts on the TCP socket even under TLS, so no TLS closing message goes out first.
  state_->stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace kestrova::e2e
