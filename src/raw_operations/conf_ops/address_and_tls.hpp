// "setup", "tls-paths", "disable-tls" and "init-self-tls": the superowner changes where and how the
// listeners accept connections. Each rewrites the configuration file only (under the file's lock, on the
// blocking pool); the running listeners keep their address and TLS set-up until the next start.
// "init-self-tls" also writes a self-signed certificate and key at the recorded paths. Callable from any task.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/credentials/shared.hpp"

namespace kestrova::raw_operations::conf_ops {

// "setup", "host", <host>, "port", <port>: host (stored as sent, not empty) and port (an unsigned decimal
// of at most 65533, since the other listeners use port + 1 and + 2). "Host/port updated (restart
// required to take effect)"; "Invalid request" for misplaced keywords, fewer than five words, an empty
// value or a bad port (logged); "Error reading files" / "Error saving files".
asio::awaitable<std::string> change_host_port_raw_processing(protocol::RawRequest request,
                                                             credentials::SharedCredentials& credentials);

// "tls-paths", "cert", <certificate path>, "key", <key path> (further words ignored): "TLS certificate/key
// paths updated"; "Invalid request" for misplaced keywords, fewer than five words or exactly one empty
// path. Two empty paths switch TLS off at the next start.
asio::awaitable<std::string> set_tls_params_raw_processing(protocol::RawRequest request,
                                                           credentials::SharedCredentials& credentials);

// "disable-tls" (further words ignored): both paths emptied. "TLS disabled in configuration; restart the
// engine to apply the change".
asio::awaitable<std::string> disable_tls_raw_processing(protocol::RawRequest request,
                                                        credentials::SharedCredentials& credentials);

// "init-self-tls" with the optional keywords "days" <u32>, "force" <true in any case>, "dns" <a,b>,
// "ip" <a,b>: generates a key and self-signed certificate at the paths the configuration file records,
// as they are (the key written through a fresh 0600 file renamed into place), records the paths in the
// file and answers an object of the outcome. A generator failure is answered with its own text: after
// "disable-tls" the recorded paths are empty, which the generator refuses.
asio::awaitable<std::string> init_self_tls_raw_processing(protocol::RawRequest request,
                                                          credentials::SharedCredentials& credentials);

}  // namespace kestrova::raw_operations::conf_ops
