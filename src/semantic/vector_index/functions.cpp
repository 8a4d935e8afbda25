#include "src/semantic/vector_index/functions.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include <tbb/parallel_for.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/semantic/log_target.hpp"
#include "src/semantic/vector_index/record_format.hpp"

namespace kestrova::semantic::vector_index {

namespace {

// Creation is rare (a keyspace's first vector, the start-up rebuild): one lock for all registries keeps
// two first callers from making two indexes for one keyspace.
std::mutex g_create_lock;

std::optional<VectorRecord> first_decodable(const std::vector<std::pair<Key, std::vector<std::uint8_t>>>& entries) {
  for (const auto& [key, value] : entries) {
    if (auto record = decode_record(value)) return record;
  }
  return std::nullopt;
}

}  // namespace

SemanticResult<std::shared_ptr<KeyspaceVectors>> get_or_create(VectorIndex& registry, std::string_view store,
                                                               std::string_view keyspace, std::uint16_t model_id,
                                                               std::uint16_t dims) {
  const KeyspaceId id{std::string(store), std::string(keyspace)};
  using Found = SemanticResult<std::shared_ptr<KeyspaceVectors>>;
  const auto matching = [&](const std::shared_ptr<KeyspaceVectors>& index) -> Found {
    if (index->model_id() == model_id && index->dims() == dims) return index;
    return std::unexpected(SemanticError::model_mismatch(index->model_id(), index->dims(), model_id, dims));
  };
  if (auto existing = registry.vectors().get(id)) return matching(*existing);
  std::lock_guard lock(g_create_lock);
  if (auto existing = registry.vectors().get(id)) return matching(*existing);
  auto created = KeyspaceVectors::create(model_id, dims);
  if (!created) return created;
  registry.vectors().insert_or_assign(id, *created);
  return created;
}

namespace {

// The saved graph loaded and registered as the keyspace's index, or none (logged) when it cannot serve.
std::shared_ptr<KeyspaceVectors> load_saved(VectorIndex& registry, std::string_view store, std::string_view keyspace,
                                            const SavedGraph& saved, std::uint64_t stamp) {
  if (saved.stamp != stamp) {
    LOG_WARN(kLogTarget, "semantic reload {}/{}: saved graph not used: stale — rebuilding", store, keyspace);
    return nullptr;
  }
  auto loaded = KeyspaceVectors::load(saved.model_id, saved.dims, saved.payload);
  if (!loaded) {
    LOG_WARN(kLogTarget, "semantic reload {}/{}: saved graph not used: {} — rebuilding", store, keyspace,
             loaded.error().to_string());
    return nullptr;
  }
  const KeyspaceId id{std::string(store), std::string(keyspace)};
  std::lock_guard lock(g_create_lock);
  // An index made meanwhile (a first vector racing the start-up) has what the graph lacks: it stays.
  if (registry.vectors().get(id)) return nullptr;
  registry.vectors().insert_or_assign(id, *loaded);
  LOG_INFO(kLogTarget, "semantic reload {}/{}: saved graph used", store, keyspace);
  return *loaded;
}

}  // namespace

KeyspaceReload reload_keyspace(VectorIndex& registry, std::string_view store, std::string_view keyspace,
                               std::vector<StoredEntry> entries, const std::function<bool(Key)>& record_exists,
                               std::optional<SavedGraph> saved) {
  KeyspaceReload result;
  if (entries.empty() || !registry.config(store, keyspace)) return result;
  const std::uint64_t stamp = saved ? entries_stamp(entries) : 0;

  std::vector<std::pair<Key, std::vector<std::uint8_t>>> collected;
  collected.reserve(entries.size());
  for (auto& [tree_key, value] : entries) {
    const auto key = key_from_tree_key(tree_key);
    if (!key) {
      LOG_ERROR(kLogTarget, "semantic reload {}/{}: bad key length {}", store, keyspace, tree_key.size());
      continue;
    }
    collected.emplace_back(*key, std::move(value));
  }
  entries.clear();
  // A lookup per key in the data store: spread over the pool like the rebuild, in key order after it.
  std::vector<char> present(collected.size());
  tbb::parallel_for(std::size_t{0}, collected.size(),
                    [&](std::size_t i) { present[i] = record_exists(collected[i].first) ? 1 : 0; });
  // A saved graph still holds the vectors of records gone since: they are taken out of it below.
  std::vector<std::pair<Key, std::vector<std::uint8_t>>> gone;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (present[i] == 0) {
      result.orphans.push_back(collected[i].first);
      gone.push_back(std::move(collected[i]));
    } else {
      if (kept != i) collected[kept] = std::move(collected[i]);
      ++kept;
    }
  }
  collected.resize(kept);

