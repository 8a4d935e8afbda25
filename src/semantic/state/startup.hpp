// The start-up step of semantic search: builds the state (the embedding log replayed into the queues),
// loads the semantic configurations file ("semantic: {} keyspace configs loaded"), starts loading the
// default model in the background when semantic search is enabled ("semantic: default model '{}'
// ready"), and installs the state process-wide. Runs once, on the runtime, before the listeners start.
#pragma once

#include <asio/awaitable.hpp>

namespace kestrova::semantic::state {

asio::awaitable<void> start_semantic_state();

}  // namespace kestrova::semantic::state
