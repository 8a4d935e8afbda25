// AsyncReadWrite: the one stream type every connection handler sees, whether the connection is a plain
// TCP stream or the server side of a TLS stream over one. The handler owns the stream; releasing it
// closes the connection (a TLS stream goes without a closure alert). A stream is used by one task at a
// time; its operations are cancellable (asio per-operation cancellation), which is how time limits end them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "kestrova_external_utils/functions/io_error.hpp"

namespace asio::ssl {
class context;
}

namespace kestrova::server {

using functions::IoError;
using functions::IoResult;

class AsyncReadWrite {
 public:
  virtual ~AsyncReadWrite() = default;

  // Reads what is available, at most buffer.size() bytes; 0 means the peer closed its sending side.
  virtual asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // read() for a caller that follows every read with a write, or waits for more bytes only within a
  // time limit, as the request loop does: a plain socket may then take a read that leaves it empty for
  // the last one until a readiness event comes, sparing the read that would find it empty. A reset that
  // arrives together with the last bytes is then reported by that write or ended by the limit, not by
  // the next read. Other streams read as read() does.
  virtual asio::awaitable<IoResult<std::size_t>> read_then_write(std::span<std::uint8_t> buffer) { return read(buffer); }
  // Writes some of the bytes and tells how many were taken.
  virtual asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> bytes) = 0;
  // Pushes out anything the stream still holds; the streams here write through, so it only reports.
  virtual asio::awaitable<IoResult<void>> flush() = 0;
  // Writes at once, without waiting, what the stream takes of `bytes` now, for a stream that writes
  // straight through to its socket (its flush has nothing to do): how many bytes it took, 0 when the
  // socket takes none now. Any other stream gives nothing; its callers go through write() and flush().
  virtual std::optional<IoResult<std::size_t>> write_now(std::span<const std::uint8_t> bytes) {
    (void)bytes;
    return std::nullopt;
  }
  // Closes the sending side (for TLS: sends the closure alert first).
  virtual asio::awaitable<IoResult<void>> shutdown() = 0;
};

std::unique_ptr<AsyncReadWrite> plain_stream(asio::ip::tcp::socket socket);

// The server side of a TLS handshake over `socket` with a new session from `config`; the error holds the
// handshake's text. The handshake gives up after `limit` so that a silent client cannot hold a permit.
asio::awaitable<IoResult<std::unique_ptr<AsyncReadWrite>>> tls_accept(asio::ip::tcp::socket socket,
                                                                     std::shared_ptr<asio::ssl::context> config,
                                                                     std::chrono::milliseconds limit);

// Writes every byte, writing again while some remain; a write that takes nothing is a WriteZero error.
asio::awaitable<IoResult<void>> write_all(AsyncReadWrite& stream, std::span<const std::uint8_t> bytes);

// The error value of a failed asio operation.
IoError io_error(const std::error_code& code);

}  // namespace kestrova::server
