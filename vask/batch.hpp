// `Batch`: a set of writes that `Tree::apply_batch` applies so that recovery after a crash finds all of
// them or none. At most one write per key: a later write of the same key, a store or a removal, replaces
// the earlier one. The writes are kept in a hash map and applied in its order, which nothing may depend
// on. A batch is a plain value, filled by one thread at a time and handed to any thread to apply.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "vask/ivec.hpp"

namespace vask {

struct Batch {
  // Key -> new value; none removes the key.
  std::unordered_map<IVec, std::optional<IVec>, IVecHash, IVecEqual> writes;

  void insert(std::span<const std::uint8_t> key, IVec value) { writes.insert_or_assign(IVec(key), std::move(value)); }
  void insert(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) { insert(key, IVec(value)); }
  // Removing a key the tree does not hold is allowed and changes nothing when applied.
  void remove(std::span<const std::uint8_t> key) { writes.insert_or_assign(IVec(key), std::nullopt); }

  // Batch { writes: {[1]: Some([2]), [3]: None} }
  std::string debug() const;
};

// Some([1, 2]) or None.
std::string optional_debug(const std::optional<IVec>& value);

}  // namespace vask
