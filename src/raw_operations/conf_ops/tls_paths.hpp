// "tls-paths": the superowner records the certificate and key paths in the configuration file. The
// running listeners keep their TLS set-up; the next start uses the new paths. Callable from any task.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/credentials/shared.hpp"

namespace kestrova::raw_operations::conf_ops {

// Request: "tls-paths", "cert", <certificate path>, "key", <key path> (further tokens ignored). Answers
// "TLS certificate/key paths updated", or the failure envelope: a gate refusal, "Invalid request" for
// misplaced keywords, fewer than five tokens or exactly one empty path, "Error reading files" or "Error
// saving files" for the configuration file. Two empty paths switch TLS off at the next start.
asio::awaitable<std::string> set_tls_params_raw_processing(protocol::RawRequest request,
                                                           credentials::SharedCredentials& credentials);

}  // namespace kestrova::raw_operations::conf_ops
