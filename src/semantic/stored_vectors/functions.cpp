/*
 * Keeps the vector records and the index graphs of keyspaces on disk and rebuilds the in-memory
 * indexes from them. Records enter and leave the index database in batches, under the same key
 * encoding both ways. reload_all reads a keyspace's tree back, hands the entries and the saved
 * graph to reload_keyspace, and passes the orphans it reports to remove_records. save_graphs
 * writes the graph file that a later reload_all picks up. The graph is a shortcut: when it cannot
 * be read, the index is rebuilt from the records.
 */
#include "src/semantic/stored_vectors/functions.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/log_target.hpp"
#include "src/semantic/vector_index/functions.hpp"
#include "src/semantic/vector_index/graph_file.hpp"
#include "src/semantic/vector_index/keyspace_vectors.hpp"
#include "src/semantic/vector_index/record_format.hpp"
#include "src/semantic/vector_index/structure.hpp"
#include "vask/batch.hpp"
#include "vask/iter.hpp"

namespace kestrova::semantic::stored_vectors {

namespace {

const std::string kTreeName{vector_index::kVectorsTree};

// Every entry of the tree in key order. An entry the engine cannot deliver ends the reading (the
// iterator would deliver the same failure again); what was read before it is kept.
std::vector<vector_index::StoredEntry> read_entries(const vask::Tree& tree, std::string_view store,
                                                    std::string_view keyspace) {
  std::vector<vector_index::StoredEntry> entries;
  auto iter = tree.iter();
  // An empty item marks the end of the tree, while an item holding an error is a failed read.
  while (auto item = iter.next()) {
    if (!*item) {
      LOG_ERROR(kLogTarget, "semantic reload {}/{}: tree iter: {}", store, keyspace, item->error().display());
      break;
    }
    // The bytes are copied because `item` is gone after each turn, while the entries must last
    // until reload_keyspace has used them.
    const auto key = (*item)->first.bytes();
    const auto value = (*item)->second.bytes();
    entries.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()),
                         std::vector<std::uint8_t>(value.begin(), value.end()));
  }
  return entries;
}

std::filesystem::path graph_path(const root_persistent::RootPersistent& root, const std::string& store,
                                 const std::string& keyspace) {
  // The second directory of the pair is that of the index database, which puts the graph file
  // beside the tree it belongs to.
  return root.keyspace_directories(store, keyspace).second / vector_index::kGraphFileName;
}

std::optional<vector_index::SavedGraph> saved_graph(const root_persistent::RootPersistent& root,
                                                    const std::string& store, const std::string& keyspace) {
  // A read error turns into an empty result, so a damaged graph costs a rebuild and does not stop
  // the reload.
  auto read = vector_index::read_graph_file(graph_path(root, store, keyspace));
  if (read) return std::move(*read);
  LOG_WARN(kLogTarget, "semantic reload {}/{}: saved graph not used: {} — rebuilding", store, keyspace,
           read.error());
  return std::nullopt;
}

}  // namespace

Result<void> write_records(root_persistent::RootPersistent& root, const std::string& store,
                           const std::string& keyspace, const VectorRecords& records) {
  vask::Batch batch;
  for (const auto& [key, record] : records) {
    // Must be the encoding remove_records uses, or a removal would miss the stored record.
    batch.insert(root_persistent::layout::key_bytes(key), std::span<const std::uint8_t>(record));
  }
  return root.push_to_index_kv_blocking(store, keyspace, kTreeName, std::move(batch));
}

Result<void> remove_records(root_persistent::RootPersistent& root, const std::string& store,
                            const std::string& keyspace, std::span<const Key> keys) {
  // Looked up first because a push creates a missing tree: without this check, a removal could
  // create one just to delete nothing from it.
  const std::optional<vask::Tree> tree = root.maps().index_tree(store, keyspace, kTreeName);
  if (!tree) return {};
  vask::Batch batch;
  for (const Key key : keys) batch.remove(root_persistent::layout::key_bytes(key));
  return root.push_to_index_kv_blocking(store, keyspace, kTreeName, std::move(batch));
}

