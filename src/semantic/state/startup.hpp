// The start-up step of semantic search: builds the state (the embedding log replayed into the queues),
// loads the semantic configurations file ("semantic: {} keyspace configs loaded"), starts loading the
// default model in the background when semantic search is enabled and a keyspace embeds with it
// ("semantic: default model '{}' ready"), and installs the state process-wide. Runs once, on the runtime,
// before the listeners start.
#pragma once

#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

namespace kestrova::semantic::state {

class SemanticState;

asio::awaitable<void> start_semantic_state();

// Loads the bulk engine of `key` into `state` ahead of its first embedding; logs "semantic: default
// model '{}' ready" when `key` is the default model and it loaded (the loader logs a failure). `state`
// must outlive the call.
asio::awaitable<void> model_warm_up(std::string key, SemanticState& state);

// Embedding models being loaded at this moment, by any engine cache of the process.
std::size_t model_loads_in_progress();

}  // namespace kestrova::semantic::state
