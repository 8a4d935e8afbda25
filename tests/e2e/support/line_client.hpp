// LineClient: a blocking test client of the server's listeners on 127.0.0.1, plain or TLS (the server's
// certificate is not verified: tests use throw-away self-signed material). Sends raw bytes and reads
// newline-terminated replies with a receive timeout, so a missing reply fails a test instead of hanging
// it. One instance per connection, used from the test's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrova::e2e {

class LineClient {
 public:
  // Connects (and, with tls, completes the handshake); throws std::runtime_error when that fails.
  LineClient(std::uint16_t port, bool tls = false);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Writes every byte; false when the connection failed.
  bool send(const std::string& bytes);
  // The next line without its line feed; empty when the connection ended or nothing came in time.
  std::string read_line();
  // Whatever arrives before the server closes the connection (or the timeout passes).
  std::string read_to_end();
  // True when the server has closed (end of stream or reset) before anything more arrived.
  bool closed_by_server();
  // Closes the sending side; the connection stays readable.
  void shutdown_send();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string pending_;
};

}  // namespace kestrova::e2e
