// "get-semantic-status": the database-wide settings, the queue depths of the embedding work and the
// enrolled keyspaces (all, one store's, or one keyspace).
#include <nlohmann/json.hpp>

#include "src/semantic/raw_ops/frame.hpp"
#include "src/semantic/raw_ops/functions.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/tasks/structure.hpp"

namespace kestrova::semantic::raw_ops {

asio::awaitable<std::string> semantic_status_raw_processing(protocol::RawRequest request,
                                                            SemanticCommandHandles handles) {
  // Authentication comes before the state check, so a refused caller does not learn whether
  // semantic search is installed.
  if (auto refused = co_await semantic_authenticated(request, *handles.credentials, handles.governance, std::nullopt)) {
    co_return std::move(*refused);
  }
  if (handles.state == nullptr) co_return failure("semantic state not initialized");
  auto& state = *handles.state;
  const auto settings = state.vector_index.settings();
  const auto store = token_value(request.raw, "store");
  const auto keyspace = token_value(request.raw, "keyspace");
  // Enrolments are told apart by store and keyspace together, so a keyspace name alone could match
  // entries in several stores.
  if (keyspace && !store) co_return failure("a store is required when keyspace is specified");

  nlohmann::json keyspaces = nlohmann::json::object();
  // An absent filter admits everything. With store "a" and no keyspace, "a/x" and "a/y" are listed
  // and "b/x" is skipped; if nothing matches, the reply is a success with an empty object.
  for (const auto& enrolled : state.vector_index.enrolled()) {
    if ((store && enrolled.store != *store) || (keyspace && enrolled.keyspace != *keyspace)) continue;
    keyspaces[enrolled.store + "/" + enrolled.keyspace] = semantic_config_json(enrolled.config);
  }
  const auto& tasks = *state.tasks;
  // The counters are read one after another while work may go on, so they need not add up to one
  // moment. "reloading" stays false while the database-wide switch is off, even if vectors are not
  // loaded.
  nlohmann::json payload{
      {"default_field", optional_text_json(settings.default_field)},
      {"default_model", settings.default_model_key},
      {"globally_enabled", settings.enabled},
      {"indexing",
       {{"backfill_in_flight", tasks.backfill_in_flight.load()},
        {"backfill_queue", tasks.backfill_depth()},
        {"live_queue", tasks.live_depth()}}},
      {"keyspaces", std::move(keyspaces)},
      {"reloading", settings.enabled && !state.vectors_loaded.load()},
  };
  co_return success_json(payload);
}

}  // namespace kestrova::semantic::raw_ops
