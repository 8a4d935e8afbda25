/*
 * Keeps the tree of shared levels that leads from a store name to a keyspace, a volume and its key
 * map, and turns a missing level into the error callers report. Administration calls link and
 * unlink whole levels, while record operations walk down through locate_key_map and get the key
 * map as a shared pointer. New records go in through place_record instead, which works under the
 * volume level's lock so that it cannot cross with remove_volume_if_empty.
 */
#include "src/root_inmemory/structure.hpp"

#include "kestrova_external_utils/static_values_global/static_values_global.hpp"

namespace kestrova::root_inmemory {

RootInmemory::RootInmemory() = default;

Result<void> RootInmemory::add_new_store(const std::string& store) {
  if (!root.insert(store, std::make_shared<KeyspaceMap>())) {
    return std::unexpected(CustomError(ErrorKind::StoreAlreadyExists));
  }
  return {};
}

Result<void> RootInmemory::add_new_store_and_keyspace(const std::string& store, const std::string& keyspace,
                                                      const std::vector<std::uint32_t>& volumes,
                                                      bool with_volume_zero) {
  auto [keyspaces, store_created] = ensure_store_level(root, store);
  // Spares building the maps for a keyspace that is already there; it settles nothing between
  // concurrent callers, which the insert below does.
  if (keyspaces->contains(keyspace)) return std::unexpected(CustomError(ErrorKind::KeyspaceAlreadyExists));
  auto volume_map = std::make_shared<VolumeMap>(store_created ? kNewStoreVolumeShards
                                                              : static_values_global::MAP_SHARDS_AMOUNT());
  // The volumes are filled in before the map is linked, so no other thread sees the keyspace with
  // only some of them. A volume listed twice, or 0 listed along with `with_volume_zero`, still
  // gets one key map.
  for (const std::uint32_t volume : volumes) volume_map->try_emplace(volume, make_key_map());
  if (with_volume_zero) volume_map->try_emplace(0, make_key_map());
  if (!keyspaces->insert(keyspace, std::move(volume_map))) {
    return std::unexpected(CustomError(ErrorKind::KeyspaceAlreadyExists));
  }
  return {};
}

Result<void> RootInmemory::remove_store(const std::string& store) {
  // Only the link goes: an operation that already holds a level of this store finishes on it, but
  // what it writes there can no longer be reached from `root`.
  if (!root.erase(store)) return std::unexpected(CustomError::store_not_found(store));
  return {};
}

Result<void> RootInmemory::remove_keyspace(const std::string& store, const std::string& keyspace) {
  if (!remove_keyspace_level(root, store, keyspace)) {
    return std::unexpected(CustomError::keyspace_not_found(keyspace));
  }
  return {};
}

std::shared_ptr<KeyspaceMap> RootInmemory::find_store(const std::string& store) const {
  return find_level(root, store);
}

std::shared_ptr<VolumeMap> RootInmemory::find_keyspace(const std::string& store, const std::string& keyspace) const {
  return find_keyspace_level(root, store, keyspace);
}

Result<std::shared_ptr<KeyMap>> RootInmemory::find_key_map(const std::string& store, const std::string& keyspace,
                                                           Key key) const {
  auto keys = locate_key_map(store, keyspace, key);
  if (keys) return std::move(*keys);
  return std::unexpected(missing_level_error(keys.error(), store, keyspace, key));
}

CustomError RootInmemory::missing_level_error(MissingLevel level, const std::string& store,
                                              const std::string& keyspace, Key key) {
  switch (level) {
    case MissingLevel::Store:
      return CustomError::store_not_found(store);
    case MissingLevel::Keyspace:
      return CustomError::keyspace_not_found(keyspace);
    case MissingLevel::Volume:
      break;
  }
  // Names the volume, not the key: key 12884901895 is 3 * 2^32 + 7, so the error says volume 3.
  return CustomError::volume_not_found(std::to_string(key_volume(key)));
}

std::expected<std::shared_ptr<KeyMap>, RootInmemory::MissingLevel> RootInmemory::locate_key_map(
    const std::string& store, const std::string& keyspace, Key key) const {
  // Each level is copied out as a shared pointer before the next is read, so no lock spans the
  // walk and the key map returned may already be unlinked.
  auto keyspaces = find_store(store);
  if (!keyspaces) return std::unexpected(MissingLevel::Store);
  auto volumes = find_level(*keyspaces, keyspace);
  if (!volumes) return std::unexpected(MissingLevel::Keyspace);
  auto keys = volumes->get(key_volume(key));
  if (!keys) return std::unexpected(MissingLevel::Volume);
  return std::move(*keys);
}

std::shared_ptr<KeyMap> RootInmemory::make_key_map() {
  return std::make_shared<KeyMap>(static_values_global::MAP_SHARDS_AMOUNT());
}

Result<void> RootInmemory::add_volume(const std::string& store, const std::string& keyspace, std::uint32_t volume) {
  auto keyspaces = find_store(store);
  if (!keyspaces) return std::unexpected(CustomError::store_not_found(store));
  auto volumes = find_level(*keyspaces, keyspace);
  if (!volumes) return std::unexpected(CustomError::keyspace_not_found(keyspace));
  volumes->try_emplace(volume, make_key_map());
  return {};
}

bool RootInmemory::remove_volume_if_empty(const std::string& store, const std::string& keyspace,
                                          std::uint32_t volume) {
  auto volumes = find_keyspace(store, keyspace);
  if (!volumes) return false;
  auto taken = volumes->erase_if(volume, [](const std::shared_ptr<KeyMap>& keys) { return keys->size() == 0; });
  return taken.has_value();
}

RootInmemory::Placement RootInmemory::place_record(const VolumeMap& volumes, std::uint32_t volume, Key key,
                                                   Record record) {
  // Two results are nested here: the outer one is empty when the volume is missing, the inner one
  // is false when the key already has a record.
  auto placed =
      volumes.with(volume, [&](const std::shared_ptr<KeyMap>& keys) { return keys->insert(key, std::move(record)); });
  if (!placed) return Placement::NoVolume;
  return *placed ? Placement::Placed : Placement::KeyTaken;
}

}  // namespace kestrova::root_inmemory
