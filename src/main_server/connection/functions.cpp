#include "src/main_server/connection/functions.hpp"

#include <vector>

#include <fmt/format.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/main_server/processing/dispatcher.hpp"
#include "src/server/deadline.hpp"

namespace kestrova::main_server::connection {
namespace {

using server::IoError;
using server::IoResult;
using functions::IoErrorKind;

constexpr std::string_view kRawPrefix = R"({"raw)";

std::string invalid_request() {
  return protocol::ServerResponse<>::failure(std::nullopt, CustomError(ErrorKind::InvalidRequest).stringify());
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

asio::awaitable<IoResult<void>> send_line(server::AsyncReadWrite& stream, std::string reply) {
  reply.push_back('\n');
  if (auto written = co_await server::write_all(stream, bytes_of(reply)); !written) co_return written;
  co_return co_await stream.flush();
}

}  // namespace

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

asio::awaitable<std::string> answer(std::string_view request, const ConnectionFacts& facts, RequestDispatcher& dispatcher) {
  if (request.starts_with(kRawPrefix)) {
    auto raw = protocol::read_raw_request(request);
    if (raw) co_return co_await dispatcher.dispatch_raw(std::move(*raw), facts);
    LOG_ERROR(kTarget, "{}", raw.error().to_string());
  } else {
    auto store = read_store_request(request);
    if (store) co_return co_await dispatcher.dispatch_store(*store);
    LOG_ERROR(kTarget, "{}", store.error().to_string());
  }
  co_return invalid_request();
}

asio::awaitable<IoResult<void>> serve_requests(server::AsyncReadWrite& stream, const asio::ip::tcp::endpoint& peer,
                                               RequestDispatcher& dispatcher, const FramingLimits& limits) {
  constexpr std::size_t kBufferSize = static_values_global::DEFAULT_BUFFER_SIZE;
  std::vector<std::uint8_t> read_buffer(kBufferSize);
  std::string request;
  request.reserve(kBufferSize);
  const ConnectionFacts facts{is_loopback(peer.address())};

  for (;;) {
    IoResult<std::size_t> received;
    if (request.empty()) {
      received = co_await stream.read(read_buffer);
    } else {
      auto within = co_await server::with_deadline(stream.read(read_buffer), limits.partial_line_limit);
      if (!within) {
        co_return std::unexpected(IoError::of(
            IoErrorKind::Other,
            fmt::format("request line left unfinished for {} ms; connection closed", limits.partial_line_limit.count())));
      }
      received = std::move(*within);
    }
    if (!received) co_return std::unexpected(std::move(received.error()));
    if (*received == 0) co_return IoResult<void>{};  // the client is done; a partial line is dropped

    if (request.size() + *received > limits.max_request_bytes) {
      const std::string message =
          fmt::format("Request too large: a request line may hold at most {} bytes", limits.max_request_bytes);
      if (auto sent = co_await send_line(stream, protocol::ServerResponse<>::failure(std::nullopt, message)); !sent) {
        co_return sent;
      }
      co_return std::unexpected(IoError::of(IoErrorKind::InvalidData, message + "; connection closed"));
    }
    request.append(reinterpret_cast<const char*>(read_buffer.data()), *received);
    if (request.back() != '\n') continue;

    std::string reply = co_await answer(request, facts, dispatcher);
    if (auto sent = co_await send_line(stream, std::move(reply)); !sent) co_return sent;
    request.clear();
    // One huge request should not pin its memory for the rest of the connection.
    if (request.capacity() > kBufferSize) {
      request.shrink_to_fit();
      request.reserve(kBufferSize);
    }
  }
}

asio::awaitable<IoResult<void>> handle_connection(std::unique_ptr<server::AsyncReadWrite> stream,
                                                  asio::ip::tcp::endpoint peer, std::shared_ptr<flags::Flags> flags,
                                                  std::shared_ptr<const server::ServerArgumets> args) {
  const auto* main = std::get_if<server::ServerArgsMainArgs>(args.get());
  if (main == nullptr || !main->credentials || !main->bulk_operations_semaphore || !flags) {
    co_return std::unexpected(IoError::of(IoErrorKind::Other, "the main handler was started without the main bundle"));
  }
  processing::MainDispatcher dispatcher(*main, *flags);
  co_return co_await serve_requests(*stream, peer, dispatcher);
}

}  // namespace kestrova::main_server::connection
