/*
 * Makes keyspace records and keeps them in a two-level map, where a store name leads to that
 * store's own map of keyspaces. Adding and replacing go through the outer map's upsert, so a
 * missing store is created in the same step that places the record. For a save, list() copies
 * names and record pointers out; insert_saved() goes the other way, from a decoded section to live
 * records.
 */
#include "src/system_structure/keyspace_registry/functions.hpp"

#include "src/traits/volume_naming/functions.hpp"

namespace kestrova::system_structure::keyspace_registry {

using traits::keyspace_record::KeyspaceMap;
using traits::keyspace_record::make_keyspace_map;

std::shared_ptr<KeyspaceRecord> new_record(bool distributed, bool persistent) {
  traits::volume_naming::VolumeUsage volumes{{0, 0}};
  // Volume 0 is already in the map handed to the generator, and the new volume then gets its own
  // zero entry, so current_volume is a key of volumes from the start.
  const std::uint32_t volume = traits::volume_naming::VolumeNameGenerator::get_new_volume_name(volumes);
  volumes[volume] = 0;
  return std::make_shared<KeyspaceRecord>(volume, 0, std::move(volumes), distributed, persistent);
}

bool insert_keyspace(StructureMap& map, const std::string& store, const std::string& keyspace,
                     std::shared_ptr<KeyspaceRecord> record) {
  bool added = false;
  // Both callbacks set added, so the result is that of the inner insert whether the store was new
  // or known.
  map.upsert(
      store,
      [&] {
        auto keyspaces = make_keyspace_map();
        added = keyspaces->insert(keyspace, record);
        return keyspaces;
      },
      [&](std::shared_ptr<KeyspaceMap>& keyspaces) { added = keyspaces->insert(keyspace, record); });
  return added;
}

void put_keyspace(StructureMap& map, const std::string& store, const std::string& keyspace,
                  std::shared_ptr<KeyspaceRecord> record) {
  map.upsert(
      store,
      [&] {
        auto keyspaces = make_keyspace_map();
        keyspaces->insert(keyspace, record);
        return keyspaces;
      },
      [&](std::shared_ptr<KeyspaceMap>& keyspaces) { keyspaces->insert_or_assign(keyspace, record); });
}

Listing list(StructureMap& map) {
  Listing listing;
  map.for_each([&](const std::string& store, std::shared_ptr<KeyspaceMap>& keyspaces) {
    listing.stores.push_back(store);
    for (auto& [keyspace, record] : keyspaces->snapshot()) listing.records.push_back({store, keyspace, record});
  });
  return listing;
}

void insert_saved(StructureMap& map, const structure_file::SavedStructureMap& saved, bool persistent) {
  for (const auto& [store, keyspaces] : saved) {
    // Filled completely before it goes into map, so a store is not seen half loaded.
    auto keyspace_map = make_keyspace_map();
    for (const auto& [keyspace, record] : keyspaces) {
      keyspace_map->insert(keyspace, std::make_shared<KeyspaceRecord>(record.current_volume, record.usage_counter,
                                                                      record.volumes, record.distributed, persistent));
    }
    map.insert(store, std::move(keyspace_map));
  }
}

}  // namespace kestrova::system_structure::keyspace_registry
