/*
 * Finds and registers open databases and trees by store and keyspace, leaving the two outer levels
 * to the in-memory root's helpers. A tree look-up first fetches the keyspace's tree map and then
 * the entry in it. The insert methods create missing levels, while the register methods add only
 * to a level that exists. Opening a database is separate from registering it.
 */
#include "src/root_persistent/maps.hpp"

#include <utility>

#include "vask/config.hpp"

namespace kestrova::root_persistent {
namespace {

using root_inmemory::ensure_keyspace_level;
using root_inmemory::find_keyspace_level;
using root_inmemory::find_level;

template <typename Trees>
std::shared_ptr<Trees> make_trees() {
  // Serves as the factory for a missing keyspace level, giving volume and index tree maps the same
  // shard count.
  return std::make_shared<Trees>(kKeyspaceTreeShards);
}

}  // namespace

Database PersistentMaps::data_database(const std::string& store, const std::string& keyspace) const {
  return find_keyspace_level(root_dbs, store, keyspace);
}

Database PersistentMaps::index_database(const std::string& store, const std::string& keyspace) const {
  return find_keyspace_level(index_dbs, store, keyspace);
}

std::shared_ptr<VolumeTrees> PersistentMaps::volume_trees(const std::string& store, const std::string& keyspace) const {
  return find_keyspace_level(root_trees, store, keyspace);
}

std::shared_ptr<IndexTrees> PersistentMaps::index_tree_map(const std::string& store,
                                                           const std::string& keyspace) const {
  return find_keyspace_level(index_trees, store, keyspace);
}

std::optional<vask::Tree> PersistentMaps::volume_tree(const std::string& store, const std::string& keyspace,
                                                      std::uint32_t volume) const {
  // The local shared pointer keeps this map alive through the get, even if another thread unlinks
  // the keyspace meanwhile.
  auto trees = volume_trees(store, keyspace);
  if (!trees) return std::nullopt;
  return trees->get(volume);
}

std::optional<vask::Tree> PersistentMaps::index_tree(const std::string& store, const std::string& keyspace,
                                                     const std::string& name) const {
  auto trees = index_tree_map(store, keyspace);
  // None can mean a keyspace that is not open or a name that is not registered; a caller that must
  // tell them apart can ask index_tree_map first.
  if (!trees) return std::nullopt;
  return trees->get(name);
}

void PersistentMaps::insert_kv_trees(const std::string& store, const std::string& keyspace, std::uint32_t volume,
                                     vask::Tree tree) {
  ensure_keyspace_level(root_trees, store, keyspace, make_trees<VolumeTrees>)->insert_or_assign(volume, std::move(tree));
}

void PersistentMaps::insert_index_trees(const std::string& store, const std::string& keyspace, std::string name,
                                        vask::Tree tree) {
  ensure_keyspace_level(index_trees, store, keyspace, make_trees<IndexTrees>)
      ->insert_or_assign(std::move(name), std::move(tree));
}

bool PersistentMaps::register_volume_tree_if_open(const std::string& store, const std::string& keyspace,
                                                  std::uint32_t volume, vask::Tree tree) {
  // If the keyspace is unlinked after this look-up, the insert lands in the detached map and does
  // not bring the keyspace back. True thus means that the tree entered the map found here, not
  // that the keyspace is still open.
  auto trees = volume_trees(store, keyspace);
  if (!trees) return false;
  trees->insert_or_assign(volume, std::move(tree));
  return true;
}

bool PersistentMaps::register_index_tree_if_open(const std::string& store, const std::string& keyspace,
                                                 std::string name, vask::Tree tree) {
  auto trees = index_tree_map(store, keyspace);
  // The tree was taken by value, so refusing it here also releases this handle, which would
  // otherwise help keep the database open.
  if (!trees) return false;
  trees->insert_or_assign(std::move(name), std::move(tree));
  return true;
}

// The handle is entered in no map here, so the caller must keep or register it for the database to
// stay open.
vask::Result<vask::Db> open_new_vask_db(const std::filesystem::path& directory, std::uint64_t cache_bytes,
                                        bool compression) {
  return vask::Config()
      .path(directory)
      .cache_capacity(cache_bytes)
      .use_compression(compression)
      .mode(vask::Mode::LowSpace)
      .open();
}

}  // namespace kestrova::root_persistent
