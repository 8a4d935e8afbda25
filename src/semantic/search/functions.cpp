/*
 * Runs one search from request checks to reply. The checks come first, then an optional filter is
 * resolved to candidate keys, which restrict both the keyword search and the vector search.
 * Depending on the mode, one or both of these produce scored hits; ranking merges them and cuts
 * the requested window, and only then are record values read. Index searches, query embedding and
 * value reads run on the blocking pool, with the coroutine waiting for each, so the steps of one
 * request follow each other and share its local variables without locks.
 */
#include "src/semantic/search/functions.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/traits/generic.hpp"
#include "src/crud/lookup/planner.hpp"
#include "src/crud/support.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/keyword_index/keyword_index.hpp"
#include "src/semantic/log_target.hpp"
#include "src/semantic/search/rank.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/vector_index/keyspace_vectors.hpp"
#include "src/semantic/vectors/functions.hpp"

namespace kestrova::semantic::search {
namespace {

using server::requests::store::StoreRequest;
using vector_index::SemanticConfig;

// The nearest-neighbour search's outcome: its hits, or the reply that ends the request.
using VectorPart = std::expected<std::vector<RankedHit>, std::string>;

std::string search_failure(std::string_view message) {
  return protocol::ServerResponse<>::failure(std::nullopt, CustomError::generic(std::string(message)).to_string());
}

// The two dedicated commands override the request's search_mode; it counts only for other command
// names.
SearchMode mode_of(const StoreRequest& request) {
  if (request.command == "keyword_search") return SearchMode::Keyword;
  if (request.command == "hybrid_search") return SearchMode::Hybrid;
  return request.search_mode;
}

std::string hits_reply(const std::vector<SemanticHit>& hits) {
  return protocol::ServerResponse<std::vector<SemanticHit>>::success(hits);
}

// The query vector from the client's vector or the query engine, and the neighbours of it.
asio::awaitable<VectorPart> vector_part(state::SemanticState& state, const StoreRequest& request,
                                        const SemanticConfig& config, const std::string& query,
                                        const std::optional<std::vector<Key>>& candidates, std::uint64_t stop) {
  const auto vectors = state.vector_index.get(*request.store, *request.keyspace);
  // No vectors for the keyspace is not an error: a semantic search then finds nothing, and a
  // hybrid one still ranks its keyword hits.
  if (!vectors) co_return std::vector<RankedHit>{};
  // Vectors from different models do not share a space, so comparing them would give meaningless
  // scores. The ids are compared before any engine is loaded.
  if (vectors->model_id() != config.model_id) {
    co_return std::unexpected(search_failure(fmt::format(
        "keyspace vectors were built with model id {} but config says {} — re-embed migration required",
        vectors->model_id(), config.model_id)));
  }
  // Left empty when there is no filter, which later selects the unrestricted search.
  std::optional<vector_index::LabelSet> labels;
  if (candidates) labels = vectors->labels_for_keys(*candidates);

  // Exactly one of these two is filled below. A null engine tells the blocking task that the
  // client's vector is ready to use.
  std::shared_ptr<embedding::EmbeddingEngine> engine;
  std::vector<float> client_vector;
  // A client vector wins over the query text, even in a keyspace with its own model. It must pass
  // validation against the configured dimension.
  if (request.semantic_vector) {
    auto unit = vectors::validated_normalized_vector(*request.semantic_vector, config.dim);
    if (!unit) co_return std::unexpected(search_failure(unit.error()));
    client_vector = std::move(*unit);
  } else if (config.source == vector_index::SemanticSource::External) {
    co_return std::unexpected(search_failure(fmt::format(
        "external vector profile '{}' requires a precomputed query vector ({} dimensions); text-to-vector inference "
        "is client-managed",
        config.embedding_space.value_or("external"), config.dim)));
  } else {
    engine = co_await state.query_engine_for(*config.model_key);
    if (!engine) {
      co_return std::unexpected(
          search_failure(fmt::format("embedding engine '{}' failed to load — see server logs", *config.model_key)));
    }
  }

  // One blocking task embeds the query (when the client gave none) and asks the index for `stop` neighbours.
  struct Outcome {
    std::optional<std::string> embed_error;
    std::optional<std::string> knn_error;
    std::vector<RankedHit> hits;
  };
  // Captures by reference, so the locals of this coroutine must outlive the task; they do because
  // the coroutine waits for it before going on.
  auto search = [&]() -> Outcome {
    Outcome outcome;
    if (engine) {
      auto embedded = engine->embed_query(query);
      if (!embedded) {
        // Errors are carried out as text so that the details can be logged after the task, while
        // the client gets only a general message.
        outcome.embed_error = embedded.error().to_string();
        return outcome;
      }
      client_vector = std::move(*embedded);
    }
    // Asks for all neighbours up to `stop`, not just the window, since the start offset is applied
    // after ranking. For positions 10 to 20 it requests 20.
    auto found = labels ? vectors->search_filtered(client_vector, stop, *labels) : vectors->search(client_vector, stop);
    if (!found) {
      outcome.knn_error = found.error().to_string();
    } else {
      outcome.hits = std::move(*found);
    }
    return outcome;
  };
  Outcome outcome;
  // Catches what the blocking task throws; failures the engine or index report as values arrive in
  // the outcome instead.
  try {
    outcome = co_await runtime::run_blocking(std::move(search));
  } catch (const std::exception& error) {
    co_return std::unexpected(crud::join_failure_reply(kLogTarget, fmt::format("semantic_search embed join: {}",
                                                                                error.what())));
  }
  if (outcome.embed_error) {
    LOG_ERROR(kLogTarget, "semantic_search embed: {}", *outcome.embed_error);
    co_return std::unexpected(search_failure("query embedding failed — see server logs"));
  }
  if (outcome.knn_error) {
    LOG_ERROR(kLogTarget, "semantic_search knn: {}", *outcome.knn_error);
    co_return std::unexpected(search_failure("vector search failed — see server logs"));
  }
  co_return std::move(outcome.hits);
}

// The reply with the ranked hits, their records' values read when the request asks for them; a hit whose
// record is gone or unreadable is left out.
asio::awaitable<std::string> format_results(std::vector<RankedHit> ranked, const StoreRequest& request,
                                            bool persistent, SearchHandles handles) {
  std::vector<SemanticHit> hits;
  hits.reserve(ranked.size());
  // Keys and scores alone need no record access, so this path skips the blocking pool and does not
  // check whether the records still exist.
  if (!request.key_included && !request.with_pointers && !request.pointers_metadata) {
    for (const auto& [key, score] : ranked) hits.push_back({key, score, std::nullopt});
    co_return hits_reply(hits);
  }
  const root_inmemory::ValueOptions options{request.with_pointers, request.pointers_metadata, false};
  auto read = [&] {
    for (const auto& [key, score] : ranked) {
      auto value = persistent
                       ? handles.root_persistent.get_value_root_persistent(*request.store, *request.keyspace, key,
                                                                           options)
                       : handles.root_inmemory.get_value_root_inmemory(*request.store, *request.keyspace, key,
                                                                       options);
      // Dropping happens after the window was cut and nothing moves up to fill the gap, so a page
      // can hold fewer hits than asked for.
      if (value) hits.push_back({key, score, std::move(*value)});
    }
  };
  try {
    co_await runtime::run_blocking(std::move(read));
  } catch (const std::exception& error) {
    co_return crud::join_failure_reply(kLogTarget, fmt::format("semantic_search value fetch join: {}", error.what()));
  }
  co_return hits_reply(hits);
}

}  // namespace

// The request is held by reference across suspensions, so the caller must keep it alive until the
// reply is ready. Its store and keyspace must be set, as they are dereferenced without a check.
asio::awaitable<std::string> semantic_search(const StoreRequest& request, SearchHandles handles) {
  if (request.order) {
    co_return search_failure("order is not supported for semantic search; results are ranked by similarity");
  }
  if (handles.state == nullptr) co_return search_failure("semantic state not initialized");
  auto& state = *handles.state;
  const SearchMode mode = mode_of(request);
  if (!state.vector_index.semantic_enabled()) {
    co_return search_failure("semantic search is disabled DB-wide — run enable-semantic-search first");
  }
  const std::string& store = *request.store;
  const std::string& keyspace = *request.keyspace;
  const auto config = state.vector_index.config(store, keyspace);
  if (!config) {
    co_return search_failure(fmt::format(
        "semantic search is not enrolled for {}/{} — the keyspace was created with `semantic off` or predates the "
        "switch; run enable-semantic-search to enroll all keyspaces",
        store, keyspace));
  }
  // This precedes the choice of mode, so keyword searches are also refused while vectors are
  // loading.
  if (!state.vectors_loaded.load()) {
    co_return search_failure("semantic indexes are reloading — retry when semantic status reports reloading=false");
  }
  const std::string query(functions::trim_unicode_whitespace(request.search_criteria));
  // A client vector can stand in for the text here, but keyword and hybrid modes still refuse an
  // empty query further down.
  if (!request.semantic_vector && query.empty()) co_return crud::failure_reply(ErrorKind::InvalidRequest);
  const auto [start, stop] = request.get_limit(10);
  if (start >= stop) co_return crud::failure_reply(ErrorKind::InvalidKeyRange);

  std::optional<std::vector<Key>> candidates;
  // A filter of whitespace only counts as no filter; it is neither parsed nor treated as matching
  // nothing.
  if (request.semantic_filter && !functions::trim_unicode_whitespace(*request.semantic_filter).empty()) {
    auto criteria = traits::convert_string_to_json_value(*request.semantic_filter);
    if (!criteria) co_return crud::failure_reply(ErrorKind::SearchCriteriaParsingError);
    // The filter reads the indexes of the keyspace's class as enrolled, whatever the request says.
    StoreRequest scoped = request.clone();
    // Set on a copy, because the caller's request is const and is still used for the later steps.
    scoped.persistent = config->persistent;
    auto resolved = co_await crud::lookup::resolve_candidate_keys(*criteria, scoped, handles.index,
                                                                  handles.root_persistent, handles.root_inmemory);
    if (!resolved) co_return crud::failure_reply(resolved.error());
    // A filter that matches nothing ends the search with an empty success, before any query is
    // embedded. Going on would also need care, as an absent candidate list means "no restriction".
    if (resolved->empty()) co_return hits_reply({});
    candidates = std::move(*resolved);
  }

  std::vector<RankedHit> keyword_hits;
  if (mode != SearchMode::Semantic) {
    if (query.empty()) co_return search_failure("keyword and hybrid search require non-empty search_criteria");
    // Keyword hits are fetched four times as deep as the window's end: for stop 10 the limit is
    // 40. In hybrid mode a key at keyword position 35 can thus still add to its vector score. The
    // comparison by division comes first because the multiplication could wrap around; such a stop
    // takes the largest limit instead.
    const std::size_t limit = stop > std::numeric_limits<std::size_t>::max() / 4
                                  ? std::numeric_limits<std::size_t>::max()
                                  : static_cast<std::size_t>(stop) * 4;
    // Built as a set for the keyword index; without candidates a null pointer is passed, meaning
    // that every key is admitted.
    std::optional<keyword_index::KeySet> allowed;
    if (candidates) allowed.emplace(candidates->begin(), candidates->end());
    auto keyword_search = [&] {
      return state.keyword_index->search(store, keyspace, config->persistent, query, limit,
                                         allowed ? &*allowed : nullptr);
    };
    auto found = co_await crud::on_blocking_pool(std::move(keyword_search));
    // Two failures are nested here: the outer one means the blocking task itself did not complete,
    // the inner one that the keyword index reported an error.
    if (!found) co_return crud::join_failure_reply(kLogTarget, fmt::format("semantic_search keyword join: {}", found.error()));
    if (!*found) {
      LOG_ERROR(kLogTarget, "semantic_search keyword: {}", found->error());
      co_return search_failure("keyword search failed — see server logs");
    }
    keyword_hits = std::move(**found);
  }
  std::vector<RankedHit> vector_hits;
  if (mode != SearchMode::Keyword) {
    auto found = co_await vector_part(state, request, *config, query, candidates, stop);
    if (!found) co_return std::move(found.error());
    vector_hits = std::move(*found);
  }
  // A list that the mode did not ask for is still empty at this point. The minimum score and
  // window apply to the final ranking, which is why both searches fetched from the first position.
  auto ranked = rank_results(mode, vector_hits, keyword_hits, request.min_score, start, stop);
  co_return co_await format_results(std::move(ranked), request, config->persistent, handles);
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace kestrova::semantic::search
