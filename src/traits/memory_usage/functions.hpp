// MemoryUsage: the volume and byte accounting of a keyspace on a structure map (store -> keyspace ->
// KeyspaceRecord): the current volume for new ordered keys, usage increases and decreases, rotation to a
// new volume when the current one is full, the volumes a decrease empties, and the total usage of a whole
// map, against which the process-wide memory-overflow-risk flag is kept. Any task may call these at any
// time; usage changes of one keyspace run one at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "src/traits/keyspace_record/structure.hpp"

namespace kestrova::traits::memory_usage {

using traits::keyspace_record::StructureMap;
using volume_naming::VolumeUsage;

// What a usage change asks of volume accounting: a new current volume to open, and the volumes whose
// count a decrease took to 0 (never volume 0 or the current volume), in the order found.
struct UsageChange {
  std::optional<std::uint32_t> new_volume;
  std::vector<std::uint32_t> emptied_volumes;

  bool operator==(const UsageChange&) const = default;
};

// Makes the storage of a new volume (the key map of the in-memory root, the tree of the persistent one)
// before the volume becomes current, so that no writer is ever sent to a volume that has none.
using OpenVolume = std::function<asio::awaitable<Result<void>>(std::uint32_t volume)>;

struct UsageChangeRequest {
  // Exactly one of `increase` and `decrease` is normally given; with neither nothing happens.
  std::optional<std::uint64_t> increase{};
  // The increase is a record under a client-chosen key: it never fills the current volume up to a rotation.
  bool custom_key = false;
  // The volume the producer stored the record in; none means volume 0 for client keys, else the current
  // volume.
  std::optional<std::uint32_t> target_volume{};
  // Bytes to take off per volume, applied in ascending volume order.
  std::optional<VolumeUsage> decrease{};
  // The byte count at which the current volume is full.
  std::uint64_t volume_size_limit = 0;
  // Called with the new volume when the current one is full; none opens nothing.
  OpenVolume open_volume{};
};

// The keyspace's current volume. "Internal system error" when the store or keyspace is not registered.
Result<std::uint32_t> get_current_volume(const StructureMap& map, const std::string& store,
                                         const std::string& keyspace);

// Applies one usage change. A decrease of more than a volume holds is logged at ERROR and leaves 0. Fails
// with "Store {} not found", "Keyspace {} not found", the generic error "Volume not found" for a decrease
// naming a volume the keyspace does not hold (the pairs before it stay applied), or the error of
// `open_volume`: the increase then stays counted and the full volume stays current, so the next increase
// tries the rotation again. The new volume is opened before the usage map is locked for writing.
asio::awaitable<Result<UsageChange>> change_memory_usage(const StructureMap& map, std::string store,
                                                         std::string keyspace, UsageChangeRequest request);

// The bytes counted over every keyspace of the map (each usage counter and every volume entry), saturating
// at 2^64-1: the sum that the start-up memory check makes of the in-memory structure file.
asio::awaitable<std::uint64_t> total_usage(const StructureMap& map);

// Forgets a dropped volume's entry (nothing when it has none). "Internal system error" when the store or
// keyspace is not registered.
asio::awaitable<Result<void>> remove_volume_tracking(const StructureMap& map, std::string store, std::string keyspace,
                                                     std::uint32_t volume);

}  // namespace kestrova::traits::memory_usage
