/*
 * Takes the vectors a client sends for existing records through checking, the in-memory index and,
 * for persistent keyspaces, the stored tree. upsert_vectors refuses what it can without touching
 * records, then runs check_entries and insert_entries in one blocking job, and pushes the
 * resulting batch once that job is done. Both helpers give each entry its own slot in vectors
 * sized beforehand, so parallel tasks share no element, and look for faults after the loop, so
 * thread timing does not decide which one is reported. Failures travel as text until
 * upsert_vectors turns them into a reply.
 */
#include "src/semantic/vectors/functions.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/parallel_for.h>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/vector_index/functions.hpp"
#include "src/semantic/vector_index/record_format.hpp"
#include "vask/batch.hpp"

namespace kestrova::semantic::vectors {
namespace {

using Checked = std::vector<std::pair<Key, std::vector<float>>>;

std::string vectors_failure(std::string_view message) {
  return protocol::ServerResponse<>::failure(std::nullopt, CustomError::generic(std::string(message)).to_string());
}

// The first fault in the entries' order, if any.
std::optional<std::string> first_fault(std::vector<std::optional<std::string>>& faults) {
  for (auto& fault : faults) {
    if (fault) return std::move(*fault);
  }
  return std::nullopt;
}

// Every entry's key and vector, or the first entry's fault; the entries are checked side by side. Blocks
// on persistent record look-ups.
std::expected<Checked, std::string> check_entries(const server::requests::store::StoreRequest& request,
                                                  const records::DataRoots& roots,
                                                  const vector_index::SemanticConfig& config) {
  // Pointers to the request's entries give the parallel loop access by index without copying any
  // vector; they stay valid because the request is not changed during the call.
  std::vector<const std::pair<const std::string, std::vector<float>>*> entries;
  entries.reserve(request.semantic_vectors.size());
  for (const auto& entry : request.semantic_vectors) entries.push_back(&entry);
  Checked checked(entries.size());
  std::vector<std::optional<std::string>> faults(entries.size());
  tbb::parallel_for(std::size_t{0}, entries.size(), [&](std::size_t i) {
    const auto& [text, values] = *entries[i];
    const auto key = parse_decimal_key(text);
    // The key must parse before it can be looked up, and the cheaper faults are settled before the
    // vector is scaled. `unit` stays in scope for the last branch, which moves it out.
    if (!key) {
      faults[i] = fmt::format("invalid vector key '{}'", text);
    } else if (!records::key_exists(roots, *request.store, *request.keyspace, *key, config.persistent)) {
      faults[i] = fmt::format("item key {} does not exist", key_to_string(*key));
    } else if (auto unit = validated_normalized_vector(values, config.dim); !unit) {
      faults[i] = fmt::format("key {}: {}", key_to_string(*key), unit.error());
    } else {
      checked[i] = {*key, std::move(*unit)};
    }
  });
  // One faulty entry discards the whole result, so the caller never reaches the index with part of
  // a request.
  if (auto fault = first_fault(faults)) return std::unexpected(std::move(*fault));
  return checked;
}

// Puts the vectors into the index side by side under the client-vector lock, each key marked first; for a
// persistent keyspace the records to store. An index error fails it, the first in the entries' order
// being the one returned: what went in stays.
std::expected<vask::Batch, std::string> insert_entries(state::SemanticState& state,
                                                       const server::requests::store::StoreRequest& request,
                                                       const vector_index::SemanticConfig& config,
                                                       const Checked& checked) {
  const std::string& store = *request.store;
  const std::string& keyspace = *request.keyspace;
  auto index = vector_index::get_or_create(state.vector_index, store, keyspace, config.model_id, config.dim);
  if (!index) return std::unexpected(index.error().to_string());
  // Held exclusively until this function returns, while the embedder worker takes the same lock
  // shared around its own mark checks and index changes. It therefore sees either none of this
  // request's marks and adds or all that were made. The records are pushed later, outside the
  // lock.
  std::unique_lock client_vectors(state.client_vector_lock);
  // Room for the whole request is asked for before any key is marked, so a failed reservation
  // leaves the marks as they were.
  if (auto reserved = (*index)->reserve(checked.size()); !reserved) return std::unexpected(reserved.error().to_string());
  // Two entries that name one key (as "7" and "07") take turns at it, the index serialising a key's
  // adds; which one stays was never set, the request's map having no order.
  for (const auto& entry : checked) state.vector_index.mark_precomputed(store, keyspace, entry.first);
  // A persistent keyspace's index holds the vector as its record keeps it, so that a start can tell which
  // vectors of a saved graph still match their records; the label goes into the record after.
  std::vector<std::vector<std::uint8_t>> records(checked.size());
  std::vector<std::optional<std::string>> faults(checked.size());
  tbb::parallel_for(std::size_t{0}, checked.size(), [&](std::size_t i) {
    const auto& [key, vector] = checked[i];
    vector_index::StoredVector kept;
    if (config.persistent) kept = vector_index::stored_vector(vector, config.model_id, true);
    // The label is known once the add has succeeded, which is why a persistent record is built
    // first and completed afterwards.
    auto label = (*index)->upsert(key, config.persistent ? kept.vector : vector);
    if (label) {
      vector_index::set_record_label(kept.record, *label);
      records[i] = std::move(kept.record);
    } else {
      faults[i] = label.error().to_string();
    }
  });
  // Leaving before the batch is built means a failed request stores no record, even for the
  // entries whose add succeeded.
  if (auto fault = first_fault(faults)) return std::unexpected(std::move(*fault));
  vask::Batch batch;
  if (!config.persistent) return batch;
  // Runs on one thread after the parallel loop has ended, so the shared batch needs no lock. Slot
  // i of `records` belongs to entry i of `checked`.
  for (std::size_t i = 0; i < checked.size(); ++i) {
    const auto tree_key = monotonic_counter::key_bytes(checked[i].first);
    batch.insert(std::span<const std::uint8_t>(tree_key), std::span<const std::uint8_t>(records[i]));
  }
  return batch;
}

}  // namespace

// Divides each value by the square root of the summed squares: {3, 4} with dimensions 2 sums to
// 25, has norm 5 and becomes {0.6, 0.8}.
std::expected<std::vector<float>, std::string> validated_normalized_vector(std::span<const float> values,
                                                                           std::size_t dimensions) {
  if (values.size() != dimensions) {
    return std::unexpected(fmt::format("vector dimension mismatch: expected {}, got {}", dimensions, values.size()));
  }
  float squares = 0.0F;
  for (const float value : values) {
    if (!std::isfinite(value)) return std::unexpected(std::string("vector contains NaN or infinity"));
    squares += value * value;
  }
  const float norm = std::sqrt(squares);
  // The limit is the float epsilon, about 1.2e-7, rather than zero, so a tiny vector is refused
  // too: {1e-7} fails here while {1e-6} is scaled to about {1}. An empty vector that matched
  // dimensions 0 also ends here, with norm 0.
  if (!(norm > std::numeric_limits<float>::epsilon())) {
    return std::unexpected(std::string("vector must have a non-zero L2 norm"));
  }
  std::vector<float> unit(values.begin(), values.end());
  for (float& value : unit) value /= norm;
  return unit;
}

// The request and roots are taken by value so that they live in the coroutine's frame across its
// suspensions; `state` is a plain pointer and must outlive the call. The request's store and
// keyspace must be set, as they are dereferenced without a check.
asio::awaitable<std::string> upsert_vectors(server::requests::store::StoreRequest request, state::SemanticState* state,
                                            records::DataRoots roots) {
  if (state == nullptr) co_return vectors_failure("semantic state not initialized");
  if (!state->vector_index.semantic_enabled()) co_return vectors_failure("semantic search is disabled DB-wide");
  // The worker sets this flag after rebuilding the indexes from the stored records; an add made
  // before that would give its key a second label.
  if (!state->vectors_loaded.load()) {
    co_return vectors_failure("semantic indexes are reloading — retry when semantic status reports reloading=false");
  }
  // Copied once and used for all later steps, so the dimension check, the index and the choice to
  // persist follow the same settings.
  const auto config = state->vector_index.config(*request.store, *request.keyspace);
  if (!config) co_return vectors_failure("semantic search is not enrolled for this keyspace");
  if (request.semantic_vectors.empty()) co_return vectors_failure("semantic_vectors must not be empty");

  // Capturing by reference works because the coroutine stays suspended, with its frame alive,
  // until the job ends.
  auto stored = co_await runtime::run_blocking([&]() -> std::expected<std::pair<std::size_t, vask::Batch>, std::string> {
    auto checked = check_entries(request, roots, *config);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto batch = insert_entries(*state, request, *config, *checked);
    if (!batch) return std::unexpected(std::move(batch.error()));
    // Counts entries, not distinct keys: a request naming both "7" and "07" reports 2.
    return std::pair{checked->size(), std::move(*batch)};
  });
  if (!stored) co_return vectors_failure(stored.error());
  // The index already holds the vectors here. A failed push is reported to the client but does not
  // take them out again.
  if (config->persistent) {
    std::string tree(vector_index::kVectorsTree);
    auto persisted = co_await roots.persistent->push_to_index_kv(*request.store, *request.keyspace, std::move(tree),
                                                                 std::move(stored->second));
    if (!persisted) co_return vectors_failure(fmt::format("persist vectors: {}", persisted.error().stringify()));
  }
  co_return protocol::ServerResponse<nlohmann::json>::success(nlohmann::json{{"upserted", stored->first}});
}

}  // namespace kestrova::semantic::vectors
