/*
 * Gives a keyspace its in-memory vector index, either on demand or at start-up from the stored
 * entries. The reload sorts out entries whose record is gone, then loads the saved graph and
 * corrects it against the records, or makes a new index, and finally adds in parallel what the
 * index lacks. The stored records decide what is kept; a saved graph only spares the work of
 * adding vectors again. Both places that register an index look again under one lock, so neither
 * replaces an index it finds there. `labels` and `held` match the collected entries by position
 * and must stay in step with them.
 */
#include "src/semantic/vector_index/functions.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include <tbb/parallel_for.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/semantic/log_target.hpp"
#include "src/semantic/vector_index/record_format.hpp"

namespace kestrova::semantic::vector_index {

namespace {

// Creation is rare (a keyspace's first vector, the start-up rebuild): one lock for all registries keeps
// two first callers from making two indexes for one keyspace.
std::mutex g_create_lock;

// The record found sets the model and dimension of a new index; the reload then skips records that
// differ from it.
std::optional<VectorRecord> first_decodable(const std::vector<std::pair<Key, std::vector<std::uint8_t>>>& entries) {
  for (const auto& [key, value] : entries) {
    if (auto record = decode_record(value)) return record;
  }
  return std::nullopt;
}

}  // namespace

// An existing index is returned only if it fits: asking for 768 dimensions where the index has 384
// is a mismatch error, and the index stays as it is.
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
  // Another caller may have registered an index between the first look and the lock; without this
  // second look it would be overwritten and its vectors lost.
  if (auto existing = registry.vectors().get(id)) return matching(*existing);
  auto created = KeyspaceVectors::create(model_id, dims);
  // Nothing is registered on failure, so a later call tries again.
  if (!created) return created;
  registry.vectors().insert_or_assign(id, *created);
  return created;
}

namespace {

// The saved graph loaded and registered as the keyspace's index, or none (logged) when it cannot serve.
std::shared_ptr<KeyspaceVectors> load_saved(VectorIndex& registry, std::string_view store, std::string_view keyspace,
                                            const SavedGraph& saved) {
  // Loaded before the lock is taken, so a long load does not hold up the creation of other
  // indexes.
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
  return *loaded;
}

// Whether a loaded graph holds the record's vector, under its label and exactly as the record has it.
bool graph_holds(const KeyspaceVectors& index, std::span<const std::uint8_t> value) {
  // The order of the tests matters: the record must have decoded before its fields are read, and
  // model and dimension must agree before the vectors are compared.
  const auto record = decode_record(value);
  return record && record->model_id == index.model_id() && record->dims == index.dims() &&
         index.holds(record->label, record->vector());
}

// Which of the records a loaded graph holds already (held[i]), and the labels of its table that no record
// holds: those of records changed, deleted or gone from the data since the save. Two records claiming one
// label: only the first keeps the graph's vector, the other is added again.
std::vector<std::uint64_t> match_saved(const KeyspaceVectors& index, const SavedGraph& saved,
                                       const std::vector<std::pair<Key, std::vector<std::uint8_t>>>& present,
                                       const std::vector<std::uint64_t>& labels, std::vector<char>& held) {
  // Each task writes its own char; the packed bits of a vector<bool> would share bytes between
  // threads.
  tbb::parallel_for(std::size_t{0}, present.size(),
                    [&](std::size_t i) { held[i] = graph_holds(index, present[i].second) ? 1 : 0; });
  std::unordered_set<std::uint64_t> matched;
  matched.reserve(present.size());
  for (std::size_t i = 0; i < present.size(); ++i) {
    // Done serially, so the first in list order wins whatever the thread timing. With labels 7, 9,
    // 7 all held, the third entry drops to 0 and is added again later; with saved labels 7, 9, 12
    // the result is 12.
    if (held[i] != 0 && !matched.insert(labels[i]).second) held[i] = 0;
  }
  std::vector<std::uint64_t> unheld;
  for (const std::uint64_t label : saved.labels) {
    if (!matched.contains(label)) unheld.push_back(label);
  }
  return unheld;
}

}  // namespace

