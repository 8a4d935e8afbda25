// KeyspaceRecord: the registry entry of one keyspace (its current volume, the bytes counted per volume,
// the distributed flag and, for persistent keyspaces, the per-volume key counters), and the nested
// sharded map store -> keyspace -> record that both structure registries keep.
// Records are shared by pointer and safe to use from any thread or coroutine: counters are atomic, maps
// sit behind asynchronous read/write locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "kestrova_external_utils/runtime/sharded_map.hpp"
#include "src/traits/volume_naming/functions.hpp"

namespace kestrova::traits::keyspace_record {

using traits::volume_naming::VolumeUsage;

// The key count and key sequence of one volume's global-key index (persistent keyspaces).
struct VolumeKeyCounters {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> sequence{0};
};
using VolumeKeyCounterMap = std::map<std::uint32_t, VolumeKeyCounters>;

struct KeyspaceRecord {
  // `with_key_counters` gives the record an empty per-volume key counter map (persistent keyspaces).
  KeyspaceRecord(std::uint32_t current, std::uint64_t usage, VolumeUsage volumes, bool is_distributed,
                 bool with_key_counters);
  KeyspaceRecord(const KeyspaceRecord&) = delete;
  KeyspaceRecord& operator=(const KeyspaceRecord&) = delete;

  // The volume new ordered keys go to. Changed only by a volume rotation, under `accounting` and the
  // write lock of `volume_usage`; readers may see the old value while a rotation is under way.
  std::atomic<std::uint32_t> current_volume;
  // Bytes counted in the current volume; its entry in `volume_usage` keeps the value it had when the
  // volume became current.
  std::atomic<std::uint64_t> usage_counter;
  // Bytes per volume: volume 0, every earlier current volume and the current one. Entries change only
  // under the write lock.
  runtime::AsyncRwLocked<VolumeUsage> volume_usage;
  // Stored and saved, never interpreted here.
  const bool distributed;
  // Persistent keyspaces only (null for in-memory ones); never saved.
  std::unique_ptr<runtime::AsyncRwLocked<VolumeKeyCounterMap>> volume_key_counters;
  // Held exclusively for the whole of a usage change, so that the changes of one keyspace (and the
  // rotations they cause) happen one at a time.
  runtime::AsyncRwLock accounting;
};

using KeyspaceMap = runtime::ShardedMap<std::string, std::shared_ptr<KeyspaceRecord>>;
// store name -> keyspace name -> record; names compare byte for byte.
using StructureMap = runtime::ShardedMap<std::string, std::shared_ptr<KeyspaceMap>>;

// Four shards per available CPU, rounded up to a power of two; 4 when the CPU count is unknown.
std::size_t default_shard_count();

std::shared_ptr<KeyspaceMap> make_keyspace_map();

// The record of (store, keyspace), looked up under one shard hold of each map in turn.
struct RecordLookup {
  bool store_found = false;
  std::shared_ptr<KeyspaceRecord> record;  // null when the store or the keyspace is missing
};
RecordLookup find_record(const StructureMap& map, const std::string& store, const std::string& keyspace);

}  // namespace kestrova::traits::keyspace_record
