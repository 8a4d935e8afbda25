// PersistentMaps: what the persistent root holds open, store -> keyspace -> ...:
//   root_dbs     the keyspace's data database
//   root_trees   volume -> that volume's tree in the data database
//   index_dbs    the keyspace's index database
//   index_trees  tree name -> that tree of the index database
// Every level is a sharded map whose levels are held by shared pointer, so a caller keeps what it looked
// up alive without holding a shard lock, and taking a keyspace out only unlinks it. A database stays open
// while any handle of it or of one of its trees is held anywhere; the engine closes it when the last one
// goes. Every member may be called from any thread; none waits.
//
// A write to a volume's tree is made while holding the volume's entry shared (volume_trees(...)->with):
// dropping an emptied volume tests its emptiness and unlinks it under the entry's exclusive hold, so no
// write can land in a tree that is about to be dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "kestrova_external_utils/runtime/sharded_map.hpp"
#include "src/root_inmemory/name_maps.hpp"
#include "src/value_types/seeded_hash.hpp"
#include "vask/db.hpp"
#include "vask/tree.hpp"

namespace kestrova::root_persistent {

using Database = std::shared_ptr<const vask::Db>;
using DatabaseMap = root_inmemory::StoreKeyspaceMap<const vask::Db>;
using VolumeTrees = runtime::ShardedMap<std::uint32_t, vask::Tree, std::hash<std::uint32_t>, std::shared_mutex>;
using VolumeTreeMap = root_inmemory::StoreKeyspaceMap<VolumeTrees>;
using IndexTrees = runtime::ShardedMap<std::string, vask::Tree, value_types::SeededTextHash, std::shared_mutex>;
using IndexTreeMap = root_inmemory::StoreKeyspaceMap<IndexTrees>;

// Shards of the per-keyspace tree maps: a keyspace has a few volumes and a few index trees.
inline constexpr std::size_t kKeyspaceTreeShards = 8;

struct PersistentMaps {
  DatabaseMap root_dbs;
  VolumeTreeMap root_trees;
  DatabaseMap index_dbs;
  IndexTreeMap index_trees;

  // ---- Look-ups: none when the store, the keyspace or the entry is missing. ----

  Database data_database(const std::string& store, const std::string& keyspace) const;
  Database index_database(const std::string& store, const std::string& keyspace) const;
  std::shared_ptr<VolumeTrees> volume_trees(const std::string& store, const std::string& keyspace) const;
  std::shared_ptr<IndexTrees> index_tree_map(const std::string& store, const std::string& keyspace) const;
  std::optional<vask::Tree> volume_tree(const std::string& store, const std::string& keyspace,
                                        std::uint32_t volume) const;
  std::optional<vask::Tree> index_tree(const std::string& store, const std::string& keyspace,
                                       const std::string& name) const;

  // ---- Registration. ----

  // Registers the tree of a volume (creating the store and keyspace levels when missing), replacing the
  // tree registered there before.
  void insert_kv_trees(const std::string& store, const std::string& keyspace, std::uint32_t volume, vask::Tree tree);
  // The same for an index tree under its name.
  void insert_index_trees(const std::string& store, const std::string& keyspace, std::string name, vask::Tree tree);
  // Registers the tree only while the keyspace is open (its level exists): a writer that opened a tree
  // just before the keyspace was taken out must not bring the keyspace back. True when registered.
  bool register_volume_tree_if_open(const std::string& store, const std::string& keyspace, std::uint32_t volume,
                                    vask::Tree tree);
  bool register_index_tree_if_open(const std::string& store, const std::string& keyspace, std::string name,
                                   vask::Tree tree);
};

// Opens (creating when missing) the database in `directory` with the engine's default settings but the
// cache capacity, compression and the low-space cleaning mode. Blocking.
vask::Result<vask::Db> open_new_vask_db(const std::filesystem::path& directory, std::uint64_t cache_bytes,
                                        bool compression);

}  // namespace kestrova::root_persistent
