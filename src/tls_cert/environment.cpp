/*
 * Takes the TLS paths from the shared configuration, has a self-signed pair generated there
 * through run_blocking, then hands the paths from the outcome to set_tls_params; when generation
 * yields nothing, that last step is skipped.
 */
#include "src/tls_cert/environment.hpp"

#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/tls_cert/functions.hpp"

namespace kestrova::tls_cert {

asio::awaitable<void> initialize_from_environment(std::shared_ptr<configuration::SharedConfiguration> configuration) {
  if (!env_flag("KESTROVA_INIT_SELF_TLS")) co_return;
  std::pair<std::string, std::string> paths;
  {
    // The inner block ends the guard's life before the blocking work starts.
    auto guard = co_await configuration->read();
    paths = guard->get_tls_params();
  }
  // The lambda borrows `paths`, which stays in the coroutine frame across this await.
  auto outcome = co_await runtime::run_blocking([&] { return generate_from_environment(paths.first, paths.second); });
  if (!outcome) co_return;

  const std::string certificate = functions::to_utf8_lossy(outcome->certificate_path.native());
  const std::string key = functions::to_utf8_lossy(outcome->key_path.native());
  auto recorded = co_await runtime::run_blocking([&] { return configuration::Configuration::set_tls_params(certificate, key); });
  if (!recorded) LOG_WARN("kestrova_bin::tls_cert::functions", "Could not persist TLS paths: {}", recorded.error().to_string());
}

}  // namespace kestrova::tls_cert
