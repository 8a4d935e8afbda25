// "enable-semantic-search": switches semantic search on database-wide, or enrols a store's or one
// keyspace's keyspaces with an onboard model, or enrols one keyspace with an external vector profile whose
// vectors clients supply. Also the enrolment of keyspaces as they are created.
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/root_inmemory/name_maps.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/backfill/functions.hpp"
#include "src/semantic/keyword_index/keyword_index.hpp"
#include "src/semantic/log_target.hpp"
#include "src/semantic/raw_ops/frame.hpp"
#include "src/semantic/raw_ops/functions.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"

namespace kestrova::semantic::raw_ops {

using vector_index::SemanticConfig;
using vector_index::SemanticSource;

namespace {

// The model_id given to an external profile, which is enrolled without consulting the model
// registry.
constexpr std::uint16_t kExternalModelId = 0xFFFF;
// This bound fits the 16-bit `dim`, so a value that passes it is stored unchanged.
constexpr std::uint64_t kMaxExternalDimensions = 4096;
// Counted in bytes, as size() does, so 64 two-byte UTF-8 characters already fill it.
constexpr std::size_t kMaxEmbeddingSpaceBytes = 128;

std::string scope_of(std::string_view store, std::string_view keyspace) {
  return fmt::format("{}/{}", store, keyspace);
}

// Why an enrolled keyspace cannot be enabled again with the model or field the request names, if it can't.
std::optional<std::string> explicit_config_conflict(const SemanticConfig& current, const std::optional<std::string>& model,
                                                    const std::optional<std::string>& field) {
  // Reads through `model_key` unchecked: the configuration must have one, as those built in this
  // file do. For a keyspace with an external profile it is "external", so naming an onboard model
  // conflicts here too.
  const std::string& current_model = *current.model_key;
  // Only what the request itself names is compared. A keyspace enrolled with model A passes when
  // the request names no model, even if the database default has since become B.
  if (model && *model != current_model) {
    return fmt::format(
        "semantic search is already enrolled with model '{}' ({} dim); changing to '{}' requires "
        "reembed-semantic-search",
        current_model, current.dim, *model);
  }
  // An enrolment without a field covers the whole value, so naming a field for it is a conflict,
  // reported with "<whole value>" as the current field.
  if (field && current.field != field) {
    return fmt::format("semantic search is already enrolled with field {}; changing it requires reembed-semantic-search",
                       current.field.value_or("<whole value>"));
  }
  return std::nullopt;
}

// Enrols one keyspace whose vectors come from clients, so no model is looked up or loaded and no
// backfill is started. Repeating the request with the same profile succeeds and changes nothing; a
// different profile is refused until the keyspace has been disabled.
asio::awaitable<std::string> enable_external_vector_search(const protocol::RawRequest& request,
                                                           const SemanticCommandHandles& handles) {
  auto& state = *handles.state;
  const auto store = token_value(request.raw, "store");
  const auto keyspace = token_value(request.raw, "keyspace");
  const auto dimensions_text = token_value(request.raw, "dimensions");
  const auto space = token_value(request.raw, "embedding-space");
  if (!store || !keyspace || !dimensions_text || !space) {
    co_return failure("external vector enrollment requires store, keyspace, dimensions, and embedding-space");
  }
  // The gate gets "external" as the model, the same word stored below as the model key, so that
  // governance judges an account's model constraints against it.
  if (auto refused = co_await semantic_authenticated(request, *handles.credentials, handles.governance, "external")) {
    co_return std::move(*refused);
  }
  const auto parsed = parse_decimal_key(*dimensions_text);
  // The check against 0xFFFF must come before the cast: 65537 would become 1 in 16 bits and pass
  // the range check below.
  if (!parsed || *parsed > 0xFFFF) co_return failure(fmt::format("invalid vector dimensions '{}'", *dimensions_text));
  const auto dimensions = static_cast<std::uint16_t>(*parsed);
  if (dimensions == 0 || dimensions > kMaxExternalDimensions) {
    co_return failure(fmt::format("vector dimensions must be between 1 and {}", kMaxExternalDimensions));
  }
  // Trimming serves only to refuse a name made of whitespace; the name is compared and stored as
  // sent, so any surrounding whitespace counts as part of it.
  if (space->size() > kMaxEmbeddingSpaceBytes || functions::trim_unicode_whitespace(*space).empty()) {
    co_return failure("embedding-space must contain 1 to 128 characters");
  }
  const std::string scope = scope_of(*store, *keyspace);
  if (auto current = state.vector_index.config(*store, *keyspace)) {
    // All three must agree: an external keyspace with 768 dimensions refuses 1024 even for the
    // same embedding space, and one enrolled with an onboard model refuses whatever the
    // dimensions.
    if (current->source != SemanticSource::External || current->dim != dimensions || current->embedding_space != space) {
      co_return failure(fmt::format(
          "semantic search is already enrolled for '{}/{}'; disable-semantic-search drop-vectors for this keyspace "
          "before changing its vector profile",
          *store, *keyspace));
    }
    // Nothing was changed, so nothing is saved and the client need not send its vectors again.
    co_return success_json({{"changed", false},
                            {"client_backfill_required", false},
                            {"message", "external vector profile is already enrolled; no changes made"},
                            {"scope", scope},
                            {"semantic", semantic_config_json(*current)}});
  }
  SemanticConfig config;
  config.model_key = std::make_shared<const std::string>("external");
  config.model_id = kExternalModelId;
  config.dim = dimensions;
  config.source = SemanticSource::External;
  config.embedding_space = *space;
  // A keyspace found under the persistent roots is recorded as persistent, one absent from them as
  // not persistent.
  config.persistent =
      root_inmemory::find_keyspace_level(handles.roots.persistent->maps().root_trees, *store, *keyspace) != nullptr;
  state.vector_index.set_config(*store, *keyspace, config);
  // The new enrolment is taken back when it cannot be saved. Left in memory, it would make a
  // repeated request find the profile enrolled above and report success without a save.
  if (!co_await save_configs_logged(state, handles.configs_file, "semantic configs save")) {
    state.vector_index.remove_config(*store, *keyspace);
    co_return failure(kPersistFailed);
  }
  co_return success_json(
      {{"changed", true},
       {"client_backfill_required", true},
       {"message", fmt::format("external vector profile enrolled for '{}/{}' ({} dimensions, embedding space '{}'); "
                               "import or upsert vectors from the client",
                               *store, *keyspace, dimensions, *space)},
       {"scope", scope},
       {"semantic", semantic_config_json(config)}});
}

}  // namespace

// Builds an onboard configuration with its own copy of the model key, so the key does not depend
// on the entry's lifetime. The pending mark is not set here: enroll_missing adds it,
// auto_enroll_keyspace_with does not.
SemanticConfig config_from_entry(const embedding::ModelEntry& entry, std::optional<std::string> field,
                                 bool persistent) {
  SemanticConfig config;
  config.model_key = std::make_shared<const std::string>(entry.key);
  config.model_id = entry.model_id;
  config.dim = static_cast<std::uint16_t>(entry.dim);
  config.source = SemanticSource::Onboard;
  config.field = std::move(field);
  config.persistent = persistent;
  return config;
}

// Enrols the keyspaces that match the filters and are not enrolled yet, and returns just those, so
// that the caller resets and backfills nothing that was already enrolled. An absent filter matches
// everything: with only `store` given, all of that store's keyspaces are considered.
std::vector<Enrolled> enroll_missing(state::SemanticState& state, const embedding::ModelEntry& entry,
                                     const std::optional<std::string>& field,
                                     const system_structure::inmemory_structure::SystemStructureInmemory& inmemory,
                                     const system_structure::persistent_structure::SystemStructurePersisted& persistent,
                                     const std::optional<std::string>& store,
                                     const std::optional<std::string>& keyspace) {
  std::vector<Enrolled> enrolled;
  const auto visit = [&](const traits::keyspace_record::StructureMap& registry, bool is_persistent) {
    for (const auto& [store_name, keyspaces] : registry.snapshot()) {
      if (store && *store != store_name) continue;
      for (const auto& [keyspace_name, record] : keyspaces->snapshot()) {
        if (keyspace && *keyspace != keyspace_name) continue;
        // Skipping keeps an existing enrolment's model and field: enabling database-wide with
        // model B leaves a keyspace enrolled with A as it is.
        if (state.vector_index.is_enrolled(store_name, keyspace_name)) continue;
        SemanticConfig config = config_from_entry(entry, field, is_persistent);
        // Set before the configuration enters the index, so that readers of the index do not meet
        // the new enrolment without its mark.
        config.backfill_pending = true;
        state.vector_index.set_config(store_name, keyspace_name, std::move(config));
        enrolled.push_back({store_name, keyspace_name, is_persistent});
      }
    }
  };
  // Persistent keyspaces go first. Should a name be in both registries, the second pass finds it
  // enrolled and skips it, leaving it marked persistent.
  visit(persistent.root_persistent_current, true);
  visit(inmemory.root_inmemory_current, false);
  return enrolled;
}

// Yields true only if it enrolled the keyspace; false tells the caller that there is nothing to
// warm up or save. Only memory is changed here, saving is the caller's part. No pending mark is
// set, since a keyspace just being created has no older records to embed.
bool auto_enroll_keyspace_with(state::SemanticState& state, std::string_view store, std::string_view keyspace,
                               bool persistent, const std::vector<std::string>& words) {
  const auto settings = state.vector_index.settings();
  if (!settings.enabled) return false;
  // Just the exact word "off" opts out; another value, or none, goes on.
  if (token_value(words, "semantic") == "off") return false;
  if (state.vector_index.is_enrolled(store, keyspace)) return false;
  // The creating command's words win over the defaults: with default model A, "model B" enrols
  // with B. A name the registry does not know is logged and leaves the keyspace without an
  // enrolment.
  const std::string model = token_value(words, "model").value_or(settings.default_model_key);
  const auto* entry = embedding::find_model(model);
  if (entry == nullptr) {
    LOG_ERROR(kLogTarget, "semantic auto-enroll {}/{}: unknown model '{}' — keyspace not enrolled", store, keyspace,
              model);
    return false;
  }
  auto field = token_value(words, "field");
  if (!field) field = settings.default_field;
  state.vector_index.set_config(store, keyspace, config_from_entry(*entry, std::move(field), persistent));
  return true;
}

// One path serves three scopes: database-wide when no store is named, one store, or one keyspace.
// Enrolments are made and saved first, a database-wide request then flips the switch and saves
// again, and backfills start last, so a failed save returns before they begin.
asio::awaitable<std::string> enable_semantic_search_raw_processing(protocol::RawRequest request,
                                                                   SemanticCommandHandles handles) {
  if (handles.state == nullptr) co_return failure("semantic state not initialized");
  // External profiles branch off before a model is resolved, as they use none from the registry;
  // their function runs the gate itself.
  if (token_value(request.raw, "source") == "external") co_return co_await enable_external_vector_search(request, handles);
  auto& state = *handles.state;
  // A copy taken before any change, so `settings.enabled` still tells the old state when
  // start_backfills is worked out.
  auto settings = state.vector_index.settings();
  const std::string model = token_value(request.raw, "model").value_or(settings.default_model_key);
  // The default is filled in before the gate, so governance judges the model that would really be
  // used. The registry lookup comes after it, so an unknown name is reported only to a caller that
  // passed.
  if (auto refused = co_await semantic_authenticated(request, *handles.credentials, handles.governance, model)) {
    co_return std::move(*refused);
  }
  auto field = token_value(request.raw, "field");
  if (!field) field = settings.default_field;
  const auto* entry = embedding::find_model(model);
  if (entry == nullptr) co_return failure(unknown_model_message(model));
  const auto store = token_value(request.raw, "store");
  const auto keyspace = token_value(request.raw, "keyspace");

  if (store && keyspace) {
    // A single keyspace that is already enrolled ends here, with a conflict or an unchanged reply.
    // The request's words are read again because `model` and `field` may hold defaults by now,
    // which would raise conflicts over values the client did not name.
    if (auto current = state.vector_index.config(*store, *keyspace)) {
      if (auto conflict = explicit_config_conflict(*current, token_value(request.raw, "model"),
                                                   token_value(request.raw, "field"))) {
        co_return failure(*conflict);
      }
      co_return success_json(
          {{"backfill_started", false},
           {"changed", false},
           {"message", fmt::format("semantic search is already enrolled for '{}/{}' with model '{}' ({} dim); no "
                                   "changes made",
                                   *store, *keyspace, *current->model_key, current->dim)},
           {"scope", scope_of(*store, *keyspace)},
           {"semantic", semantic_config_json(*current)}});
    }
  }
  // With a store named, the model must load before anything is enrolled, so a failure leaves the
  // configurations untouched. Database-wide requests skip this step and do not wait for the load
  // here.
  if (store && !co_await state.engine_for(model)) co_return failure(model_load_failed_message(model));

  // Before the worker has restored the stored vectors with the switch on, enrolments keep their pending
  // mark and the worker's start-up restore runs their backfills.
  const bool start_backfills = settings.enabled || state.vectors_loaded.load();
  const auto enrolled = enroll_missing(state, *entry, field, *handles.inmemory_structure,
                                       *handles.persistent_structure, store, keyspace);
  // A keyspace enrolled again after a disable must not keep keyword documents of records deleted while it
  // was out: its keyword index starts anew and the backfill fills it from the records.
  co_await runtime::run_blocking([&] {
    for (const auto& keyspace_enrolled : enrolled) {
      state.keyword_index->remove_keyspace(keyspace_enrolled.store, keyspace_enrolled.keyspace,
                                           keyspace_enrolled.persistent);
    }
  });
  // On failure the new enrolments stay in memory, but no backfill starts and the switch is not
  // touched.
  if (!co_await save_configs_logged(state, handles.configs_file, "semantic configs save")) {
    co_return failure(kPersistFailed);
  }
  if (!store) {
    // Only a request without a store flips the switch and sets the defaults that later
    // auto-enrolments take. start_backfills was fixed earlier, so this change does not affect it.
    settings.enabled = true;
    settings.default_model_key = std::string(entry->key);
    settings.default_field = field;
    state.vector_index.set_settings(settings);
    // A failure here returns with the switch already on in memory and the backfills not started.
    if (!co_await save_configs_logged(state, handles.configs_file, "semantic enable settings save")) {
      co_return failure(kPersistFailed);
    }
  }
  if (start_backfills) {
    const auto executor = co_await asio::this_coro::executor;
    for (const auto& keyspace_enrolled : enrolled) {
      // Rebuilt from the same entry and field that enroll_missing used. The backfill receives a
      // plain pointer to the state, which must therefore outlive it.
      SemanticConfig config = config_from_entry(*entry, field, keyspace_enrolled.persistent);
      backfill::start_backfill(executor, &state, handles.roots, std::move(config), keyspace_enrolled.store,
                               keyspace_enrolled.keyspace);
    }
  }

  if (!store) {
    // The count covers only this request's enrolments: with five keyspaces, three of them enrolled
    // before, it says 2.
    co_return success_text(fmt::format(
        "semantic search enabled DB-wide with default model '{}' ({} dim); {} keyspace(s) newly enrolled, backfills "
        "started",
        entry->key, entry->dim, enrolled.size()));
  }
  if (!keyspace) {
    // A store-wide enable leaves the switch as it is, so the switch is asked afresh and the client
    // is told when it is off.
    const char* note = state.vector_index.semantic_enabled()
                           ? ""
                           : " — NOTE: semantic search is globally disabled; run enable-semantic-search (no store) "
                             "to start embedding";
    co_return success_text(fmt::format(
        "semantic search enabled for store '{}' with model '{}' ({} dim); {} keyspace(s) newly enrolled, backfills "
        "started{}",
        *store, entry->key, entry->dim, enrolled.size(), note));
  }
  // This "semantic" object is smaller than the one semantic_config_json gives for an unchanged
  // keyspace: it lacks "embedding_space", "persistent" and "source".
  co_return success_json(
      {{"backfill_started", true},
       {"changed", true},
       {"message", fmt::format("semantic search enabled for '{}/{}' with model '{}' ({} dim); {} keyspace(s) newly "
                               "enrolled, backfill started",
                               *store, *keyspace, entry->key, entry->dim, enrolled.size())},
       {"scope", scope_of(*store, *keyspace)},
       {"semantic",
        {{"backfill_pending", true},
         {"dimensions", entry->dim},
         {"enrolled", true},
         {"field", optional_text_json(field)},
         {"model", std::string(entry->key)}}}});
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace kestrova::semantic::raw_ops
