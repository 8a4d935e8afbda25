// Node-relative key encoding. Every key of a tree node shares the node's first `prefix_len` bytes of its
// low bound; a node stores keys without them. These helpers rebuild full keys, measure shared prefixes
// and move a stored key from one shared prefix length to another. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vask/ivec.hpp"

namespace vask::prefix {

// The longest prefix stored in a node's one-byte length field.
inline constexpr std::size_t kMaxPrefixLen = 255;

using Bytes = std::span<const std::uint8_t>;

// The prefix followed by the stored key, as a new byte string.
IVec decode(Bytes prefix, Bytes stored);

// The number of leading bytes `a` and `b` share, at most 255.
std::uint8_t common_len(Bytes a, Bytes b);

// The shared prefix length of a node with these bounds: their common prefix, or 0 when either is empty
// (an empty bound is no bound).
std::uint8_t len_for_bounds(Bytes lo, Bytes hi);

// Re-encodes a stored key written under the shared prefix `old_prefix` (the full bytes) for a shared
// prefix of the first `new_len` bytes of the same full key: a window onto the stored key when the prefix
// grows, a new string when it shrinks.
IVec reencode(Bytes old_prefix, const IVec& stored, std::size_t new_len);

}  // namespace vask::prefix
