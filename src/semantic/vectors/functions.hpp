// Client-supplied vectors: a client stores the vectors of existing records itself instead of letting the
// server embed their text ("semantic_upsert_vectors", and writes that carry a vector). The vectors go
// straight into the keyspace's vector index, the keys are marked so the embedder never replaces or
// removes them, and for persistent keyspaces the vectors are stored so they survive a restart.
// Callable from any task; any number of upserts may run at once (they take turns at the index, and keep
// apart from the embedder worker, through the state's client-vector lock).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/semantic/records/functions.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::semantic::state {
class SemanticState;
}

namespace kestrova::semantic::vectors {

// The vector scaled to unit length, or why it cannot be used, checked in this order: "vector dimension
// mismatch: expected {dimensions}, got {size}", "vector contains NaN or infinity", "vector must have a
// non-zero L2 norm" (the norm, summed in floats in element order, at most the float epsilon).
std::expected<std::vector<float>, std::string> validated_normalized_vector(std::span<const float> values,
                                                                           std::size_t dimensions);

// Stores the request's `semantic_vectors` (record key in decimal -> vector) for its store and keyspace;
// the reply text: {"upserted": n}, or a failure carrying the generic error's message. Every entry is
// checked (key text, record existence, vector) before anything changes; `state` null answers "semantic
// state not initialized".
asio::awaitable<std::string> upsert_vectors(server::requests::store::StoreRequest request, state::SemanticState* state,
                                            records::DataRoots roots);

}  // namespace kestrova::semantic::vectors
