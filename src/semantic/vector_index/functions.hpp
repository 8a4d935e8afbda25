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

// Puts back the keyspace's index from its stored entries (read in key order), from a saved graph where
// there is one that can serve ("semantic reload {}/{}: saved graph used"), so that only what changed since
// it was saved costs graph work. The graph keeps each vector that is, in its stored form, exactly the
// vector of the stored record holding its label (KeyspaceVectors::holds); the others are taken out of
// every answer (set aside), and the records it lacks (stored after the save, or changed since) are added
// ("semantic reload {}/{}: saved graph used, {} vectors added, {} taken out"). A graph that cannot serve is
// logged at WARN ("semantic reload {}/{}: saved graph not used: {} — rebuilding") and the index rebuilt as
// without one, inserting every stored vector: the first decodable record decides the model and
// dimensions. Either way records of another model or size, undecodable values and keys that are not 16
// bytes are logged at ERROR and skipped; vectors of records gone from the data are left out (and set
// aside in a loaded graph); client vectors get their mark back; labels are
// kept, and next_label ends above the largest one. `record_exists` tells whether a key still has its
// record; it is called from several threads at once. The adds run side by side on the data-parallel pool.
// Ends with INFO "semantic: restored {} vectors for {}/{}". Nothing happens for a keyspace without a
// configuration or without entries.
KeyspaceReload reload_keyspace(VectorIndex& registry, std::string_view store, std::string_view keyspace,
                               std::vector<StoredEntry> entries, const std::function<bool(Key)>& record_exists,
                               std::optional<SavedGraph> saved = std::nullopt);

}  // namespace kestrova::semantic::vector_index
