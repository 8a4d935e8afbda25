#include "src/server/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include "src/server/deadline.hpp"

namespace kestrova::server {

// The buffer of read_then_write on a plain socket that reports what it still holds (TCP_INQ).
struct DrainingBuffer : asio::mutable_buffer {
  explicit DrainingBuffer(std::span<std::uint8_t> bytes) : asio::mutable_buffer(bytes.data(), bytes.size()) {}
};

}  // namespace kestrova::server

// The receive operation of a DrainingBuffer. When a read starts, the reactor first tries it at once,
// unless the socket's last read reported it "exhausted"; then the read waits for the next readiness event,
// and an event that comes while no read waits marks the socket worth trying again, both under the
// socket's reactor lock. The stock operation reports only a read of 0 bytes (the peer's close) as
// exhausted, so each request cost a second read that found the socket empty. This one reads with the
// kernel's count of what the socket still holds after the read (1 when only the peer's FIN is left) and
// reports the socket exhausted when the count is 0: bytes arriving later raise a readiness event, handled
// after the mark is set. A reset is not in the count: one that arrived with the last bytes shows at the
// next write instead, which is why only read_then_write reads this way. Otherwise this is the stock
// operation, whose layout it mirrors.
static_assert(ASIO_VERSION == 102201, "check reactive_socket_recv_op_base against this asio version");
template <>
class asio::detail::reactive_socket_recv_op_base<kestrova::server::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const asio::error_code& success_ec, socket_type socket, socket_ops::state_type,
                               const kestrova::server::DrainingBuffer& buffer, socket_base::message_flags flags,
                               func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    iovec bytes{o->buffer_.data(), o->buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = ::recvmsg(o->socket_, &message, o->flags_);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
    o->bytes_transferred_ = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (n <= 0) {
      o->ec_ = n == 0 ? asio::error::eof : asio::error_code(errno, asio::error::get_system_category());
      return done_and_exhausted;
    }
    o->ec_ = asio::error_code();
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_TCP && header->cmsg_type == TCP_CM_INQ) {
        int left = 0;
        std::memcpy(&left, CMSG_DATA(header), sizeof left);
        return left == 0 ? done_and_exhausted : done;
      }
    }
    return done;
  }

 private:
  socket_type socket_;
  kestrova::server::DrainingBuffer buffer_;
  socket_base::message_flags flags_;
};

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
      const int on = 1;
      draining_reads_ = ::setsockopt(stream_.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
    }
  }

  asio::awaitable<IoResult<std::size_t>> read_then_write(std::span<std::uint8_t> buffer) override {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      if (draining_reads_) {
        auto read = co_await stream_.async_read_some(DrainingBuffer(buffer), kNoThrow);
        co_return outcome(read);
      }
    }
    co_return co_await read(buffer);
  }

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kNoThrow);
    co_return outcome(read);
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
  static IoResult<std::size_t> outcome(const std::tuple<std::error_code, std::size_t>& read) {
    auto [error, n] = read;
    if (error == asio::error::eof || (error == asio::ssl::error::stream_truncated && n == 0)) return 0;
    if (error) return std::unexpected(io_error(error));
    return n;
  }

  Stream stream_;
  bool direct_writes_ = false;   // a plain socket in non-blocking mode
  bool draining_reads_ = false;  // a plain socket that reports what it still holds after a read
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
