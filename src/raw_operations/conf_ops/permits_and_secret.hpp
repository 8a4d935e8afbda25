// "reset-permits", "default-permits" and "set-prod-secret": the superowner puts the permit split of the
// configuration file back to the defaults or rewrites it from one total (used from the next start on), or
// re-encrypts the credentials file under a new production secret (used at once by every later read and
// save of that file). Handlers are callable from any task; the file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/configuration/structure.hpp"
#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/credentials/shared.hpp"

namespace kestrova::flags {
class Flags;
}

namespace kestrova::raw_operations::conf_ops {

// The smallest total that leaves every listener and every permit pool at least one permit. A smaller
// total would leave the main listener or a pool with none after the next start, and a main listener
// without permits can never accept the connection that would repair the setting.
inline constexpr std::uint64_t kMinimumPermitTotal = 5;

// Sets the three pool sizes to 0.10 of `total` and the existing entries of `servers_permits` to 0.35
// (main), 0.10 (subscription) and 0.25 (peer) of it, each computed in single precision and rounded half
// away from zero; later entries stay and none is added. Marks the split as chosen by hand.
void apply_default_permits(configuration::Configuration& config, std::uint64_t total);

// Sets the listener permits and the three pool sizes to those of `defaults`; nothing else changes.
void apply_permits_of(configuration::Configuration& config, const configuration::Configuration& defaults);

// Request: "reset-permits" (further words ignored). The permits of a default configuration for the
// listener flags now in force. Answers "Permits reverted to defaults (restart required to take effect)".
asio::awaitable<std::string> revert_to_default_permits_raw_processing(protocol::RawRequest request,
                                                                      credentials::SharedCredentials& credentials,
                                                                      const flags::Flags& flags);

// Request: "default-permits", <total> (an unsigned 64-bit decimal, optional leading "+", at least
// kMinimumPermitTotal). Answers "Default permits updated (restart required to take effect)" or the
// failure envelope.
asio::awaitable<std::string> set_default_permits_raw_processing(protocol::RawRequest request,
                                                                credentials::SharedCredentials& credentials);

// Request: "set-prod-secret", <secret> (at least 44 bytes, taken as sent). Re-encrypts the credentials
// file under the new secret, switches the process to it once that save succeeded, and removes the
// generated key file. Answers "Production secret updated" or the failure envelope.
asio::awaitable<std::string> set_prod_secret_raw_processing(protocol::RawRequest request,
                                                            credentials::SharedCredentials& credentials);

}  // namespace kestrova::raw_operations::conf_ops
