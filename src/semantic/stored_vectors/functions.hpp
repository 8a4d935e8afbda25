// The vector records of persistent keyspaces, kept in the "__vectors__" tree of each keyspace's index
// database (record_format.hpp): written when the worker embeds, deleted when keys go, and read back at
// start-up to rebuild the in-memory indexes without embedding again. In-memory keyspaces have none.
// Beside the tree, in the index database's directory, each index's graph is saved (graph_file.hpp) while
// the server runs and at a clean stop; the next start loads it and adds only what changed since.
// Every function blocks on the engine: call it on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/semantic/records/functions.hpp"

namespace kestrova::semantic::vector_index {
class KeyspaceVectors;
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

// Which indexes save_graphs saves: at a clean stop every one with changes its saved graph lacks; while
// running those whose unsaved changes reached a sixteenth of their size, and at least
// kBackgroundSaveChanges, so that a restart after a crash adds at most about that many vectors again. A
// save costs a small share of the graph work of the changes between two saves.
inline constexpr std::uint64_t kBackgroundSaveChanges = 4096;
enum class SaveWhen : std::uint8_t { Stopping, Running };
bool save_due(const vector_index::KeyspaceVectors& index, SaveWhen when);

// Saves, beside its stored vectors, the graph of every persistent keyspace's index that save_due picks
// ("semantic: saved the graph of {} vectors for {}/{}"; a failed write is logged at ERROR and leaves the
// previous file). Each snapshot is taken holding `changes_lock` shared, which must keep adds and removals
// out of the indexes (the client-vector lock, taken by the worker between its cycles), and written after
// letting it go: searches go on throughout, adds wait only for the snapshot.
void save_graphs(const vector_index::VectorIndex& registry, const records::DataRoots& roots,
                 std::shared_mutex& changes_lock, SaveWhen when);

}  // namespace kestrova::semantic::stored_vectors
