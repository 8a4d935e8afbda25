// `Meta`, the tree catalog record: tree name -> root page id, ordered by name bytes. Stored form: the
// entries in ascending name order, each the name as a byte string followed by the root id as a varint,
// with no count and no terminator (an empty catalog is an empty payload). Plain value.
#pragma once

#include <map>
#include <string>

#include "vask/error.hpp"
#include "vask/ivec.hpp"
#include "vask/pagecache/types.hpp"
#include "vask/serialization.hpp"

namespace vask {

struct Meta {
  std::uint64_t serialized_size() const;
  void serialize_into(serialization::Output& out) const;
  // Consumes the whole input.
  static Result<Meta> deserialize(serialization::Input& in);

  // Meta { inner: {[97]: 3, ...} }
  std::string debug() const;

  friend bool operator==(const Meta&, const Meta&) = default;

  std::map<IVec, pagecache::PageId> inner;
};

}  // namespace vask