  std::shared_ptr<KeyspaceVectors> index = saved ? load_saved(registry, store, keyspace, *saved, stamp) : nullptr;
  saved.reset();
  const bool from_saved = index != nullptr;
  if (from_saved) {
    for (const auto& [key, value] : gone) {
      if (const auto record = decode_record(value)) {
        index->adopt(key, record->label);
        index->remove(key);
      }
    }
  } else if (const auto first = first_decodable(collected); !first) {
    if (!collected.empty()) {
      LOG_ERROR(kLogTarget, "semantic reload {}/{}: no decodable records — skipped", store, keyspace);
    }
  } else if (auto made = get_or_create(registry, store, keyspace, first->model_id, first->dims); !made) {
    LOG_ERROR(kLogTarget, "semantic reload {}/{}: {}", store, keyspace, made.error().to_string());
    return result;
  } else if (auto reserved = (*made)->reserve(collected.size()); !reserved) {
    LOG_ERROR(kLogTarget, "semantic reload {}/{}: {}", store, keyspace, reserved.error().to_string());
    return result;
  } else {
    index = *made;
  }

  std::atomic<std::size_t> restored{0};
  if (index) {
    tbb::parallel_for(std::size_t{0}, collected.size(), [&](std::size_t i) {
      const auto& [key, value] = collected[i];
      const auto record = decode_record(value);
      if (!record) {
        LOG_ERROR(kLogTarget, "semantic reload {}/{}: undecodable record", store, keyspace);
        return;
      }
      if (record->client) registry.mark_precomputed(store, keyspace, key);
      if (record->model_id != index->model_id() || record->dims != index->dims()) {
        LOG_ERROR(kLogTarget,
                  "semantic reload {}/{}: record model {}/dim {} != keyspace {}/{} — skipped (re-embed migration "
                  "required)",
                  store, keyspace, record->model_id, record->dims, index->model_id(), index->dims());
        return;
      }
      if (from_saved) {
        index->adopt(key, record->label);
      } else if (auto put = index->restore(key, record->label, record->vector()); !put) {
        LOG_ERROR(kLogTarget, "semantic reload {}/{}: {}", store, keyspace, put.error().to_string());
        return;
      }
      restored.fetch_add(1, std::memory_order_relaxed);
    });
  }
  result.restored = restored.load();
  LOG_INFO(kLogTarget, "semantic: restored {} vectors for {}/{}", result.restored, store, keyspace);
  return result;
}

std::optional<SavedGraph> graph_to_save(const KeyspaceVectors& index, std::string_view store,
                                        std::string_view keyspace, const std::vector<StoredEntry>& entries) {
  std::atomic<std::size_t> held{0};
  std::atomic<bool> differs{false};
  tbb::parallel_for(std::size_t{0}, entries.size(), [&](std::size_t i) {
    const auto key = key_from_tree_key(entries[i].first);
    const auto record = key ? decode_record(entries[i].second) : std::nullopt;
    // What a rebuild leaves out need not be in the graph.
    if (!record || record->model_id != index.model_id() || record->dims != index.dims()) return;
    if (index.label_of(*key) == record->label && index.holds(record->label, record->vector(), kSavedVectorTolerance)) {
      held.fetch_add(1, std::memory_order_relaxed);
    } else {
      differs.store(true, std::memory_order_relaxed);
    }
  });
  if (differs.load() || held.load() != index.size()) {
    LOG_WARN(kLogTarget, "semantic save {}/{}: the graph differs from the stored vectors — not saved", store,
             keyspace);
    return std::nullopt;
  }
  auto payload = index.serialize();
  if (!payload) {
    LOG_ERROR(kLogTarget, "semantic save {}/{}: {}", store, keyspace, payload.error().to_string());
    return std::nullopt;
  }
  return SavedGraph{index.model_id(), index.dims(), entries_stamp(entries), std::move(*payload)};
}

}  // namespace kestrova::semantic::vector_index
