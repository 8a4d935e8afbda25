/*
 * The handler checks the caller, then the shape of the request, and only then has the two paths
 * written to the configuration file on a blocking thread, resuming when the write has ended. Each
 * step that fails answers with its own error and skips the rest. No live TLS object is touched,
 * and the caller's credentials are used for the gate alone.
 */
#include "src/raw_operations/conf_ops/tls_paths.hpp"

#include "kestrova_external_utils/configuration/structure.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/raw_operations/conf_ops/gate.hpp"

namespace kestrova::raw_operations::conf_ops {

asio::awaitable<std::string> set_tls_params_raw_processing(protocol::RawRequest request,
                                                           credentials::SharedCredentials& credentials) {
  if (auto gate = co_await superowner_authorized(request.credentials, credentials, GateKind::Superowner); !gate) {
    co_return protocol::ServerResponse<>::failure(std::nullopt, gate.error().stringify());
  }
  // This refers into request, which is a by-value parameter and so lives in the coroutine frame.
  // The lambda below captures by reference and stays valid because the coroutine waits for it to
  // finish.
  const auto& raw = request.raw;
  // Keywords stand at positions 1 and 3 and their values at 2 and 4, so reading raw[4] needs at
  // least five tokens.
  if (!main_server::connection::matcher({1, 3}, {"cert", "key"}, raw) || raw.size() < 5) {
    co_return protocol::ServerResponse<>::failure(std::nullopt, CustomError(ErrorKind::InvalidRequest).stringify());
  }
  // The configuration file is read and rewritten under its file lock, which blocks.
  auto saved = co_await runtime::run_blocking(
      [&] { return configuration::Configuration::set_tls_params(raw[2], raw[4]); });
  if (!saved) co_return protocol::ServerResponse<>::failure(std::nullopt, saved.error().stringify());
  co_return protocol::ServerResponse<std::string>::success("TLS certificate/key paths updated");
}

}  // namespace kestrova::raw_operations::conf_ops
