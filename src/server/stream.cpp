#include "src/server/stream.hpp"

#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include "src/server/deadline.hpp"

namespace kestrova::server {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

template <typename Stream>
class StreamOver final : public AsyncReadWrite {
 public:
  explicit StreamOver(Stream stream) : stream_(std::move(stream)) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      std::error_code error;
      stream_.non_blocking(true, error);
      direct_writes_ = !error;
    }
  }

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    auto [error, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kNoThrow);
    if (error == asio::error::eof || (error == asio::ssl::error::stream_truncated && n == 0)) co_return 0;
    if (error) co_return std::unexpected(io_error(error));
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> bytes) override {
    // A reply nearly always fits the socket's send buffer: writing it at once, without blocking, spares
    // the trip through the reactor that an asynchronous write takes even when it completes at once.
    if (auto now = write_now(bytes); now && (!*now || **now > 0)) co_return std::move(*now);
    auto [error, n] = co_await stream_.async_write_some(asio::buffer(bytes.data(), bytes.size()), kNoThrow);
    if (error) co_return std::unexpected(io_error(error));
    co_return n;
  }

  std::optional<IoResult<std::size_t>> write_now(std::span<const std::uint8_t> bytes) override {
    if (!direct_writes_) return std::nullopt;
    std::error_code error;
    const std::size_t n = stream_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    if (!error) return IoResult<std::size_t>(n);
    if (error == asio::error::would_block || error == asio::error::try_again) return IoResult<std::size_t>(0);
    return IoResult<std::size_t>(std::unexpected(io_error(error)));
  }

  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  asio::awaitable<IoResult<void>> shutdown() override {
    std::error_code error;
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      stream_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
    } else {
      std::tie(error) = co_await stream_.async_shutdown(kNoThrow);
    }
    if (error) co_return std::unexpected(io_error(error));
    co_return IoResult<void>{};
  }

 private:
  Stream stream_;
  bool direct_writes_ = false;  // a plain socket in non-blocking mode
};

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The handshake with its error code; kept as a named coroutine so it can be raced against a timer.
asio::awaitable<std::error_code> handshake(TlsStream& stream) {
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
  co_return error;
}

}  // namespace

IoError io_error(const std::error_code& code) {
  return IoError{functions::IoErrorKind::Os, code.category() == asio::error::get_system_category() ? code.value() : 0,
                 code.message()};
}

std::unique_ptr<AsyncReadWrite> plain_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<StreamOver<asio::ip::tcp::socket>>(std::move(socket));
}

asio::awaitable<IoResult<std::unique_ptr<AsyncReadWrite>>> tls_accept(asio::ip::tcp::socket socket,
                                                                     std::shared_ptr<asio::ssl::context> config,
                                                                     std::chrono::milliseconds limit) {
  std::unique_ptr<TlsStream> stream;
  try {
    stream = std::make_unique<TlsStream>(std::move(socket), *config);
  } catch (const std::system_error& e) {
    co_return std::unexpected(io_error(e.code()));
  }
  auto outcome = co_await with_deadline(handshake(*stream), limit);
  if (!outcome) {
    co_return std::unexpected(IoError::of(functions::IoErrorKind::Other,
                                          fmt::format("no handshake within {} ms", limit.count())));
  }
  if (*outcome) co_return std::unexpected(io_error(*outcome));
  // The session holds its own reference on the library context, so `config` need not outlive the stream.
  co_return std::make_unique<StreamOver<TlsStream>>(std::move(*stream));
}

asio::awaitable<IoResult<void>> write_all(AsyncReadWrite& stream, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = co_await stream.write(bytes);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (*written == 0) co_return std::unexpected(IoError::of(functions::IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(*written);
  }
  co_return IoResult<void>{};
}

}  // namespace kestrova::server
