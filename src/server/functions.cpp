#include "src/server/functions.hpp"

#include <csignal>
#include <cstdio>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/transport/structure.hpp"
#include "src/flags/structure.hpp"
#include "src/server/deadline.hpp"

namespace kestrova::server {
namespace {

namespace g = static_values_global;
using asio::ip::tcp;

// "<text> (os error N)" for system errors, as the operating system describes them.
std::string describe(const std::error_code& code) {
  if (code.category() == asio::error::get_system_category()) return fmt::format("{} (os error {})", code.message(), code.value());
  return code.message();
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

void announce(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  LOG_INFO(kTarget, "{}", line);
}

void log_tls_status(const Server& server, std::size_t index) {
  switch (server.tls_status.kind) {
    case TlsStatus::Kind::Active: LOG_INFO(kTarget, "listener {}: TLS active", index); break;
    case TlsStatus::Kind::NotConfigured:
      LOG_WARN(kTarget, "listener {}: PLAINTEXT (no TLS certificate configured)", index);
      break;
    case TlsStatus::Kind::Unusable:
      LOG_ERROR(kTarget, "listener {}: PLAINTEXT (TLS unusable: {})", index, server.tls_status.reason);
      break;
  }
}

// Binds the first resolved address of "host:port" that accepts; the error is the last failure's text.
asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_address(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return std::unexpected("invalid socket address: " + address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);

  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, results] = co_await resolver.async_resolve(
      host, port, tcp::resolver::numeric_service, asio::experimental::as_tuple(asio::use_awaitable));
  if (resolve_error) co_return std::unexpected(describe(resolve_error));
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::acceptor acceptor(executor);
    std::error_code error;
    acceptor.open(entry.endpoint().protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(entry.endpoint(), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) co_return acceptor;
    last_error = describe(error);
  }
  co_return std::unexpected(last_error);
}

asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_with_fallback(const std::string& address) {
  auto acceptor = co_await bind_address(address);
  if (acceptor) co_return acceptor;
  LOG_ERROR(kTarget, "{}", acceptor.error());
  // Only the file changes: this process keeps trying the configured address first at every start.
  auto rewritten = co_await runtime::run_blocking([] {
    return configuration::Configuration::set_host_port(g::DEFAULT_HOST, std::to_string(g::DEFAULT_PORT));
  });
  if (!rewritten) LOG_ERROR(kTarget, "{}", rewritten.error().stringify());
  co_return co_await bind_address(fmt::format("{}:{}", g::DEFAULT_HOST, g::DEFAULT_PORT));
}

bool keeps_running(const flags::Flags& flags, std::size_t index) {
  return flags.server_enabled(index) && flags.global_flag();
}

// Waits for a connection permit while testing the flags every check interval, so that a full listener
// still stops when told to. nullopt: the listener is to stop.
asio::awaitable<std::optional<runtime::AsyncSemaphore::Permit>> wait_for_permit(runtime::AsyncSemaphore& semaphore,
                                                                                const flags::Flags& flags,
                                                                                std::size_t index,
                                                                                std::chrono::milliseconds check_rate) {
  if (auto permit = semaphore.try_acquire()) co_return std::move(*permit);
  for (;;) {
    auto acquired = co_await with_deadline(semaphore.acquire(), check_rate);
    if (acquired && *acquired) co_return std::move(**acquired);
    if (acquired || !keeps_running(flags, index)) co_return std::nullopt;  // closed, or told to stop
  }
}

}  // namespace

asio::awaitable<void> run_server(std::shared_ptr<flags::Flags> flags,
                                 std::shared_ptr<configuration::SharedConfiguration> configuration, std::size_t index,
                                 std::shared_ptr<const ServerArgumets> args, ConnectionHandler handler,
                                 ListenerTimings timings) {
  for (;;) {
    if (flags->server_enabled(index)) {
      std::optional<Server> server;
      {
        auto guard = co_await configuration->read();
        const std::uint64_t permits = index < guard->servers_permits.size() ? guard->servers_permits[index] : 0;
        const auto [certificate_path, key_path] = guard->get_tls_params();
        server.emplace(Server::create(permits, guard->get_host_port(index), certificate_path, key_path));
      }
      log_tls_status(*server, index);
      if (index == 0) {
        const auto state = server->certificate_der ? transport::TransportState::tls(*server->certificate_der)
                                                   : transport::TransportState::plaintext();
        if (auto written = state.write(g::DEFAULT_FILEPATH_TLS_STATE()); !written) {
          LOG_ERROR(kTarget, "could not publish the listener's transport state: {}", written.error().stringify());
        }
      }
      if (auto cycle = co_await listen(*server, index, flags, args, handler, timings); !cycle) {
        LOG_ERROR(kTarget, "{}", cycle.error());
      }
    }
    // A disabled listener looks at its flag again after a while; a shutdown ends the wait at once.
    if (!co_await flags->wait_while_running(timings.check_rate * 50)) co_return;
  }
}

asio::awaitable<std::expected<void, std::string>> listen(const Server& server, std::size_t index,
                                                         std::shared_ptr<flags::Flags> flags,
                                                         std::shared_ptr<const ServerArgumets> args,
                                                         ConnectionHandler handler, const ListenerTimings& timings) {
  // A count of 0 would take one connection and then never serve it; every started listener serves at least one.
  runtime::AsyncSemaphore semaphore(std::max<std::uint64_t>(server.permits, 1));
  auto acceptor = co_await bind_with_fallback(server.address);
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
  std::error_code error;
  const auto local = acceptor->local_endpoint(error);
  if (error) co_return std::unexpected(describe(error));
  const auto [name, transport] = server.server_info(index);
  announce(fmt::format("Server {} ({}) listening on {}", name, transport, endpoint_text(local)));
  const std::string stopping = fmt::format("Server {} stopping gracefully", name);

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  asio::signal_set interrupt(executor);
  interrupt.add(SIGINT, error);
  if (error) LOG_ERROR(kTarget, "{}", describe(error));
  // The loop waits until a connection is pending and only then accepts it, without blocking: the flag
  // checks of an idle listener cost no accept call, and no connection is ever taken by an accept that
  // lost the race to the timer.
  acceptor->non_blocking(true, error);
  if (error) co_return std::unexpected(describe(error));
  std::chrono::milliseconds accept_backoff{0};

  for (;;) {
    timer.expires_after(timings.check_rate);
    auto [order, pending_error, timer_error, signal_error, signal_number] =
        co_await asio::experimental::make_parallel_group(
            acceptor->async_wait(tcp::acceptor::wait_read, asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred), interrupt.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    if (!pending_error) {
      // Connections are spread over the workers in turn; each is then served wholly on its own worker.
      std::error_code accept_error;
      auto socket = acceptor->accept(runtime::next_worker(executor), accept_error);
      if (!accept_error) {
        accept_backoff = std::chrono::milliseconds{0};
        // The replies to a pipelined batch can leave in several writes; with Nagle's rule a write would
        // wait for the client's (delayed) acknowledgement of the one before it, tens of milliseconds.
        std::error_code nodelay_error;
        socket.set_option(tcp::no_delay(true), nodelay_error);
        std::error_code peer_error;
        const auto peer = socket.remote_endpoint(peer_error);
        if (!peer_error) {
          auto permit = co_await wait_for_permit(semaphore, *flags, index, timings.check_rate);
          if (!permit) {
            announce(stopping);
            co_return std::expected<void, std::string>{};
          }
          const auto socket_executor = socket.get_executor();
          runtime::spawn(socket_executor, serve_connection(AcceptedConnection{std::move(socket), peer,
                                                                              std::move(*permit), flags, handler, args,
                                                                              index, server.tls_config},
                                                           timings));
        }
      } else if (accept_error != asio::error::would_block && accept_error != asio::error::try_again) {
        LOG_ERROR(kTarget, "{}", describe(accept_error));
        // Out of descriptors and the like: pause before the next accept instead of spinning on the error.
        accept_backoff = std::min(std::max(accept_backoff * 2, std::chrono::milliseconds{10}), timings.check_rate * 10);
        timer.expires_after(accept_backoff);
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
    }
    if (!signal_error) {
      flags->stop();
      announce(stopping);
      co_return std::expected<void, std::string>{};
    }
    // Every turn tests the flags, also one that accepted a connection: a listener that receives
    // connections more often than its check interval must still stop when told to.
    if (!keeps_running(*flags, index)) {
      announce(stopping);
      co_return std::expected<void, std::string>{};
    }
  }
}

asio::awaitable<void> serve_connection(AcceptedConnection connection, ListenerTimings timings) {
  const std::size_t index = connection.index;
  if (!connection.flags->server_enabled(index) && !connection.flags->global_flag()) co_return;

  std::unique_ptr<AsyncReadWrite> stream;
  if (connection.tls_config) {
    auto secured = co_await tls_accept(std::move(connection.socket), std::move(connection.tls_config),
                                       timings.handshake_limit);
    if (!secured) {
      LOG_ERROR(kTarget, "TLS handshake failed: {}", secured.error().message);
      co_return;
    }
    stream = std::move(*secured);
  } else {
    stream = plain_stream(std::move(connection.socket));
  }

  auto run = connection.handler(std::move(stream), connection.peer, connection.flags, connection.args);
  IoResult<void> outcome;
  if (index < 2) {
    outcome = co_await std::move(run);
  } else {
    auto limited = co_await with_deadline(std::move(run), timings.peer_limit);
    if (!limited) {
      LOG_ERROR(kTarget, "server {} connection exceeded {}s absolute timeout: {}", index,
                std::chrono::duration_cast<std::chrono::seconds>(timings.peer_limit).count(), "deadline has elapsed");
      co_return;
    }
    outcome = std::move(*limited);
  }
  if (!outcome) LOG_ERROR(kTarget, "server {} connection handler failed: {}", index, outcome.error().message);
}

}  // namespace kestrova::server
