// IndexInmemory: the secondary indexes of the in-memory keyspaces, in three maps that each start with the
// store and keyspace levels:
//   index_kv          store -> keyspace -> IndexEntry -> member name -> ascending set of record keys: the
//                     records whose JSON value has that top-level member with that value;
//   index_timestamps  store -> keyspace -> timestamp name -> (async lock) instant -> ascending key set;
//   index_schema      store -> keyspace -> schema name -> (async lock) ascending key set.
// The key sets of index_kv have no lock of their own: they are changed under the shard lock of the
// member-name map that holds them. Memory only; rebuilt from the records after a restart. One shared
// instance; every member may be called from any thread or task.
// Lock order: store level, keyspace level, entry and member levels or the name level, then an
// asynchronous lock; no map level is taken while an asynchronous lock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "kestrova_external_utils/keys/key.hpp"
#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "kestrova_external_utils/runtime/sharded_map.hpp"
#include "src/root_inmemory/name_maps.hpp"
#include "src/value_types/index_entry.hpp"
#include "src/value_types/seeded_hash.hpp"

namespace kestrova::root_inmemory_index {

using value_types::IndexEntry;

// Record keys, ascending.
using KeySet = std::set<Key>;

// member name -> keys. One map exists per distinct indexed value, and few members share a value, so a
// single shard serves: more would cost memory for every distinct value held.
using MemberMap = runtime::ShardedMap<std::string, KeySet, value_types::SeededTextHash>;
inline constexpr std::size_t kMemberMapShards = 1;
using EntryMap = runtime::ShardedMap<IndexEntry, std::shared_ptr<MemberMap>, value_types::IndexEntryHash>;
using KvIndex = root_inmemory::StoreKeyspaceMap<EntryMap>;

// instant (Unix nanoseconds) -> keys stamped at that instant; a bucket goes with its last key.
using TimestampBuckets = std::map<std::int64_t, KeySet>;
using TimestampIndex = runtime::AsyncRwLocked<TimestampBuckets>;
using TimestampNameMap = root_inmemory::NameMap<TimestampIndex>;
using TimestampsIndex = root_inmemory::StoreKeyspaceMap<TimestampNameMap>;

// The keys filed under one schema name; an emptied set stays.
using SchemaKeys = runtime::AsyncRwLocked<KeySet>;
using SchemaNameMap = root_inmemory::NameMap<SchemaKeys>;
using SchemaIndex = root_inmemory::StoreKeyspaceMap<SchemaNameMap>;

class IndexInmemory {
 public:
  // Three empty maps.
  IndexInmemory();
  IndexInmemory(const IndexInmemory&) = delete;
  IndexInmemory& operator=(const IndexInmemory&) = delete;

  // In index_kv, index_timestamps and index_schema, in that order: creates the store's empty map when
  // missing; an existing one stays. Never waits.
  void add_new_store(const std::string& store);
  // The same for the store and then the keyspace; existing levels stay with everything under them.
  void add_new_store_and_keyspace(const std::string& store, const std::string& keyspace);
  // Takes the store out of the three maps, in the same order, where present.
  void remove_store(const std::string& store);
  // Takes the keyspace out of the store's map in each of the three maps, where present.
  void remove_keyspace(const std::string& store, const std::string& keyspace);

  KvIndex index_kv;
  TimestampsIndex index_timestamps;
  SchemaIndex index_schema;
};

}  // namespace kestrova::root_inmemory_index
