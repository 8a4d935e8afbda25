/*
 * Rebuilds, measures and shifts prefix-relative keys; reencode falls back on decode when the
 * shared prefix shrinks, because the bytes it gives up must then move into the stored key.
 */
#include "vask/prefix.hpp"

#include <algorithm>
#include <vector>

#include "vask/fatal.hpp"

namespace vask::prefix {

IVec decode(Bytes prefix, Bytes stored) {
  std::vector<std::uint8_t> full;
  full.reserve(prefix.size() + stored.size());
  full.insert(full.end(), prefix.begin(), prefix.end());
  full.insert(full.end(), stored.begin(), stored.end());
  return IVec(full);
}

std::uint8_t common_len(Bytes a, Bytes b) {
  const std::size_t limit = std::min({a.size(), b.size(), kMaxPrefixLen});
  std::size_t n = 0;
  while (n < limit && a[n] == b[n]) ++n;
  // The cap of 255 in the limit keeps this cast lossless.
  return static_cast<std::uint8_t>(n);
}

std::uint8_t len_for_bounds(Bytes lo, Bytes hi) {
  if (lo.empty() || hi.empty()) return 0;
  return common_len(lo, hi);
}

IVec reencode(Bytes old_prefix, const IVec& stored, std::size_t new_len) {
  const std::size_t old_len = old_prefix.size();
  if (new_len >= old_len) {
    // Going from a prefix of 2 bytes to one of 5 drops the first 3 stored bytes.
    const std::size_t cut = new_len - old_len;
    if (cut > stored.size()) fatal("a stored key is shorter than the prefix it is re-encoded for");
    return cut == 0 ? stored : stored.subslice(cut, stored.size() - cut);
  }
  return decode(old_prefix.subspan(new_len), stored.bytes());
}

}  // namespace vask::prefix
