#include "src/main_server/connection/functions.hpp"

#include <optional>
#include <span>

#include <fmt/format.h>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/main_server/connection/framing.hpp"
#include "src/main_server/connection/receive_buffer.hpp"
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

// An idle connection keeps this much for the bytes it receives; a larger request grows the buffer, which
// shrinks back once the request has been answered. A client that writes requests back to back has them
// read in pieces of up to the busy size.
constexpr std::size_t kIdleBufferBytes = 4096;
constexpr std::size_t kBusyBufferBytes = 64 * 1024;
// Replies of requests that arrived together are written together, in pieces of about this size.
constexpr std::size_t kReplyBatchBytes = 256 * 1024;

std::string too_large_text(const FramingLimits& limits) {
  return fmt::format("Request too large: a request line may hold at most {} bytes", limits.max_request_bytes);
}

// The reply to one request (its text, line feed included); nothing when the text is no readable request
// (logged when `log_refusal` is set).
asio::awaitable<std::optional<std::string>> answer_if_readable(std::string_view request, const ConnectionFacts& facts,
                                                               RequestDispatcher& dispatcher, bool log_refusal) {
  if (request.starts_with(kRawPrefix)) {
    auto raw = protocol::read_raw_request(request);
    if (raw) co_return co_await dispatcher.dispatch_raw(std::move(*raw), facts);
    if (log_refusal) LOG_ERROR(kTarget, "{}", raw.error().to_string());
  } else {
    auto store = server::requests::store::read_store_request(request);
    if (store) co_return co_await dispatcher.dispatch_store(*store);
    if (log_refusal) LOG_ERROR(kTarget, "{}", store.error().to_string());
  }
  co_return std::nullopt;
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

void append_line(std::string& replies, std::string reply) {
  if (replies.empty()) {
    replies = std::move(reply);
  } else {
    replies += reply;
  }
  replies.push_back('\n');
}

// Writes and flushes `replies`, then releases them. What a write-through stream takes at once (nearly
// always all of it) is written without a suspension.
asio::awaitable<IoResult<void>> send(server::AsyncReadWrite& stream, std::string& replies) {
  std::span<const std::uint8_t> rest = bytes_of(replies);
  if (auto now = stream.write_now(rest)) {
    if (!*now) {
      std::string().swap(replies);
      co_return std::unexpected(std::move(now->error()));
    }
    rest = rest.subspan(**now);
    if (rest.empty()) {
      std::string().swap(replies);
      co_return IoResult<void>{};
    }
  }
  auto written = co_await server::write_all(stream, rest);
  std::string().swap(replies);
  if (!written) co_return written;
  co_return co_await stream.flush();
}

}  // namespace

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

asio::awaitable<std::string> answer(std::string_view request, const ConnectionFacts& facts, RequestDispatcher& dispatcher) {
  auto reply = co_await answer_if_readable(request, facts, dispatcher, true);
  co_return reply ? std::move(*reply) : invalid_request();
}

asio::awaitable<IoResult<void>> serve_requests(server::AsyncReadWrite& stream, const asio::ip::tcp::endpoint& peer,
                                               RequestDispatcher& dispatcher, const FramingLimits& limits) {
  ReceiveBuffer buffer(kIdleBufferBytes, kBusyBufferBytes, static_values_global::DEFAULT_BUFFER_SIZE);
  RequestSplitter splitter;
  const ConnectionFacts facts{is_loopback(peer.address())};
  std::string replies;
  // The pending bytes of the next request known to hold no line feed, so a request gathered over many
  // reads is searched once; and whether that request is left to the splitter.
  std::size_t searched = 0;
  bool splitting = false;

  for (;;) {
    // Every complete request received so far is answered, in order; the replies go out together.
    std::optional<std::string> too_large;
    for (;;) {
      const std::string_view pending = buffer.pending();
      std::size_t length = 0;
      std::optional<std::string> reply;
      if (!splitting) {
        // Nearly every request is one line that reads as a request: found with one search for the line
        // feed and read once. Such a line is exactly the request the splitter would find; anything else
        // (a document over several lines, unreadable text) goes to the splitter.
        const std::size_t line_feed = pending.find('\n', searched);
        if (line_feed == std::string_view::npos) {
          searched = pending.size();
          if (pending.size() > limits.max_request_bytes) too_large = too_large_text(limits);
          break;
        }
        if (line_feed < limits.max_request_bytes) {
          reply = co_await answer_if_readable(pending.substr(0, line_feed + 1), facts, dispatcher, false);
          if (reply) length = line_feed + 1;
        }
        splitting = !reply;
      }
      if (splitting) {
        length = splitter.next(pending);
        if (length > limits.max_request_bytes || (length == 0 && pending.size() > limits.max_request_bytes)) {
          too_large = too_large_text(limits);
          break;
        }
        if (length == 0) break;
        splitting = false;
        reply = co_await answer(pending.substr(0, length), facts, dispatcher);
      }
      buffer.consume(length);
      searched = 0;
      append_line(replies, std::move(*reply));
      if (replies.size() >= kReplyBatchBytes) {
        if (auto sent = co_await send(stream, replies); !sent) co_return sent;
      }
    }
    if (too_large) append_line(replies, protocol::ServerResponse<>::failure(std::nullopt, *too_large));
    if (!replies.empty()) {
      if (auto sent = co_await send(stream, replies); !sent) co_return sent;
    }
    if (too_large) co_return std::unexpected(IoError::of(IoErrorKind::InvalidData, *too_large + "; connection closed"));

    // What a read brings is answered before the next read, or it leaves a partial request whose next read
    // has a time limit: the contract of read_then_write.
    IoResult<std::size_t> received;
    const std::span<std::uint8_t> space = buffer.space();
    if (buffer.empty()) {
      received = co_await stream.read_then_write(space);
    } else {
      auto within = co_await server::with_deadline(stream.read_then_write(space), limits.partial_line_limit);
      if (!within) {
        co_return std::unexpected(IoError::of(
            IoErrorKind::Other,
            fmt::format("request line left unfinished for {} ms; connection closed", limits.partial_line_limit.count())));
      }
      received = std::move(*within);
    }
    if (!received) co_return std::unexpected(std::move(received.error()));
    if (*received == 0) co_return IoResult<void>{};  // the client is done; a partial request is dropped
    buffer.commit(*received);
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
