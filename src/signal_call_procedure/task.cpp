/*
 * Obtains a token once, then loops over a flag check, an upload when one is due, and a wait of one
 * tick. Failure to create the client or get the token ends the task without a retry. The blocking
 * calls capture locals by reference, which holds because the coroutine waits for each before going
 * on, so the client serves one call at a time.
 */
#include <chrono>

#include <asio.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/flags/structure.hpp"
#include "src/signal_call_procedure/functions.hpp"

namespace kestrova::signal_call_procedure {

asio::awaitable<void> call_signal_server(std::shared_ptr<flags::Flags> flags, std::uint16_t machine_id,
                                         ReportsEndpoint endpoint) {
  constexpr std::string_view kTarget = "kestrova_bin::signal_call_procedure::functions";
  constexpr auto kTick = std::chrono::milliseconds(1000);
  constexpr auto kUploadPeriod = std::chrono::hours(24);

  auto client = HttpClient::create();
  if (!client) {
    LOG_ERROR(kTarget, "Failed to obtain signal server token: {}; reporting disabled", client.error());
    co_return;
  }
  // A request in flight is abandoned at shutdown, so the process never waits for the network to exit.
  const HttpClient::AbortCheck shutting_down = [flags] { return !flags->global_flag(); };

  auto token = co_await runtime::run_blocking(
      [&] { return load_or_register_token(**client, endpoint, machine_id, shutting_down); });
  if (!token) {
    LOG_ERROR(kTarget, "Failed to obtain signal server token: {}; reporting disabled", token.error().to_string());
    co_return;
  }

  auto next_upload = std::chrono::steady_clock::now();
  for (;;) {
    if (!flags->global_flag() || !flags->logs_enabled()) co_return;
    if (std::chrono::steady_clock::now() >= next_upload) {
      co_await runtime::run_blocking([&] { upload_logs(**client, endpoint, machine_id, *token, shutting_down); });
      // Counted from the previous due time, so a five-minute upload does not push the next one
      // back: due at 0 h, then at 24 h, not at 24 h 5 min.
      next_upload += kUploadPeriod;
    }
    if (!co_await flags->wait_while_running(kTick)) co_return;
  }
}

}  // namespace kestrova::signal_call_procedure
