// "reembed-semantic-search": moves an enrolled keyspace to another model or field. Its stored and
// in-memory vectors are dropped, the new configuration is saved with a pending backfill, and a backfill
// embeds every record anew; the command answers as soon as the backfill has started.
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/semantic/backfill/functions.hpp"
#include "src/semantic/raw_ops/frame.hpp"
#include "src/semantic/raw_ops/functions.hpp"
#include "src/semantic/raw_ops/vector_trees.hpp"
#include "src/semantic/state/structure.hpp"

namespace kestrova::semantic::raw_ops {

// The checks are ordered so that nothing is dropped until the caller is admitted, the keyspace is
// known to be enrolled, and the new model is known to exist and to load. From the tree clear
// onwards the old vectors are gone.
asio::awaitable<std::string> reembed_semantic_search_raw_processing(protocol::RawRequest request,
                                                                    SemanticCommandHandles handles) {
  if (handles.state == nullptr) co_return failure("semantic state not initialized");
  auto& state = *handles.state;
  const auto store = token_value(request.raw, "store");
  const auto keyspace = token_value(request.raw, "keyspace");
  const auto model = token_value(request.raw, "model");
  if (!store || !keyspace || !model) co_return failure("reembed-semantic-search requires store, keyspace, and model");
  if (auto refused = co_await semantic_authenticated(request, *handles.credentials, handles.governance, *model)) {
    co_return std::move(*refused);
  }
  const auto previous = state.vector_index.config(*store, *keyspace);
  if (!previous) {
    co_return failure(
        fmt::format("semantic search is not enrolled for '{}/{}'; use enable-semantic-search", *store, *keyspace));
  }
  const auto* entry = embedding::find_model(*model);
  if (entry == nullptr) co_return failure(unknown_model_message(*model));
  // Loading the engine here makes an unloadable model fail while the old vectors still answer
  // searches.
  if (!co_await state.engine_for(*model)) co_return failure(model_load_failed_message(*model));

  auto field = token_value(request.raw, "field");
  // An omitted field keeps the enrolled one, so changing only the model does not alter which text
  // gets embedded.
  if (!field) field = previous->field;
  // Stored vectors go first: if the clear fails, the in-memory vectors and the configuration are
  // still untouched. A keyspace with no registered tree yields false, which counts as success here
  // because only an error stops the command.
  if (previous->persistent) {
    auto cleared = co_await runtime::run_blocking([&] { return handles.vector_trees->clear(*store, *keyspace); });
    if (!cleared) {
      co_return failure(fmt::format("failed to clear vectors for '{}/{}': {}", *store, *keyspace, cleared.error()));
    }
  }
  state.vector_index.remove_keyspace(*store, *keyspace);
  auto config = config_from_entry(*entry, field, previous->persistent);
  // Set before the configuration is installed and saved, so the file records that the vectors
  // still have to be rebuilt.
  config.backfill_pending = true;
  state.vector_index.set_config(*store, *keyspace, config);
  if (!co_await save_configs_logged(state, handles.configs_file, "semantic configs save")) {
    co_return failure(kPersistFailed);
  }
  // Started only after a successful save, and not awaited.
  backfill::start_backfill(co_await asio::this_coro::executor, &state, handles.roots, config, *store, *keyspace);

  // Reported only; the rebuild runs either way. Naming the current model without a field gives
  // false, yet every vector is still dropped and embedded again.
  const bool changed = *previous->model_key != entry->key || previous->field != field;
  co_return success_json(
      {{"backfill_started", true},
       {"changed", changed},
       {"dimensions", entry->dim},
       {"field", optional_text_json(field)},
       {"message", fmt::format("semantic vectors for '{}/{}' dropped; re-embedding with '{}' ({} dim)", *store,
                               *keyspace, entry->key, entry->dim)},
       {"model", std::string(entry->key)},
       {"previous_model", *previous->model_key},
       {"scope", fmt::format("{}/{}", *store, *keyspace)}});
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace kestrova::semantic::raw_ops
