// VolumeNameGenerator: names new volumes of a keyspace. A name is the low 28 bits of the current Unix second
// followed by 4 random bits, so names sort roughly by creation time and wrap about every 8.5 years.
// Every function may be called from any thread; randomness comes from a per-thread generator.
#pragma once

#include <cstdint>
#include <map>

namespace kestrova::traits::volume_naming {

// Volume numbers of one keyspace with their byte counts, as the registries keep them.
using VolumeUsage = std::map<std::uint32_t, std::uint64_t>;

struct VolumeNameGenerator {
  // A name from the clock and the random bits alone; it may equal a volume the keyspace already has.
  static std::uint32_t get_new_volume_name();

  // A name that is neither 0 (reserved for records under client-chosen keys) nor a volume of `existing`.
  // Reusing a number would merge a new volume's accounting into an old volume's, so a taken draw moves
  // to the next free number.
  static std::uint32_t get_new_volume_name(const VolumeUsage& existing);
};

// (seconds × 16 + random mod 16) mod 2^32: the time part of a name and its 4 random bits.
std::uint32_t compose_volume_name(std::uint64_t unix_seconds, std::uint32_t random);

// The first number from `candidate` upwards (wrapping, skipping 0) that `existing` does not hold.
std::uint32_t first_free_volume_name(std::uint32_t candidate, const VolumeUsage& existing);

}  // namespace kestrova::traits::volume_naming
