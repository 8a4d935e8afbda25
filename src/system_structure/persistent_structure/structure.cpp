/*
 * Keeps three parallel tables of persistent stores (records, cache settings, schemas) in step with
 * each other and with one structure file. A mutation first runs an inner step that changes the
 * tables under their locks, and once that step has returned and dropped them, save_to_file()
 * writes the whole registry out again. A removal carries what it took in a value of its own, which
 * put_back() can re-enter after a failed save or when a caller asks for restore(). At start-up the
 * path is reversed: decode() turns the parsed file into a document and build() turns that into a
 * registry.
 */
#include "src/system_structure/persistent_structure/structure.hpp"

#include <utility>
#include <vector>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/system_structure/keyspace_registry/functions.hpp"
#include "src/system_structure/structure_file/file.hpp"
#include "src/traits/volume_naming/functions.hpp"

namespace kestrova::system_structure::persistent_structure {

namespace {

using traits::keyspace_record::default_shard_count;
using traits::keyspace_record::KeyspaceMap;
using traits::keyspace_record::KeyspaceRecord;
using traits::keyspace_record::make_keyspace_map;
using structure_file::kLogTarget;
using structure_file::SavedKeyspaceRecord;
using traits::volume_naming::VolumeNameGenerator;
using traits::volume_naming::VolumeUsage;

}  // namespace

SystemStructurePersisted::SystemStructurePersisted() : root_persistent_current(default_shard_count()) {}

// ---- Inner steps: the lock work of each mutation, before its save ----

asio::awaitable<bool> SystemStructurePersisted::add_store_only_inner(std::string store) {
  // Both write guards live until the coroutine ends, so they still cover the insert into the root
  // map, whose own answer becomes the result when the two checks before it pass.
  auto parameters = co_await cache_compression.write();
  if (parameters->contains(store)) co_return false;
  parameters->try_emplace(store);
  auto schemas = co_await enforced_schemas.table().write();
  if (schemas->contains(store)) co_return false;
  schema_table::ensure_store(*schemas, store);
  co_return root_persistent_current.insert(store, make_keyspace_map());
}

asio::awaitable<Result<std::uint32_t>> SystemStructurePersisted::add_store_and_keyspace_inner(
    std::string store, std::string keyspace, bool distributed, std::optional<std::uint64_t> cache_size,
    std::optional<bool> compression) {
  auto record = keyspace_registry::new_record(distributed, true);
  // Read before the record is moved into the map; after the move this pointer no longer refers to
  // it.
  const std::uint32_t volume = record->current_volume.load();
  // The map shards are taken and released before either write lock, keeping the lock order.
  const bool added = keyspace_registry::insert_keyspace(root_persistent_current, store, keyspace, std::move(record));
  if (!added) co_return std::unexpected(CustomError(ErrorKind::KeyspaceAlreadyExists));

  // Settings are written only as a pair: a size of 1024 with no compression value leaves no entry.
  // The guard ends with this block, so the settings lock is free again before the schema lock is
  // requested.
  if (cache_size && compression) {
    auto parameters = co_await cache_compression.write();
    (*parameters)[store].insert_or_assign(keyspace, CacheCompression{*cache_size, *compression});
  }
  {
    auto schemas = co_await enforced_schemas.table().write();
    schema_table::ensure_keyspace(*schemas, store, keyspace);
  }
  co_return volume;
}

asio::awaitable<std::optional<RemovedPersistentStore>> SystemStructurePersisted::remove_store_inner(
    std::string store) {
  auto parameters = co_await cache_compression.write();
  auto schemas = co_await enforced_schemas.table().write();
  // The removal below relies on this check: value() needs an erased entry, and mapped() on the
  // node handle of a failed extract() is undefined. Both write guards are held from the check to
  // the last extraction, so no other holder of these locks can come between.
  if (!registered(*parameters, *schemas, store, nullptr)) co_return std::nullopt;
  RemovedPersistentStore removed{store, root_persistent_current.erase(store).value(),
                                 std::move(parameters->extract(store).mapped()),
                                 std::move(schemas->extract(store).mapped())};
  co_return removed;
}

asio::awaitable<std::optional<RemovedPersistentKeyspace>> SystemStructurePersisted::remove_keyspace_inner(
    std::string store, std::string keyspace) {
  auto parameters = co_await cache_compression.write();
  auto schemas = co_await enforced_schemas.table().write();
  // Every map is checked before any is changed, so a keyspace is taken out whole or not at all.
  if (!registered(*parameters, *schemas, store, &keyspace)) co_return std::nullopt;
  // The result has two layers, the outer for finding the store and the inner for what erase() took
  // out, hence record->value() below. Only the keyspace leaves the three maps; its store stays
  // registered even when this was its last keyspace.
  auto record = root_persistent_current.with(
      store, [&](const std::shared_ptr<KeyspaceMap>& keyspaces) { return keyspaces->erase(keyspace); });
  RemovedPersistentKeyspace removed{store, keyspace, std::move(record->value()),
                                    parameters->at(store).extract(keyspace).mapped(),
                                    std::move(schemas->at(store).extract(keyspace).mapped())};
  co_return removed;
}

// Writes all three maps under both write locks, so holds_store(), which needs the read locks, sees
// the store either absent or whole. The store's entries are replaced outright, not merged: a
// keyspace registered under that name in the meantime goes with the map it was in.
asio::awaitable<void> SystemStructurePersisted::put_back(RemovedPersistentStore removed) {
  auto parameters = co_await cache_compression.write();
  auto schemas = co_await enforced_schemas.table().write();
  (*parameters)[removed.store] = std::move(removed.cache_compression);
  (*schemas)[removed.store] = std::move(removed.schemas);
  root_persistent_current.insert_or_assign(removed.store, std::move(removed.keyspaces));
}

// Touches this keyspace alone and leaves its neighbours in the store as they are. If the store
// itself has gone since the removal, operator[] and put_keyspace() create its entries anew in each
// map.
asio::awaitable<void> SystemStructurePersisted::put_back(RemovedPersistentKeyspace removed) {
  auto parameters = co_await cache_compression.write();
  auto schemas = co_await enforced_schemas.table().write();
  (*parameters)[removed.store].insert_or_assign(removed.keyspace, removed.cache_compression);
  (*schemas)[removed.store].insert_or_assign(removed.keyspace, std::move(removed.schemas));
  keyspace_registry::put_keyspace(root_persistent_current, removed.store, removed.keyspace, removed.record);
}

// ---- Registry mutations ----

asio::awaitable<Result<void>> SystemStructurePersisted::add_new_store(std::string store, std::string path) {
  // The inner step must have finished before the save starts: save_to_file() takes read locks on
  // the same tables and would wait forever on write locks held by its own caller.
  const bool added = co_await add_store_only_inner(store);
  if (!added) co_return std::unexpected(CustomError(ErrorKind::StoreAlreadyExists));
  co_return co_await save_to_file(path);
}

asio::awaitable<Result<std::uint32_t>> SystemStructurePersisted::add_new_store_and_keyspace(
    std::string store, std::string keyspace, bool distributed, std::optional<std::uint64_t> cache_size,
    std::optional<bool> compression, std::string path) {
  auto volume = co_await add_store_and_keyspace_inner(store, keyspace, distributed, cache_size, compression);
  // Passes the error on before any save, so a refused keyspace leaves the file untouched.
  if (!volume) co_return volume;
  if (auto saved = co_await save_to_file(path); !saved) co_return std::unexpected(saved.error());
  co_return volume;
}

asio::awaitable<Result<RemovedPersistentStore>> SystemStructurePersisted::remove_store(std::string store,
                                                                                    std::string path) {
  auto removed = co_await remove_store_inner(store);
  if (!removed) co_return std::unexpected(CustomError::store_not_found(store));
  // The save has to follow the removal, since it writes whatever the registry holds at that
  // moment. Until it ends, other tasks no longer find the store; if it fails, put_back() returns
  // the entries to memory and the caller receives the save's error instead of the removed store.
  auto saved = co_await save_to_file(path);
  if (saved) co_return std::move(*removed);
  co_await put_back(std::move(*removed));
  co_return std::unexpected(saved.error());
}

asio::awaitable<Result<RemovedPersistentKeyspace>> SystemStructurePersisted::remove_keyspace(std::string store,
                                                                                          std::string keyspace,
                                                                                          std::string path) {
  // Store and keyspace are passed as copies, which leaves keyspace intact for the error message.
  auto removed = co_await remove_keyspace_inner(store, keyspace);
  if (!removed) co_return std::unexpected(CustomError::keyspace_not_found(keyspace));
  auto saved = co_await save_to_file(path);
  if (saved) co_return std::move(*removed);
  co_await put_back(std::move(*removed));
  co_return std::unexpected(saved.error());
}

asio::awaitable<Result<void>> SystemStructurePersisted::restore(RemovedPersistentStore removed,
                                                                      std::string path) {
  // The registry is changed before the save and is not rolled back: when writing fails, the caller
  // gets the error while the entries remain restored in memory.
  co_await put_back(std::move(removed));
  co_return co_await save_to_file(path);
}

asio::awaitable<Result<void>> SystemStructurePersisted::restore(RemovedPersistentKeyspace removed,
                                                                         std::string path) {
  co_await put_back(std::move(removed));
  co_return co_await save_to_file(path);
}

// ---- Look-ups ----

bool SystemStructurePersisted::registered(const CacheCompressionMap& parameters, const schema_table::SchemaMap& schemas,
                                          const std::string& store, const std::string* keyspace) const {
  // Both iterators are tested before either is dereferenced. With a keyspace given, its entry must
  // exist in each inner map and its record in the root map; one that has schemas and a record but
  // no cache settings therefore counts as not registered.
  const auto store_parameters = parameters.find(store);
  const auto store_schemas = schemas.find(store);
  if (store_parameters == parameters.end() || store_schemas == schemas.end()) return false;
  if (keyspace == nullptr) return root_persistent_current.contains(store);
  return store_parameters->second.contains(*keyspace) && store_schemas->second.contains(*keyspace) &&
         traits::keyspace_record::find_record(root_persistent_current, store, *keyspace).record != nullptr;
}

asio::awaitable<bool> SystemStructurePersisted::holds_store(std::string store) {
  // Both read locks are held together, taken in the same order as the writers take them, so the
  // answer cannot mix the state before a removal with the state after it.
  auto parameters = co_await cache_compression.read();
  auto schemas = co_await enforced_schemas.table().read();
  co_return registered(*parameters, *schemas, store, nullptr);
}

asio::awaitable<bool> SystemStructurePersisted::holds_keyspace(std::string store, std::string keyspace) {
  auto parameters = co_await cache_compression.read();
  auto schemas = co_await enforced_schemas.table().read();
  co_return registered(*parameters, *schemas, store, &keyspace);
}

// ---- Structure file ----

asio::awaitable<Result<void>> SystemStructurePersisted::save_to_file(std::string path) {
  // Held from the listing to the end of the write. Otherwise save A could list, save B could list
  // a newer state and write it, and A would then overwrite the file with its older one. It is
  // taken before the table locks, so a caller must hold none of those on entry.
  auto in_order = co_await save_order_.write();
  structure_file::PersistentDocument document;

  // The listing is a copy holding shared pointers, so the loop can suspend on a record's lock with
  // no map shard held, and a record removed meanwhile stays alive until it is saved.
  const auto listing = keyspace_registry::list(root_persistent_current);
  // The bare operator[] creates an empty entry, which is what keeps a store without keyspaces in
  // the file.
  for (const auto& store : listing.stores) document.system_root_persistent_structure[store];
  for (const auto& ref : listing.records) {
    SavedKeyspaceRecord saved;
    {
      // The guard covers just the copying of the volume map and is released before the next record
      // is visited, so a save holds up one record at a time.
      auto volumes = co_await ref.record->volume_usage.read();
      saved.volumes = *volumes;
    }
    saved.current_volume = ref.record->current_volume.load();
    saved.usage_counter = ref.record->usage_counter.load();
    saved.distributed = ref.record->distributed;
    document.system_root_persistent_structure[ref.store][ref.keyspace] = std::move(saved);
  }

  // Held until the file is written, so a change of the settings or schemas waits for the save.
  auto parameters = co_await cache_compression.read();
  for (const auto& [store, keyspaces] : *parameters) {
    // Taken outside the inner loop so that a store with no settings still gets its empty entry;
    // registered() needs that entry after a reload.
    auto& saved_store = document.system_root_persistent_params[store];
    for (const auto& [keyspace, settings] : keyspaces) saved_store.emplace(keyspace, settings);
  }
  auto schemas = co_await enforced_schemas.table().read();
  document.system_root_persistent_schemas = schema_table::to_saved(*schemas);

  auto text = structure_file::write_persistent_document(document);
  // A document that cannot be serialised ends the save here, before the file is touched.
  if (!text) co_return std::unexpected(structure_file::serialisation_failure(text.error().to_string()));
  // The write runs on the blocking pool while this coroutine waits. The lambda refers to path and
  // text by reference, which holds because the frame owning them, and the guards in it, lasts
  // until the awaited call returns.
  co_return co_await runtime::run_blocking([&] { return structure_file::save_structure_text(path, *text); });
}

PersistentStructureRead SystemStructurePersisted::build(structure_file::PersistentDocument document) {
  auto registry = std::make_shared<SystemStructurePersisted>();
  keyspace_registry::insert_saved(registry->root_persistent_current, document.system_root_persistent_structure, true);
  // The registry is still local to this function, so nothing else can hold the lock and
  // try_write() yields a guard. That guard ends with the statement; the reference stays valid
  // because the map belongs to the registry.
  auto& parameters = *registry->cache_compression.try_write().value();
  for (const auto& [store, keyspaces] : document.system_root_persistent_params) {
    auto& store_parameters = parameters[store];
    for (const auto& [keyspace, settings] : keyspaces) store_parameters.emplace(keyspace, settings);
  }
  *registry->enforced_schemas.table().try_write().value() =
      schema_table::from_saved(document.system_root_persistent_schemas);
  // The structure and parameter sections are moved out last, after the loops above have copied
  // from them. The schema section is not handed on.
  return PersistentStructureRead{std::move(registry), std::move(document.system_root_persistent_structure),
                                 std::move(document.system_root_persistent_params)};
}

Result<PersistentStructureRead> SystemStructurePersisted::decode(const nlohmann::json& value) {
  // build() runs only on a document that was read successfully, so a misshapen section never
  // leaves a partly filled registry behind.
  return keyspace_registry::build_read(structure_file::read_persistent_document(value), &build);
}

asio::awaitable<Result<PersistentStructureRead>> SystemStructurePersisted::read_from_file(std::string path) {
  auto read = structure_file::read_from_file<PersistentStructureRead>(std::move(path), &SystemStructurePersisted::decode);
  // An asio awaitable can be moved but not copied and is awaited as an rvalue, hence the move.
  co_return co_await std::move(read);
}

asio::awaitable<std::expected<PersistentStructureRead, functions::FatalStartupError>>
SystemStructurePersisted::load_or_create(std::string path, std::function<std::optional<std::string>()> refuse_empty) {
  // The creation step is a lambda that captures path and refuse_empty by reference; both are
  // parameters in this frame, which stays alive while the call is awaited.
  co_return co_await structure_file::load_or_create<PersistentStructureRead>(
      path, &SystemStructurePersisted::decode,
      [&]() -> asio::awaitable<std::expected<PersistentStructureRead, functions::FatalStartupError>> {
        // An empty std::function tests false, so without a callback the registry is created
        // straight away. With one, a returned string becomes the fatal error and nullopt lets
        // creation go on.
        if (refuse_empty) {
          auto refused = co_await runtime::run_blocking(refuse_empty);
          if (refused) co_return std::unexpected(functions::FatalStartupError{std::move(*refused), true});
        }
        // The first callable makes the empty registry with two empty sections to match, and the
        // second writes it to path through the same save_to_file() that later mutations use.
        co_return co_await structure_file::create_and_save<PersistentStructureRead>(
            [] { return PersistentStructureRead{std::make_shared<SystemStructurePersisted>(), {}, {}}; },
            [&](SystemStructurePersisted& registry) { return registry.save_to_file(path); });
      });
}

}  // namespace kestrova::system_structure::persistent_structure
