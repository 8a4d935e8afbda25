/*
 * Answers one peer connection with a single read and a single reply, in a coroutine that owns the
 * stream and shares ownership of the flags and arguments. The reply is either the received bytes
 * or a refusal, chosen by the global flag after the read has finished. A read, write or flush
 * error ends the coroutine early with that error, so the closing "ARGS" line appears only after a
 * flushed reply.
 */
#include "src/p2p_server/connection/functions.hpp"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/flags/structure.hpp"
#include "src/server/stopping.hpp"

namespace kestrova::p2p_server::connection {
namespace {

// One whole line per call, so lines of concurrent connections never interleave.
void print_line(const std::string& line) {
  // The newline is joined on first so that text and line end go out in a single fwrite.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

asio::awaitable<server::IoResult<void>> handle_connection(std::unique_ptr<server::AsyncReadWrite> stream,
                                                          asio::ip::tcp::endpoint, std::shared_ptr<flags::Flags> flags,
                                                          std::shared_ptr<const server::ServerArgumets> args) {
  // get_if yields null when the bundle holds another alternative, which prints as "None".
  const auto* peer_args = std::get_if<server::ServerArgsP2PArgs>(args.get());
  print_line(fmt::format("P2P ARGS: {}", peer_args ? fmt::format("Some({})", server::debug_text(*peer_args)) : "None"));

  std::vector<std::uint8_t> buffer(static_values_global::DEFAULT_BUFFER_SIZE);
  auto received = co_await stream->read(buffer);
  if (!received) co_return std::unexpected(std::move(received.error()));
  if (*received == 0) co_return server::IoResult<void>{};
  // Once the server is stopping, what arrives is refused with the main port's stopping reply.
  std::string refusal;
  // A view, not a copy: `buffer` and `refusal` both live in the coroutine frame, outside the if
  // block, so the bytes stay valid while write_all is suspended.
  std::span<const std::uint8_t> reply = std::span(buffer).first(*received);
  if (!flags->global_flag()) {
    refusal = protocol::ServerResponse<>::failure(std::nullopt,
                                                  CustomError::generic(std::string(server::kServerStopping)).stringify()) +
              "\n";
    reply = {reinterpret_cast<const std::uint8_t*>(refusal.data()), refusal.size()};
  }
  if (auto echoed = co_await server::write_all(*stream, reply); !echoed) co_return echoed;
  if (auto flushed = co_await stream->flush(); !flushed) co_return flushed;

  print_line(fmt::format("ARGS: {}", server::debug_text(*args)));
  co_return server::IoResult<void>{};
}

}  // namespace kestrova::p2p_server::connection
