// `Meta`, the tree catalog record: tree name -> root page id, ordered by name bytes. Stored form: the
// entries in ascending name order, each the name as a byte string followed by the root id as a varint,
// with no count and no terminator (an empty catalog is an empty payload). Plain value.
// `meta::open_tree` opens a named tree from the catalog, creating it when it is missing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vask/error.hpp"
#include "vask/ivec.hpp"
#include "vask/pagecache/types.hpp"
#include "vask/serialization.hpp"

namespace vask {

namespace ebr {
class Guard;
}
class Context;
class Tree;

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

namespace meta {

// The tree recorded under `name`. A missing tree is created: an empty leaf under an index root, then
// its catalog entry; when another thread records the name first, the two pages are freed and that
// thread's tree is returned. Any thread; the guard is the caller's.
Result<Tree> open_tree(const Context& context, std::vector<std::uint8_t> name, const ebr::Guard& guard);

}  // namespace meta

}  // namespace vask
