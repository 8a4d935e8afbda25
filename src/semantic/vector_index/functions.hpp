// What the registry does with the keyspaces' nearest-neighbour indexes: creating one on first use, and
// rebuilding one from the vector records its keyspace stored, so that a restart does not embed again.
// Every function may be called from any thread; the rebuild blocks (it spreads over the data-parallel
// pool) and belongs on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/semantic/error.hpp"
#include "src/semantic/vector_index/graph_file.hpp"
#include "src/semantic/vector_index/keyspace_vectors.hpp"
#include "src/semantic/vector_index/structure.hpp"

namespace kestrova::semantic::vector_index {

// The keyspace's index, created (capacity for 8192 vectors) when it has none. An index made for another
// model or dimension count is never replaced: that is the model-mismatch error. Two first callers for one
// keyspace get the same index.
SemanticResult<std::shared_ptr<KeyspaceVectors>> get_or_create(VectorIndex& registry, std::string_view store,
                                                               std::string_view keyspace, std::uint16_t model_id,
                                                               std::uint16_t dims);

// One stored entry of a keyspace's "__vectors__" tree: the tree key and value as read.
using StoredEntry = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

struct KeyspaceReload {
  // Vectors put back into the index.
  std::size_t restored = 0;
  // Keys whose record is gone from the data: their stored vectors were left out, and the caller drops them
  // so that a vector never outlives its record.
  std::vector<Key> orphans;
};

// Cosine distance within which a graph's vector counts as its stored record's: the record keeps 8 bits per
// component and the graph e4m3, so one vector held both ways differs by rounding only.
inline constexpr float kSavedVectorTolerance = 1e-2F;

// Puts back the keyspace's index from its stored entries (read in key order). With a saved graph whose
// stamp is that of `entries`, the graph is loaded and the entries only map keys to its labels, a stored
// vector whose record is gone leaving the graph ("semantic reload {}/{}: saved graph used"); a stale or
// unloadable graph is logged at WARN ("semantic reload {}/{}: saved graph not used: {} — rebuilding")
// and the index rebuilt as without one. A rebuild inserts every stored vector: the first decodable record
// decides the model and dimensions. Either way records of another model or size, undecodable values and
// keys that are not 16 bytes are logged at ERROR and skipped; client vectors get their mark back; labels
// are kept, and next_label ends above the largest one. `record_exists` tells whether a key still has its
// record; it is called from several threads at once.
// Ends with INFO "semantic: restored {} vectors for {}/{}". Nothing happens for a keyspace without a
// configuration or without entries.
KeyspaceReload reload_keyspace(VectorIndex& registry, std::string_view store, std::string_view keyspace,
                               std::vector<StoredEntry> entries, const std::function<bool(Key)>& record_exists,
                               std::optional<SavedGraph> saved = std::nullopt);

// The index as it can be saved beside `entries`, the keyspace's stored entries as read in key order: none,
// logged at WARN ("semantic save {}/{}: the graph differs from the stored vectors — not saved"), unless
// the index holds exactly the vectors of the entries a rebuild would use, each under its key's label.
// Nothing may add to or remove from the index meanwhile.
std::optional<SavedGraph> graph_to_save(const KeyspaceVectors& index, std::string_view store,
                                        std::string_view keyspace, const std::vector<StoredEntry>& entries);

}  // namespace kestrova::semantic::vector_index
