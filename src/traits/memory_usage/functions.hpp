// MemoryUsage: the volume and byte accounting of a keyspace on a structure map (store -> keyspace ->
// KeyspaceRecord): the current volume for new ordered keys, usage increases and decreases, rotation to a
// new volume when the current one is full, the volumes a decrease empties, and the process-wide
// memory-overflow-risk flag for in-memory keyspaces. Any task may call these at any time; usage changes
// of one keyspace run one at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "src/flags/structure.hpp"
#include "src/system_structure/keyspace_record/structure.hpp"

namespace kestrova::traits::memory_usage {

using system_structure::keyspace_record::StructureMap;
using volume_naming::VolumeUsage;

// What a usage change asks of volume accounting: a new current volume to open, and the volumes whose
// count a decrease took to 0 (never volume 0 or the current volume), in the order found.
struct UsageChange {
  std::optional<std::uint32_t> new_volume;
  std::vector<std::uint32_t> emptied_volumes;

  bool operator==(const UsageChange&) const = default;
};

struct UsageChangeRequest {
  // Exactly one of `increase` and `decrease` is normally given; with neither nothing happens.
  std::optional<std::uint64_t> increase{};
  // The increase is a record under a client-chosen key: it is counted on volume 0 and never rotates.
  bool custom_key = false;
  // The volume the producer stored the record in; none means the current volume.
  std::optional<std::uint32_t> target_volume{};
  // Bytes to take off per volume, applied in ascending volume order.
  std::optional<VolumeUsage> decrease{};
  // The byte count at which the current volume is full.
  std::uint64_t volume_size_limit = 0;
  // Persistent keyspaces never touch the memory-overflow-risk flag.
  bool persistent = false;
};

// The keyspace's current volume. "Internal system error" when the store or keyspace is not registered.
Result<std::uint32_t> get_current_volume(const StructureMap& map, const std::string& store,
                                         const std::string& keyspace);

// Applies one usage change. The memory-overflow-risk flag of `flags` is set when an in-memory keyspace's
// total reaches MAX_INMEMORY_DATA_SIZE after an increase and cleared when it ends below it after a
// decrease.
// Fails with "Store {} not found", "Keyspace {} not found", or the generic error "Volume not found" for
// a decrease naming a volume the keyspace does not hold (the pairs before it stay applied).
asio::awaitable<Result<UsageChange>> change_memory_usage(const StructureMap& map, std::string store,
                                                         std::string keyspace, UsageChangeRequest request,
                                                         flags::Flags& flags);

// Forgets a dropped volume's entry (nothing when it has none). "Internal system error" when the store or
// keyspace is not registered.
asio::awaitable<Result<void>> remove_volume_tracking(const StructureMap& map, std::string store, std::string keyspace,
                                                     std::uint32_t volume);

}  // namespace kestrova::traits::memory_usage
