/*
 * Holds the in-memory stores and keyspaces, their snapshot flags and their schemas, and saves the
 * three together as one structure file. A mutation changes the maps first, then reads the
 * configuration, updates the schema table under its own lock, and calls save_to_file. Removals
 * collect what they take into a value that put_back can return to the registry when the save fails
 * or a caller asks for a restore. In the other direction, decode and build turn a parsed file into
 * a new registry, together with the sections needed to rebuild the data roots. No schema guard may
 * be held across a save, because the save locks that table itself.
 */
#include "src/system_structure/inmemory_structure/structure.hpp"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/system_structure/keyspace_registry/functions.hpp"
#include "src/system_structure/structure_file/file.hpp"
#include "src/traits/volume_naming/functions.hpp"

namespace kestrova::system_structure::inmemory_structure {

namespace {

using traits::keyspace_record::default_shard_count;
using traits::keyspace_record::KeyspaceRecord;
using traits::keyspace_record::make_keyspace_map;
using structure_file::kLogTarget;
using structure_file::SavedKeyspaceRecord;
using traits::volume_naming::VolumeNameGenerator;
using traits::volume_naming::VolumeUsage;

std::shared_ptr<SnapshotSet> make_snapshot_set() { return std::make_shared<SnapshotSet>(default_shard_count()); }

// The configuration guard lives only for this call, so changes to the configuration do not wait
// for the file write that follows.
asio::awaitable<bool> snapshots_configured(SharedConfiguration& configuration) {
  auto guard = co_await configuration.read();
  co_return guard->snapshot_rate != 0;
}

}  // namespace

SystemStructureInmemory::SystemStructureInmemory()
    : root_inmemory_current(default_shard_count()), snapshot(default_shard_count()) {}

// ---- Registry mutations ----

asio::awaitable<Result<void>> SystemStructureInmemory::save_with_configured_flag(SharedConfiguration& configuration,
                                                                                 std::string path) {
  const bool keep_usage = co_await snapshots_configured(configuration);
  co_return co_await save_to_file(path, keep_usage);
}

asio::awaitable<Result<void>> SystemStructureInmemory::add_new_store(std::string store,
                                                                     SharedConfiguration& configuration,
                                                                     std::string path) {
  if (root_inmemory_current.contains(store)) co_return std::unexpected(CustomError(ErrorKind::StoreAlreadyExists));
  root_inmemory_current.insert(store, make_keyspace_map());
  const bool keep_usage = co_await snapshots_configured(configuration);
  {
    // The inner block ends the write guard before the save, which takes a read guard on the same
    // table and would otherwise wait for this coroutine itself.
    auto schemas = co_await enforced_schemas.table().write();
    schema_table::ensure_store(*schemas, store);
  }
  co_return co_await save_to_file(path, keep_usage);
}

asio::awaitable<Result<std::uint32_t>> SystemStructureInmemory::add_new_store_and_keyspace(
    std::string store, std::string keyspace, bool distributed, SharedConfiguration& configuration, std::string path) {
  auto record = keyspace_registry::new_record(distributed, false);
  // The volume is read now because the record pointer is moved into the map on the next line.
  const std::uint32_t volume = record->current_volume.load();
  // A keyspace that already exists does not end the call here; the flag is kept until the schema
  // entry is ensured and the file is saved.
  const bool added = keyspace_registry::insert_keyspace(root_inmemory_current, store, keyspace, std::move(record));

  const bool keep_usage = co_await snapshots_configured(configuration);
  {
    auto schemas = co_await enforced_schemas.table().write();
    schema_table::ensure_keyspace(*schemas, store, keyspace);
  }
  // A failed save is reported ahead of "already exists". The keyspace stays registered after such
  // a failure, so a second attempt writes the file again and then returns "Keyspace already
  // exists" instead of a volume.
  if (auto saved = co_await save_to_file(path, keep_usage); !saved) co_return std::unexpected(saved.error());
  if (!added) co_return std::unexpected(CustomError(ErrorKind::KeyspaceAlreadyExists));
  co_return volume;
}

asio::awaitable<Result<RemovedInmemoryStore>> SystemStructureInmemory::remove_store(std::string store,
                                                                                   SharedConfiguration& configuration,
                                                                                   std::string path) {
  // erase both tests for the store and takes it out, so when two removals of one store meet, only
  // one gets the keyspaces and the other reports the store as not found.
  auto keyspaces = root_inmemory_current.erase(store);
  if (!keyspaces) co_return std::unexpected(CustomError::store_not_found(store));
  // A store without a snapshot set gives a null pointer here, which put_back reads as nothing to
  // return.
  RemovedInmemoryStore removed{store, std::move(*keyspaces), snapshot.erase(store).value_or(nullptr), std::nullopt};
  const bool keep_usage = co_await snapshots_configured(configuration);
  {
    auto schemas = co_await enforced_schemas.table().write();
    // extract lifts the entry out without copying the schemas. When the store has none, the
    // optional stays empty and put_back leaves the table alone.
    if (auto node = schemas->extract(store)) removed.schemas = std::move(node.mapped());
  }
  auto saved = co_await save_to_file(path, keep_usage);
  if (saved) co_return removed;
  co_await put_back(std::move(removed));
  co_return std::unexpected(saved.error());
}

asio::awaitable<Result<RemovedInmemoryKeyspace>> SystemStructureInmemory::remove_keyspace(
    std::string store, std::string keyspace, SharedConfiguration& configuration, std::string path) {
  // The result is nested: an empty outer optional means the store is missing, an empty inner one
  // means the store exists but the keyspace does not. The two checks below must keep this order,
  // since the second looks inside the first.
  auto record = root_inmemory_current.with(store, [&](const std::shared_ptr<traits::keyspace_record::KeyspaceMap>& keyspaces) {
    return keyspaces->erase(keyspace);
  });
  if (!record) co_return std::unexpected(CustomError::store_not_found(store));
  if (!*record) co_return std::unexpected(CustomError::keyspace_not_found(keyspace));
  // The snapshot flag is taken only after the record was found, so a request for an unknown
  // keyspace leaves the snapshot set untouched.
  RemovedInmemoryKeyspace removed{store, keyspace, std::move(**record), take_snapshot_keyspace(store, keyspace),
                                  std::nullopt};
  const bool keep_usage = co_await snapshots_configured(configuration);
  {
    auto schemas = co_await enforced_schemas.table().write();
    auto& store_schemas = (*schemas)[store];
    if (auto node = store_schemas.extract(keyspace)) removed.schemas = std::move(node.mapped());
  }
  auto saved = co_await save_to_file(path, keep_usage);
  if (saved) co_return removed;
  co_await put_back(std::move(removed));
  co_return std::unexpected(saved.error());
}

// Restores memory only and does not save. A removal whose save failed calls it and returns that
// error, while restore calls it and then writes the file.
asio::awaitable<void> SystemStructureInmemory::put_back(RemovedInmemoryStore removed) {
  root_inmemory_current.insert_or_assign(removed.store, std::move(removed.keyspaces));
  if (removed.snapshot) snapshot.insert_or_assign(removed.store, std::move(removed.snapshot));
  if (removed.schemas) {
    auto schemas = co_await enforced_schemas.table().write();
    (*schemas)[removed.store] = std::move(*removed.schemas);
  }
}

asio::awaitable<void> SystemStructureInmemory::put_back(RemovedInmemoryKeyspace removed) {
  keyspace_registry::put_keyspace(root_inmemory_current, removed.store, removed.keyspace, removed.record);
  // The flag goes back exactly as it was taken. Using add_snapshot_keyspace here would mark a
  // clean keyspace as changed.
  if (removed.snapshot_changed) put_snapshot_keyspace(removed.store, removed.keyspace, *removed.snapshot_changed);
  if (removed.schemas) {
    auto schemas = co_await enforced_schemas.table().write();
    (*schemas)[removed.store].insert_or_assign(removed.keyspace, std::move(*removed.schemas));
  }
}

asio::awaitable<Result<void>> SystemStructureInmemory::restore(RemovedInmemoryStore removed,
                                                                     SharedConfiguration& configuration,
                                                                     std::string path) {
  co_await put_back(std::move(removed));
  co_return co_await save_with_configured_flag(configuration, std::move(path));
}

asio::awaitable<Result<void>> SystemStructureInmemory::restore(RemovedInmemoryKeyspace removed,
                                                                        SharedConfiguration& configuration,
                                                                        std::string path) {
  co_await put_back(std::move(removed));
  co_return co_await save_with_configured_flag(configuration, std::move(path));
}

// ---- Snapshot set ----
// Every operation works on a store's set while holding the store's entry of `snapshot`, so dropping an
// emptied set (remove_snapshot_keyspace) never loses an element added meanwhile.

bool SystemStructureInmemory::is_snapshot_keyspace(const std::string& store, const std::string& keyspace) const {
  // A store without a snapshot set yields no value, which counts as not snapshotted.
  return snapshot.with(store, [&](const std::shared_ptr<SnapshotSet>& set) { return set->contains(keyspace); })
      .value_or(false);
}

void SystemStructureInmemory::mark_snapshot_changed(const std::string& store, const std::string& keyspace) {
  snapshot.with(store, [&](const std::shared_ptr<SnapshotSet>& set) {
    set->with_mut(keyspace, [](bool& changed) { changed = true; });
  });
}

bool SystemStructureInmemory::mark_snapshot_complete(const std::string& store, const std::string& keyspace) {
  auto was_changed = snapshot.with(store, [&](const std::shared_ptr<SnapshotSet>& set) {
    // Reading and clearing the flag is one step. A change marked before it is reported by this
    // call; one marked after it stays set for the next pass. On a flag of true the first call
    // returns true and leaves false, and a second call returns false.
    return set->with_mut(keyspace, [](bool& changed) { return std::exchange(changed, false); }).value_or(false);
  });
  return was_changed.value_or(false);
}

bool SystemStructureInmemory::remove_snapshot_keyspace(const std::string& store, const std::string& keyspace) {
  return take_snapshot_keyspace(store, keyspace).has_value();
}

std::optional<bool> SystemStructureInmemory::take_snapshot_keyspace(const std::string& store,
                                                                    const std::string& keyspace) {
  // No value means the store has no set at all. Otherwise the pair holds the keyspace's former
  // flag, empty when it was not in the set, and whether the set is now empty.
  auto outcome = snapshot.with(store, [&](const std::shared_ptr<SnapshotSet>& set) {
    auto changed = set->erase(keyspace);
    return std::pair{changed, set->size() == 0};
  });
  if (!outcome) return std::nullopt;
  // A plain erase by store name could not look at the set again, and would drop a keyspace put in
  // between the two steps.
  if (outcome->second) {
    // Emptiness is tested again under the store's shard hold: an element added since stays.
    snapshot.retain([&](const std::string& name, const std::shared_ptr<SnapshotSet>& set) {
      // Other stores pass on their name alone, so an empty set of theirs is not touched here.
      return name != store || set->size() != 0;
    });
  }
  return outcome->first;
}

bool SystemStructureInmemory::add_snapshot_keyspace(const std::string& store, const std::string& keyspace) {
  return put_snapshot_keyspace(store, keyspace, true);
}

bool SystemStructureInmemory::put_snapshot_keyspace(const std::string& store, const std::string& keyspace,
                                                    bool changed) {
  // Exactly one of the two callbacks runs and sets this. In an existing set, insert_or_assign
  // returns the former value, so no value means the keyspace is new. Putting a keyspace with false
  // over a stored true changes the flag to false and returns false.
  bool added = false;
  snapshot.upsert(
      store,
      [&] {
        auto set = make_snapshot_set();
        added = set->insert(keyspace, changed);
        return set;
      },
      [&](std::shared_ptr<SnapshotSet>& set) { added = !set->insert_or_assign(keyspace, changed).has_value(); });
  return added;
}

// ---- Structure file ----

asio::awaitable<Result<void>> SystemStructureInmemory::save_to_file(std::string path, bool keep_usage) {
  // Held until the function returns, file write included. Without it, a save that copied the
  // registry earlier could finish later and replace a newer file with older content.
  auto in_order = co_await save_order_.write();
  structure_file::InmemoryDocument document;

  // The snapshot section is copied first, and the records below consult this copy rather than the
  // live set. A keyspace that joins or leaves the set during the save is therefore written the
  // same way in both sections.
  snapshot.for_each([&](const std::string& store, std::shared_ptr<SnapshotSet>& set) {
    auto& elements = document.snapshot[store];
    for (auto& [keyspace, changed] : set->snapshot()) elements.push_back({std::move(keyspace), changed});
    // The map's iteration order carries no meaning; sorting gives the same elements the same order
    // in the file.
    std::ranges::sort(elements, {}, [](const auto& e) { return std::tie(e.keyspace, e.changed); });
  });

  const auto listing = keyspace_registry::list(root_inmemory_current);
  // Indexing creates the entry, so a store without keyspaces is written too; the records alone
  // would lose it.
  for (const auto& store : listing.stores) document.root_inmemory[store];
  for (const auto& ref : listing.records) {
    const auto elements = document.snapshot.find(ref.store);
    const bool snapshotted =
        elements != document.snapshot.end() &&
        std::ranges::any_of(elements->second, [&](const auto& e) { return e.keyspace == ref.keyspace; });
    SavedKeyspaceRecord saved;
    if (snapshotted) {
      // The guard covers the copying of the volumes. With keep_usage clear, volumes {0: 0, 7:
      // 4096} are saved as {0: 0, 7: 0}: the numbers survive and only the byte counts are dropped.
      auto volumes = co_await ref.record->volume_usage.read();
      saved.current_volume = ref.record->current_volume.load();
      for (const auto& [volume, bytes] : *volumes) saved.volumes.emplace(volume, keep_usage ? bytes : 0);
    } else {
      // Volumes of a keyspace that is not snapshotted hold nothing after a restart.
      saved.volumes.emplace(0, 0);
    }
    // A keyspace outside the snapshot set may be saved with a counter above 0 although its volumes
    // are {0: 0}; build sets the counter to 0 when it assigns the fresh volume.
    saved.usage_counter = keep_usage ? ref.record->usage_counter.load() : 0;
    saved.distributed = ref.record->distributed;
    document.root_inmemory[ref.store][ref.keyspace] = std::move(saved);
  }

  {
    // The schemas are converted to their saved form inside this block, so the table is unlocked
    // again before any text is made or written.
    auto schemas = co_await enforced_schemas.table().read();
    document.root_inmemory_schemas = schema_table::to_saved(*schemas);
  }

  auto text = structure_file::write_inmemory_document(document);
  if (!text) co_return std::unexpected(structure_file::serialisation_failure(text.error().to_string()));
  // The write runs as blocking work while this coroutine waits, which keeps path and text alive
  // for the references and the save order still held.
  co_return co_await runtime::run_blocking([&] { return structure_file::save_structure_text(path, *text); });
}

// The volumes are adjusted in the document before the registry is filled from it. The registry and
// the returned structure therefore name the same fresh volumes, and the data root built from that
// structure has the key map that writes will look for.
InmemoryStructureRead SystemStructureInmemory::build(structure_file::InmemoryDocument document) {
  auto registry = std::make_shared<SystemStructureInmemory>();
  for (auto& [store, keyspaces] : document.root_inmemory) {
    for (auto& [keyspace, saved] : keyspaces) {
      // Volume 0 alone does not count as a data volume. A keyspace saved as {0: 0} that is given,
      // say, volume 57 comes back with volumes {0: 0, 57: 0}, current volume 57 and a usage
      // counter of 0.
      const bool has_data_volume = std::ranges::any_of(saved.volumes, [](const auto& e) { return e.first != 0; });
      if (!has_data_volume) {
        const std::uint32_t volume = VolumeNameGenerator::get_new_volume_name(saved.volumes);
        saved.volumes[volume] = 0;
        saved.current_volume = volume;
        saved.usage_counter = 0;
      }
    }
  }
  keyspace_registry::insert_saved(registry->root_inmemory_current, document.root_inmemory, false);
  for (const auto& [store, elements] : document.snapshot) {
    auto set = make_snapshot_set();
    // A keyspace listed both changed and clean counts as changed, so its next snapshot is not skipped.
    for (const auto& element : elements) {
      // The first element of a name stores its flag and later ones are combined with it by "or":
      // false followed by true gives true, and so does true followed by false.
      set->upsert(
          element.keyspace, [&] { return element.changed; }, [&](bool& changed) { changed |= element.changed; });
    }
    registry->snapshot.insert(store, std::move(set));
  }
  *registry->enforced_schemas.table().try_write().value() = schema_table::from_saved(document.root_inmemory_schemas);
  // The sections are moved out last, after the registry has been filled from them.
  return InmemoryStructureRead{std::move(registry), std::move(document.root_inmemory), std::move(document.snapshot)};
}

Result<InmemoryStructureRead> SystemStructureInmemory::decode(const nlohmann::json& value) {
  return keyspace_registry::build_read(structure_file::read_inmemory_document(value), &build);
}

asio::awaitable<Result<InmemoryStructureRead>> SystemStructureInmemory::read_from_file(std::string path) {
  auto read = structure_file::read_from_file<InmemoryStructureRead>(std::move(path), &SystemStructureInmemory::decode);
  co_return co_await std::move(read);
}

asio::awaitable<std::expected<InmemoryStructureRead, functions::FatalStartupError>>
SystemStructureInmemory::load_or_create(std::string path) {
  // The path is passed on without a move because the inner callback reads it again when a new file
  // has to be saved.
  co_return co_await structure_file::load_or_create<InmemoryStructureRead>(
      path, &SystemStructureInmemory::decode, [&] {
        // A new registry comes with an empty structure and snapshot section, and is saved with
        // keep_usage clear since it has no usage to keep.
        return structure_file::create_and_save<InmemoryStructureRead>(
            [] { return InmemoryStructureRead{std::make_shared<SystemStructureInmemory>(), {}, {}}; },
            [&](SystemStructureInmemory& registry) { return registry.save_to_file(path, false); });
      });
}

asio::awaitable<InmemoryStructureRead> SystemStructureInmemory::initialize_system_structure(std::string path) {
  auto loaded = co_await load_or_create(path);
  // exit_with does not return, so the result holds a value when it is dereferenced below.
  if (!loaded) functions::exit_with(kLogTarget, loaded.error());
  co_return std::move(*loaded);
}

}  // namespace kestrova::system_structure::inmemory_structure