std::size_t reload_all(vector_index::VectorIndex& registry, const records::DataRoots& roots) {
  std::size_t total = 0;
  for (const auto& enrolled : registry.enrolled()) {
    const std::string& store = enrolled.store;
    const std::string& keyspace = enrolled.keyspace;
    const std::optional<vask::Tree> tree = roots.persistent->maps().index_tree(store, keyspace, kTreeName);
    // Leaves keyspaces without stored vectors before the graph file is read, so a missing graph is
    // not reported for them.
    if (!tree || tree->is_empty()) continue;
    auto reload = vector_index::reload_keyspace(
        registry, store, keyspace, read_entries(*tree, store, keyspace),
        [&](Key key) { return records::key_exists(roots, store, keyspace, key, true); },
        saved_graph(*roots.persistent, store, keyspace));
    total += reload.restored;
    if (reload.orphans.empty()) continue;
    // A failure is logged and the loop goes on, so one keyspace cannot keep the others from being
    // reloaded.
    if (auto removed = remove_records(*roots.persistent, store, keyspace, reload.orphans); !removed) {
      LOG_ERROR(kLogTarget, "semantic reload {}/{}: removing {} vectors of deleted records: {}", store, keyspace,
                reload.orphans.size(), removed.error().to_string());
    }
  }
  return total;
}

bool save_due(const vector_index::KeyspaceVectors& index, SaveWhen when) {
  const std::uint64_t unsaved = index.unsaved_changes();
  if (when == SaveWhen::Stopping) return unsaved != 0;
  // The fixed minimum rules up to 65,536 vectors: an index of 32,000 has a sixteenth of 2,000 but
  // waits for 4,096 changes, while one of 160,000 waits for 10,000.
  return unsaved >= std::max<std::uint64_t>(kBackgroundSaveChanges, index.size() / 16);
}

void save_graphs(const vector_index::VectorIndex& registry, const records::DataRoots& roots,
                 std::shared_mutex& changes_lock, SaveWhen when) {
  for (const auto& enrolled : registry.enrolled()) {
    if (!enrolled.config.persistent) continue;
    const std::string& store = enrolled.store;
    const std::string& keyspace = enrolled.keyspace;
    const auto index = registry.get(store, keyspace);
    if (!index || !save_due(*index, when)) continue;
    // reload_all skips a keyspace without this tree, so a graph saved for it would not be read.
    if (!roots.persistent->maps().index_tree(store, keyspace, kTreeName)) continue;
    std::uint64_t changes = 0;
    // The lambda limits the shared lock to the snapshot; the slow file write below runs without
    // it.
    auto graph = [&] {
      std::shared_lock unchanged(changes_lock);
      // Read under the same lock as the snapshot. Otherwise an add between the two could be noted
      // as saved although the snapshot lacks it.
      changes = index->changes();
      return index->snapshot();
    }();
    // Noted as saved even when the write fails, so that a failing disk is tried again only after as many
    // changes more, not at every cycle.
    index->note_saved(changes);
    if (!graph) {
      LOG_ERROR(kLogTarget, "semantic save {}/{}: {}", store, keyspace, graph.error().to_string());
      continue;
    }
    const auto path = graph_path(*roots.persistent, store, keyspace);
    // Failure moves on to the next keyspace, so one unwritable directory does not keep the other
    // graphs from being saved.
    if (auto written = vector_index::write_graph_file(path, *graph); !written) {
      LOG_ERROR(kLogTarget, "semantic save {}/{}: {}", store, keyspace, written.error());
      continue;
    }
    LOG_INFO(kLogTarget, "semantic: saved the graph of {} vectors for {}/{}", graph->labels.size(), store, keyspace);
  }
}

}  // namespace kestrova::semantic::stored_vectors
