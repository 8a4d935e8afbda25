/*
 * Hashes text with one random seed that the whole process shares.
 */
#include "src/value_types/seeded_hash.hpp"

#include <random>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace kestrova::value_types {

std::uint64_t process_hash_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    // The first draw fills the high 32 bits, the second the low 32.
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

std::size_t SeededTextHash::operator()(std::string_view text) const noexcept {
  return XXH3_64bits_withSeed(text.data(), text.size(), process_hash_seed());
}

}  // namespace kestrova::value_types
