/*
 * Encodes and decodes the table from tree names to root page ids, and opens a tree by name,
 * creating it when the table has no entry. Creation allocates the pages first and publishes them
 * last, through a compare-and-swap on the table, so threads racing to create one name end up with
 * the same root.
 */
#include "vask/meta.hpp"

#include <fmt/format.h>

#include "vask/context.hpp"
#include "vask/fatal.hpp"
#include "vask/log.hpp"
#include "vask/tree.hpp"

namespace vask {

std::uint64_t Meta::serialized_size() const {
  std::uint64_t size = 0;
  for (const auto& [name, root] : inner) {
    size += serialization::bytes_size(name.size()) + serialization::varint_size(root);
  }
  return size;
}

void Meta::serialize_into(serialization::Output& out) const { serialization::serialize_2tuple_sequence(inner, out); }

Result<Meta> Meta::deserialize(serialization::Input& in) {
  Meta meta;
  serialization::ConsumeSequence<std::pair<IVec, std::uint64_t>> entries(in);
  while (auto entry = entries.next()) {
    if (!*entry) return make_unexpected(entry->error());
    // If a name occurs twice in the input, the later root wins.
    meta.inner.insert_or_assign(std::move((*entry)->first), (*entry)->second);
  }
  in = in.subspan(in.size());
  return meta;
}

std::string Meta::debug() const {
  std::string entries;
  for (const auto& [name, root] : inner) {
    if (!entries.empty()) entries += ", ";
    entries += fmt::format("{}: {}", name.debug(), root);
  }
  return fmt::format("Meta {{ inner: {{{}}} }}", entries);
}

namespace meta {

Result<Tree> open_tree(const Context& context, std::vector<std::uint8_t> name, const ebr::Guard& guard) {
  constexpr std::string_view kTarget = "vask::meta";
  const IVec key(name);
  pagecache::PageCache& pagecache = context.pagecache();
  while (true) {
    auto root = pagecache.meta_pid_for_name(key.bytes(), guard);
    if (root) return Tree(key, context, *root);
    // Only a missing name leads to creation; other lookup errors go to the caller.
    if (!root.error().is<Error::CollectionNotFound>()) return make_unexpected(root.error());

    // The leaf comes first because the root node is built from its page id.
    auto leaf = pagecache.allocate(Node::empty_leaf(), guard);
    if (!leaf) return make_unexpected(leaf.error());
    VASK_TRACE(kTarget, "allocated pid {} for leaf in new_tree for namespace {}", leaf->first, key.debug());
    auto index = pagecache.allocate(Node::new_root(leaf->first), guard);
    if (!index) return make_unexpected(index.error());
    VASK_DEBUG(kTarget, "allocated pid {} for root of new_tree {}", index->first, key.debug());

    // Expecting `nullopt` lets the swap succeed only while the name has no root. An outer error is
    // a failed operation, while a false inner result means the race was lost.
    auto recorded = pagecache.cas_root_in_meta(key.bytes(), std::nullopt, index->first, guard);
    if (!recorded) return make_unexpected(recorded.error());
    if (*recorded) return Tree(key, context, index->first);

    // Another thread created the tree first: its entry wins and these pages go back.
    for (const auto& [pid, view] : {*index, *leaf}) {
      // Frees the root, then the leaf it refers to, using the views from their allocation. The
      // loop then starts over and looks the name up again.
      auto freed = pagecache.free(pid, view, guard);
      if (!freed) return make_unexpected(freed.error());
      // These page ids were never recorded under the name, so a refused free is treated as a
      // broken invariant and stops the process.
      if (!freed->ok()) fatal("could not free allocated page");
    }
  }
}

}  // namespace meta

}  // namespace vask
