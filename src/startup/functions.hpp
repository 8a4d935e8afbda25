// The start-up sequence: loads the settings, opens the ordered-key generator, applies the environment's
// superowner and TLS requests, reads the two structure files, starts every long-running task, waits for
// the joined ones and returns after logging "Shutting down gracefully". Fatal outcomes end the process
// (status 1) from inside it.
// `startup_sequence` runs once, as one task on the runtime; its steps never overlap.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "src/server/handles_fwd.hpp"

namespace kestrova::startup {

inline constexpr std::string_view kTarget = "kestrova_bin";

asio::awaitable<void> startup_sequence();

// KESTROVA_NODE_ID: nullopt when unset or not valid UTF-8; otherwise the whole value must be a decimal
// 0..65535 with an optional leading "+", else the error text that ends the process.
std::expected<std::optional<std::uint16_t>, std::string> node_id_from_environment();

// A permit pool of `configured` permits. A configured 0 gives one permit: its users take a permit per
// item and would otherwise wait forever.
std::shared_ptr<runtime::AsyncSemaphore> make_work_pool(std::uint64_t configured);

// Turns the first SIGINT or SIGTERM into a cleared running flag (in memory only), then stops listening.
asio::awaitable<void> shutdown_signal_listener(std::shared_ptr<flags::Flags> flags);

}  // namespace kestrova::startup
