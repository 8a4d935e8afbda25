#include "src/semantic/vector_index/functions.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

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

// The saved graph loaded and registered as the keyspace's index, or none (logged) when it cannot serve. A
// graph of the first layout serves only beside the entries whose stamp it holds.
std::shared_ptr<KeyspaceVectors> load_saved(VectorIndex& registry, std::string_view store, std::string_view keyspace,
                                            const SavedGraph& saved, std::uint64_t stamp) {
  if (const auto* first = std::get_if<std::uint64_t>(&saved.holds); first != nullptr && *first != stamp) {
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
  return *loaded;
}

// A stored record as the restore weighs it: its label and stamp, when it decodes.
struct Weighed {
  bool decodable = false;
  std::uint64_t label = 0;
  std::uint64_t stamp = kNoStamp;
};

Weighed weigh(std::span<const std::uint8_t> value) {
  const auto record = decode_record(value);
  if (!record) return {};
  return {true, record->label, record_stamp(value)};
}

// Which of the records a loaded graph holds already (held[i]), and the labels it holds that no record
// does: for a graph of the current layout those whose label and stamp no record matches, for one of the
// first layout (which holds every present record) those of the records gone from the data.
std::vector<std::uint64_t> match_saved(const SavedGraph& saved, const std::vector<Weighed>& present,
                                       const std::vector<Weighed>& gone, std::vector<char>& held) {
  std::vector<std::uint64_t> unheld;
  const auto* labels = std::get_if<std::vector<LabelStamp>>(&saved.holds);
  if (labels == nullptr) {
    std::ranges::fill(held, 1);
    for (const Weighed& record : gone) {
      if (record.decodable) unheld.push_back(record.label);
    }
    return unheld;
  }
  std::vector<char> matched(labels->size(), 0);
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (!present[i].decodable) continue;
    const auto at = std::ranges::lower_bound(*labels, present[i].label, {}, &LabelStamp::label);
    if (at == labels->end() || at->label != present[i].label || at->stamp != present[i].stamp) continue;
    const auto position = static_cast<std::size_t>(at - labels->begin());
    // Two records claiming one label: only the first keeps the graph's vector, the other is added again.
    if (matched[position] != 0) continue;
    matched[position] = 1;
    held[i] = 1;
  }
  for (std::size_t i = 0; i < labels->size(); ++i) {
    if (matched[i] == 0) unheld.push_back((*labels)[i].label);
  }
  return unheld;
}

}  // namespace

KeyspaceReload reload_keyspace(VectorIndex& registry, std::string_view store, std::string_view keyspace,
                               std::vector<StoredEntry> entries, const std::function<bool(Key)>& record_exists,
                               std::optional<SavedGraph> saved) {
  KeyspaceReload result;
  if (entries.empty() || !registry.config(store, keyspace)) return result;
  const bool first_layout = saved && std::holds_alternative<std::uint64_t>(saved->holds);
  const std::uint64_t stamp = first_layout ? entries_stamp(entries) : 0;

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
  // A lookup per key in the data store, and each record's label and stamp: spread over the pool like the
  // adds, in key order after it.
  std::vector<char> present(collected.size());
  std::vector<Weighed> weighed(collected.size());
  tbb::parallel_for(std::size_t{0}, collected.size(), [&](std::size_t i) {
    present[i] = record_exists(collected[i].first) ? 1 : 0;
    weighed[i] = weigh(collected[i].second);
  });
  std::vector<Weighed> gone;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (present[i] == 0) {
      result.orphans.push_back(collected[i].first);
      gone.push_back(weighed[i]);
    } else {
      if (kept != i) {
        collected[kept] = std::move(collected[i]);
        weighed[kept] = weighed[i];
      }
      ++kept;
    }
  }
  collected.resize(kept);
  weighed.resize(kept);

  std::shared_ptr<KeyspaceVectors> index = saved ? load_saved(registry, store, keyspace, *saved, stamp) : nullptr;
  std::vector<char> held(collected.size(), 0);
  if (index) {
    std::uint64_t largest = 0;
    for (const auto* records : {&weighed, &gone}) {
      for (const Weighed& record : *records) largest = std::max(largest, record.label);
    }
    if (const auto* labels = std::get_if<std::vector<LabelStamp>>(&saved->holds); labels && !labels->empty()) {
      largest = std::max(largest, labels->back().label);
    }
    index->set_aside(match_saved(*saved, weighed, gone, held), largest + 1);
  }
  saved.reset();
  const bool from_saved = index != nullptr;
  const std::size_t to_add = collected.size() - static_cast<std::size_t>(std::ranges::count(held, 1));
  if (from_saved) {
    if (auto reserved = index->reserve(to_add); !reserved) {
      LOG_ERROR(kLogTarget, "semantic reload {}/{}: {}", store, keyspace, reserved.error().to_string());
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
  std::atomic<std::size_t> added{0};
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
      if (held[i] != 0) {
        index->adopt(key, record->label, weighed[i].stamp);
      } else if (auto put = index->restore(key, record->label, record->vector(), weighed[i].stamp); !put) {
        LOG_ERROR(kLogTarget, "semantic reload {}/{}: {}", store, keyspace, put.error().to_string());
        return;
      } else {
        added.fetch_add(1, std::memory_order_relaxed);
      }
      restored.fetch_add(1, std::memory_order_relaxed);
    });
  }
  // Only now, so that no add above went into the place of a vector taken out.
  const std::size_t taken_out = index ? index->remove_set_aside() : 0;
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
