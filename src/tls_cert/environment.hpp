// The start-up step for self-signed TLS material: when KESTROVA_INIT_SELF_TLS asks for it, generate
// material at the configured paths and record those paths in the configuration file. Everything is
// logged; start-up goes on whatever happens. Runs in the start-up sequence, before any listener exists.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"

namespace kestrova::tls_cert {

asio::awaitable<void> initialize_from_environment(std::shared_ptr<configuration::SharedConfiguration> configuration);

}  // namespace kestrova::tls_cert
