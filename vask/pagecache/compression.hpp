// Compressed message bodies: an item's serialization compressed as one zstd frame and stored as an engine
// byte string (varint length, then the compressed bytes). Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vask/error.hpp"
#include "vask/ivec.hpp"

namespace vask::pagecache {

// The compressed form of a serialized item at the given zstd level (the item a message then carries).
IVec compress(std::span<const std::uint8_t> serialized, int level);

// Reads the length frame and decompresses the rest as one zstd stream. A payload without a length frame,
// or whose stream does not decompress completely, is Corruption without a position. The output grows with
// the bytes actually produced; nothing is allocated from a size stated in the input.
Result<std::vector<std::uint8_t>> maybe_decompress(std::span<const std::uint8_t> payload);

}  // namespace vask::pagecache
