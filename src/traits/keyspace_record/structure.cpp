/*
 * Builds keyspace records and the sharded maps that hold them, and resolves a store and keyspace
 * name to a shared record.
 */
#include "src/traits/keyspace_record/structure.hpp"

#include <bit>
#include <utility>

#include "kestrova_external_utils/functions/cpus.hpp"

namespace kestrova::traits::keyspace_record {

// A null pointer, not an empty map, marks a record without key counters, so users must test it
// first.
KeyspaceRecord::KeyspaceRecord(std::uint32_t current, std::uint64_t usage, VolumeUsage volumes, bool is_distributed,
                               bool with_key_counters)
    : current_volume(current),
      usage_counter(usage),
      volume_usage(std::move(volumes)),
      distributed(is_distributed),
      volume_key_counters(with_key_counters ? std::make_unique<runtime::AsyncRwLocked<VolumeKeyCounterMap>>()
                                            : nullptr) {}

std::size_t default_shard_count() {
  // With 6 CPUs, 24 is rounded up to 32; with 8, 32 stays.
  return std::bit_ceil(functions::available_cpus() * 4);
}

std::shared_ptr<KeyspaceMap> make_keyspace_map() { return std::make_shared<KeyspaceMap>(default_shard_count()); }

RecordLookup find_record(const StructureMap& map, const std::string& store, const std::string& keyspace) {
  RecordLookup lookup;
  auto keyspaces = map.get(store);
  if (!keyspaces) return lookup;
  // Set before the keyspace lookup, so that change_memory_usage can report a missing store and a
  // missing keyspace as different errors.
  lookup.store_found = true;
  if (auto record = (*keyspaces)->get(keyspace)) lookup.record = std::move(*record);
  return lookup;
}

}  // namespace kestrova::traits::keyspace_record
