// "disable-semantic-search": switches semantic search off database-wide (enrolments kept unless
// "drop-vectors"), or unenrols a store's keyspaces or one keyspace; "drop-vectors" also empties the stored
// vectors of the persistent keyspaces concerned. Keyword indexes, client-vector marks and queued work are
// left alone.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/semantic/log_target.hpp"
#include "src/semantic/raw_ops/frame.hpp"
#include "src/semantic/raw_ops/functions.hpp"
#include "src/semantic/raw_ops/vector_trees.hpp"
#include "src/semantic/state/structure.hpp"

namespace kestrova::semantic::raw_ops {
namespace {

using KeyspaceNames = std::vector<std::pair<std::string, std::string>>;

// Empties the vectors trees of `keyspaces` one by one, going on past failures (each logged); the
// "store/keyspace" of every tree left uncleared. Blocks.
std::vector<std::string> drop_stored_vectors(VectorTrees& trees, const KeyspaceNames& keyspaces) {
  // An empty list on return means that no clear failed, which is also what an empty `keyspaces`
  // gives.
  std::vector<std::string> failed;
  for (const auto& [store, keyspace] : keyspaces) {
    if (auto cleared = trees.clear(store, keyspace); !cleared) {
      LOG_ERROR(kLogTarget, "semantic drop {}/{}: tree clear: {}", store, keyspace, cleared.error());
      failed.push_back(fmt::format("{}/{}", store, keyspace));
    }
  }
  return failed;
}

// The reply once the configurations are saved: a tree that could not be emptied still holds its vectors,
// so the command reports that instead of the sentence saying they were dropped.
std::string disabled_reply(const std::vector<std::string>& not_dropped, const std::string& sentence) {
  // With "shop/items" and "shop/carts" left uncleared, the client reads "failed to drop vectors
  // for shop/items, shop/carts" and `sentence` is discarded. Callers that were not asked to drop
  // pass an empty list and so get their sentence.
  if (not_dropped.empty()) return success_text(sentence);
  return failure(fmt::format("failed to drop vectors for {} — see server logs; the rest took effect",
                             fmt::join(not_dropped, ", ")));
}

// Takes the store's enrolments out of memory first, then empties its trees if asked, then saves.
// `handles` is a reference held across suspensions, which works because the command's coroutine
// below owns the handles and awaits this one to its end.
asio::awaitable<std::string> disable_store_scoped(state::SemanticState& state, const SemanticCommandHandles& handles,
                                                  std::string store, bool drop) {
  // The count goes only into the reply: with nothing enrolled it is 0, and the command still goes
  // on to the drop and the save.
  const std::size_t removed = state.vector_index.remove_store(store);
  std::vector<std::string> not_dropped;
  if (drop) {
    // The keyspaces to empty are asked of the vector trees, not of the enrolments, which are
    // already gone by now. The lambda refers to locals, so it has to be awaited here, while the
    // frame holds them.
    not_dropped = co_await runtime::run_blocking(
        [&] { return drop_stored_vectors(*handles.vector_trees, handles.vector_trees->keyspaces_with_tree(store)); });
  }
  // A failed save answers before disabled_reply is reached, so trees that could not be emptied are
  // then named only in the log. The removal in memory and the emptied trees are not undone.
  if (!co_await save_configs_logged(state, handles.configs_file, "semantic configs save")) {
    co_return failure(kPersistFailed);
  }
  co_return disabled_reply(not_dropped,
                           fmt::format("semantic search disabled for store '{}'; {} keyspace(s) unenrolled{}", store,
                                       removed,
                                       drop ? "; their vectors dropped"
                                            : " (vector data kept on disk; a scoped re-enable re-embeds it)"));
}

// Configuration and vector index are removed by two separate calls, and neither outcome stops the
// command: a keyspace that was not enrolled still goes through the drop and the save, with "config
// removed: false" in the reply.
asio::awaitable<std::string> disable_keyspace_scoped(state::SemanticState& state,
                                                     const SemanticCommandHandles& handles, std::string store,
                                                     std::string keyspace, bool drop) {
  const bool had_config = state.vector_index.remove_config(store, keyspace).has_value();
  state.vector_index.remove_keyspace(store, keyspace);
  std::vector<std::string> not_dropped;
  if (drop) {
    // Just this one pair is passed, without asking which trees exist, so clear is called for it in
    // any case.
    not_dropped = co_await runtime::run_blocking(
        [&] { return drop_stored_vectors(*handles.vector_trees, {{store, keyspace}}); });
  }
  if (!co_await save_configs_logged(state, handles.configs_file, "semantic configs save")) {
    co_return failure(kPersistFailed);
  }
  co_return disabled_reply(not_dropped, fmt::format("semantic search disabled for '{}/{}'; config removed: {}{}", store,
                                                    keyspace, had_config,
                                                    drop ? "; vectors dropped" : " (vectors kept)"));
}

}  // namespace

asio::awaitable<std::string> disable_semantic_search_raw_processing(protocol::RawRequest request,
                                                                    SemanticCommandHandles handles) {
  // No model is named to the gate, since disabling chooses none. An account other than the
  // superowner is refused unless it names both store and keyspace, so the store-wide and
  // database-wide branches below are reached by the superowner alone.
  if (auto refused = co_await semantic_authenticated(request, *handles.credentials, handles.governance, std::nullopt)) {
    co_return std::move(*refused);
  }
  if (handles.state == nullptr) co_return failure("semantic state not initialized");
  auto& state = *handles.state;
  const bool drop = has_word(request.raw, "drop-vectors");
  auto store = token_value(request.raw, "store");
  auto keyspace = token_value(request.raw, "keyspace");
  if (store && keyspace) {
    co_return co_await disable_keyspace_scoped(state, handles, std::move(*store), std::move(*keyspace), drop);
  }
  if (store) co_return co_await disable_store_scoped(state, handles, std::move(*store), drop);

  // Works on a copy and writes it back whole, so the default model and field survive the
  // switch-off.
  auto settings = state.vector_index.settings();
  settings.enabled = false;
  // The switch goes off before anything is dropped: auto_enroll_keyspace_with returns early while
  // it is off, so a keyspace created while the trees are being emptied is not enrolled.
  state.vector_index.set_settings(std::move(settings));
  std::vector<std::string> not_dropped;
  if (drop) {
    state.vector_index.clear();
    not_dropped = co_await runtime::run_blocking(
        [&] { return drop_stored_vectors(*handles.vector_trees, handles.vector_trees->keyspaces_with_tree(std::nullopt)); });
  }
  if (!co_await save_configs_logged(state, handles.configs_file, "semantic configs save")) {
    co_return failure(kPersistFailed);
  }
  co_return disabled_reply(not_dropped, fmt::format("semantic search disabled DB-wide{}",
                                                    drop ? "; all configs and vectors dropped"
                                                         : " (vectors kept; re-enable to resume)"));
}

}  // namespace kestrova::semantic::raw_ops
