/*
 * Runs the four address and TLS commands as coroutines of one shape: pass the superowner gate,
 * read the words, change the configuration file on the blocking pool, and turn the result into a
 * reply string. Nothing is parsed or written before the gate has passed. The three TLS commands
 * share one helper for recording the path pair. Generating a certificate takes more steps, because
 * the paths are read from the file first and recorded again only after the generator has
 * succeeded.
 */
#include "src/raw_operations/conf_ops/address_and_tls.hpp"

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/configuration/structure.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/raw_operations/conf_ops/arguments.hpp"
#include "src/raw_operations/conf_ops/gate.hpp"
#include "src/raw_operations/conf_ops/replies.hpp"
#include "src/tls_cert/functions.hpp"

namespace kestrova::raw_operations::conf_ops {
namespace {

using configuration::Configuration;

// Records both paths in the configuration file (exactly one empty: "Invalid request").
asio::awaitable<Result<void>> record_tls_paths(const std::string& certificate, const std::string& key) {
  // Capturing by reference works because this frame, and the caller's strings it refers to, stay
  // alive while the co_await is pending.
  co_return co_await runtime::run_blocking([&] { return Configuration::set_tls_params(certificate, key); });
}

// An omitted keyword becomes an empty list, so the generator options need no separate "not given"
// state.
std::vector<std::string> listed(const std::optional<std::string_view>& text) {
  return text ? tls_cert::parse_list(*text) : std::vector<std::string>{};
}

nlohmann::json outcome_object(const tls_cert::CertificateOutcome& outcome, const std::string& certificate,
                              const std::string& key) {
  return nlohmann::json{
      {"certificate_path", certificate},
      {"dns_names", outcome.dns_names},
      {"fingerprint_sha256", outcome.fingerprint_sha256},
      {"ip_addresses", outcome.ip_addresses},
      {"key_path", key},
      {"message", "Self-signed TLS certificate generated and installed; restart the server to activate it"},
      {"restart_required", true},
      {"validity_days", outcome.validity_days},
  };
}

}  // namespace

asio::awaitable<std::string> change_host_port_raw_processing(protocol::RawRequest request,
                                                             credentials::SharedCredentials& credentials) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  // The returned views borrow the words of `request`, which this coroutine holds by value; host
  // and port are then copied into strings for the blocking call.
  const auto values = read_keyword_pair(request.raw, "host", "port");
  // The pair reader accepts empty values, so they are refused here: "setup", "host", "", "port",
  // "8000" gets as far as this test and is answered as an invalid request.
  if (!values || values->first.empty() || values->second.empty()) co_return invalid_request();
  const std::string host(values->first);
  const std::string port(values->second);
  auto saved = co_await runtime::run_blocking([&] { return Configuration::set_host_port(host, port); });
  co_return reply(saved, "Host/port updated (restart required to take effect)");
}

asio::awaitable<std::string> set_tls_params_raw_processing(protocol::RawRequest request,
                                                           credentials::SharedCredentials& credentials) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  const auto paths = read_keyword_pair(request.raw, "cert", "key");
  // Unlike the host and port command, this one does not test for empty values, since two empty
  // paths are a valid request. The setter behind record_tls_paths judges the pair.
  if (!paths) co_return invalid_request();
  const std::string certificate(paths->first);
  const std::string key(paths->second);
  auto saved = co_await record_tls_paths(certificate, key);
  co_return reply(saved, "TLS certificate/key paths updated");
}

asio::awaitable<std::string> disable_tls_raw_processing(protocol::RawRequest request,
                                                        credentials::SharedCredentials& credentials) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  // One empty string serves as both paths, so the setter sees two empty values rather than the
  // single empty one it rejects.
  const std::string none;
  auto saved = co_await record_tls_paths(none, none);
  co_return reply(saved, "TLS disabled in configuration; restart the engine to apply the change");
}

asio::awaitable<std::string> init_self_tls_raw_processing(protocol::RawRequest request,
                                                          credentials::SharedCredentials& credentials) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return failure(gate.error());
  }
  auto options = main_server::connection::get_self_tls_options(request);
  if (!options) co_return failure(options.error());
  // The file, not the running record: the TLS commands change only the file, and the running record keeps
  // the paths of the last start, which "disable-tls" may have taken out since.
  auto recorded = co_await runtime::run_blocking([] { return Configuration::recorded_tls_params(); });
  // Without the recorded paths there is no place to generate to, so a failed read ends the command
  // before any key is made.
  if (!recorded) co_return failure(recorded.error());
  tls_cert::SelfSignedOptions wanted;
  wanted.certificate_path = std::move(recorded->first);
  wanted.key_path = std::move(recorded->second);
  wanted.dns_names = listed(options->dns);
  wanted.ip_addresses = listed(options->ip);
  // Only an absent "days" takes the default; a number that was given is passed on unchanged, and
  // its range is left to the generator.
  wanted.validity_days = options->days.value_or(tls_cert::kDefaultValidityDays);
  wanted.force = options->force;
  // Key generation and the file writes block, so they run on the blocking pool.
  auto outcome = co_await runtime::run_blocking([&] { return tls_cert::generate_self_signed(wanted); });
  // Leaving here keeps the configuration file as it was, because the paths are recorded only
  // further down.
  if (!outcome) co_return failure(std::move(outcome.error()));

  // Native paths may hold bytes that are not UTF-8, while JSON text must be UTF-8. The same
  // converted strings go to the configuration file and into the reply, so the two agree.
  std::string certificate = functions::to_utf8_lossy(outcome->certificate_path.native());
  std::string key = functions::to_utf8_lossy(outcome->key_path.native());
  // The generator has already finished at this point, so an error reply from here means that
  // recording the paths failed, not that generation did.
  auto saved = co_await record_tls_paths(certificate, key);
  if (!saved) co_return failure(saved.error());
  co_return object_success(outcome_object(*outcome, certificate, key));
}

}  // namespace kestrova::raw_operations::conf_ops
