// The vector records of persistent keyspaces, kept in the "__vectors__" tree of each keyspace's index
// database (record_format.hpp): written when the worker embeds, deleted when keys go, and read back at
// start-up to rebuild the in-memory indexes without embedding again. In-memory keyspaces have none.
// Beside the tree, in the index database's directory, a clean stop saves each index's graph
// (graph_file.hpp), which the next start loads instead of inserting every vector again while it matches
// the records.
// Every function blocks on the engine: call it on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/semantic/records/functions.hpp"

namespace kestrova::semantic::vector_index {
class VectorIndex;
}

namespace kestrova::semantic::stored_vectors {

// Records to store: the record key and the encoded vector record.
using VectorRecords = std::vector<std::pair<Key, std::vector<std::uint8_t>>>;

// Writes the records in one batch, creating the tree on first use; flushed before it returns.
Result<void> write_records(root_persistent::RootPersistent& root, const std::string& store,
                           const std::string& keyspace, const VectorRecords& records);

// Deletes the records of `keys` in one batch. A keyspace that has no such tree (in-memory, not open, or
// never given a vector) has nothing to delete.
Result<void> remove_records(root_persistent::RootPersistent& root, const std::string& store,
                            const std::string& keyspace, std::span<const Key> keys);

// Puts back the index of every enrolled keyspace that has stored records (reload_keyspace, from its saved
// graph where that matches), and deletes the stored vectors whose record is gone from the data so that
// they never come back as hits. A saved graph that cannot be read is logged at WARN ("semantic reload
// {}/{}: saved graph not used: {} — rebuilding"). Returns the vectors restored over all keyspaces.
std::size_t reload_all(vector_index::VectorIndex& registry, const records::DataRoots& roots);

// Saves the graph of every persistent keyspace's index that holds exactly its stored vectors
// (graph_to_save) beside them ("semantic: saved the graph of {} vectors for {}/{}"; a failed write is
// logged at ERROR and leaves the previous file). Nothing may change the indexes or their records meanwhile:
// callers hold client_vector_lock with the worker stopped.
void save_all(const vector_index::VectorIndex& registry, const records::DataRoots& roots);

}  // namespace kestrova::semantic::stored_vectors