KeyspaceReload reload_keyspace(VectorIndex& registry, std::string_view store, std::string_view keyspace,
                               std::vector<StoredEntry> entries, const std::function<bool(Key)>& record_exists,
                               std::optional<SavedGraph> saved) {
  KeyspaceReload result;
  // Without a configuration no index is made and no orphans are reported, even if entries are
  // stored.
  if (entries.empty() || !registry.config(store, keyspace)) return result;
  std::vector<std::pair<Key, std::vector<std::uint8_t>>> collected;
  collected.reserve(entries.size());
  for (auto& [tree_key, value] : entries) {
    const auto key = key_from_tree_key(tree_key);
    // Such an entry is left out altogether: it is neither restored nor listed as an orphan.
    if (!key) {
      LOG_ERROR(kLogTarget, "semantic reload {}/{}: bad key length {}", store, keyspace, tree_key.size());
      continue;
    }
    collected.emplace_back(*key, std::move(value));
  }
  entries.clear();
  // A lookup per key in the data store, and each record's label: spread over the pool like the adds, in
  // key order after it. An undecodable record claims no label.
  std::vector<char> present(collected.size());
  std::vector<std::uint64_t> labels(collected.size());
  tbb::parallel_for(std::size_t{0}, collected.size(), [&](std::size_t i) {
    // `record_exists` is called from several threads at once and must allow that.
    present[i] = record_exists(collected[i].first) ? 1 : 0;
    const auto record = decode_record(collected[i].second);
    labels[i] = record ? record->label : 0;
  });
  std::uint64_t largest = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    // Taken before the orphan test, so labels of dropped entries count too.
    largest = std::max(largest, labels[i]);
    if (present[i] == 0) {
      result.orphans.push_back(collected[i].first);
    } else {
      // Closes the gaps in place: if entry 1 is an orphan, entry 2 moves to 1 and entry 3 to 2.
      // The test avoids moving an entry onto itself, which could empty its value. `present` is not
      // moved along, so it no longer matches afterwards.
      if (kept != i) {
        collected[kept] = std::move(collected[i]);
        labels[kept] = labels[i];
      }
      ++kept;
    }
  }
  collected.resize(kept);
  labels.resize(kept);

  // Null also when the graph failed to load or another index was registered first; the reload then
  // goes on as if nothing had been saved.
  std::shared_ptr<KeyspaceVectors> index = saved ? load_saved(registry, store, keyspace, *saved) : nullptr;
  std::vector<char> held(collected.size(), 0);
  std::size_t taken_out = 0;
  if (index) {
    // Relies on the label table being in ascending order. With records up to 40 and a table ending
    // in 52, the number passed below is 53, above both.
    if (!saved->labels.empty()) largest = std::max(largest, saved->labels.back());
    // match_saved also fills `held`, which the count of vectors to add depends on.
    taken_out = index->set_aside(match_saved(*index, *saved, collected, labels, held), largest + 1);
  }
  saved.reset();
  // Noted here because `index` is also set for a newly made index further down, and `saved` is
  // already empty.
  const bool from_saved = index != nullptr;
  const std::size_t to_add = collected.size() - static_cast<std::size_t>(std::ranges::count(held, 1));
  if (from_saved) {
    // Not fatal here, unlike for a new index: vectors the graph holds can still be adopted, and a
    // failed add is logged on its own.
    if (auto reserved = index->reserve(to_add); !reserved) {
      LOG_ERROR(kLogTarget, "semantic reload {}/{}: {}", store, keyspace, reserved.error().to_string());
    }
  } else if (const auto first = first_decodable(collected); !first) {
    // Silent when every entry was an orphan, since there is then nothing to index.
    if (!collected.empty()) {
      LOG_ERROR(kLogTarget, "semantic reload {}/{}: no decodable records — skipped", store, keyspace);
    }
  } else if (auto made = get_or_create(registry, store, keyspace, first->model_id, first->dims); !made) {
    LOG_ERROR(kLogTarget, "semantic reload {}/{}: {}", store, keyspace, made.error().to_string());
    return result;
  } else if (auto reserved = (*made)->reserve(collected.size()); !reserved) {
    LOG_ERROR(kLogTarget, "semantic reload {}/{}: {}", store, keyspace, reserved.error().to_string());
    // The orphans found so far are still returned.
    return result;
  } else {
    index = *made;
  }

  std::atomic<std::size_t> restored{0};
  std::atomic<std::size_t> added{0};
  if (index) {
    tbb::parallel_for(std::size_t{0}, collected.size(), [&](std::size_t i) {
      const auto& [key, value] = collected[i];
      const auto record = decode_record(value);
      if (!record) {
        LOG_ERROR(kLogTarget, "semantic reload {}/{}: undecodable record", store, keyspace);
        return;
      }
      // Comes before the model check, so a client's record is marked even if its vector is then
      // skipped.
      if (record->client) registry.mark_precomputed(store, keyspace, key);
      if (record->model_id != index->model_id() || record->dims != index->dims()) {
        LOG_ERROR(kLogTarget,
                  "semantic reload {}/{}: record model {}/dim {} != keyspace {}/{} — skipped (re-embed migration "
                  "required)",
                  store, keyspace, record->model_id, record->dims, index->model_id(), index->dims());
        return;
      }
      if (held[i] != 0) {
        // The graph has this vector already, so only its key and label are passed on and `added`
        // does not grow.
        index->adopt(key, record->label);
      } else if (auto put = index->restore(key, record->label, record->vector()); !put) {
        LOG_ERROR(kLogTarget, "semantic reload {}/{}: {}", store, keyspace, put.error().to_string());
        return;
      } else {
        added.fetch_add(1, std::memory_order_relaxed);
      }
      // Counts adopted and added vectors alike: 97 held and 3 added give 100 restored. Relaxed
      // order is enough, as the totals are read only after parallel_for has returned.
      restored.fetch_add(1, std::memory_order_relaxed);
    });
  }
  if (from_saved) {
    if (added.load() == 0 && taken_out == 0) {
      LOG_INFO(kLogTarget, "semantic reload {}/{}: saved graph used", store, keyspace);
    } else {
      LOG_INFO(kLogTarget, "semantic reload {}/{}: saved graph used, {} vectors added, {} taken out", store, keyspace,
               added.load(), taken_out);
    }
  }
  result.restored = restored.load();
  LOG_INFO(kLogTarget, "semantic: restored {} vectors for {}/{}", result.restored, store, keyspace);
  return result;
}

}  // namespace kestrova::semantic::vector_index
