// Whole-tree work: clearing a tree, freeing the pages of a removed one, and the level-by-level listing.
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vask/concurrency_control.hpp"
#include "vask/fatal.hpp"
#include "vask/iter.hpp"
#include "vask/log.hpp"
#include "vask/tree_core.hpp"

namespace vask {
namespace {

constexpr std::string_view kTarget = "vask::tree";

}  // namespace

Result<void> Tree::clear() const {
  Iter all = iter();
  while (auto item = all.next()) {
    if (!*item) return make_unexpected(item->error());
    const IVec key = std::move((*item)->first);
    if (auto removed = remove(key.bytes()); !removed) return make_unexpected(removed.error());
  }
  return {};
}

Result<void> TreeCore::gc_pages(std::vector<PageId> leftmost_path) const {
  const ebr::Guard guard;
  // The leaf level first, the root last; each level is walked rightwards through the sibling links.
  while (!leftmost_path.empty()) {
    std::optional<PageId> cursor = leftmost_path.back();
    leftmost_path.pop_back();
    while (cursor) {
      auto viewed = view_for_pid(*cursor, guard);
      if (!viewed) return make_unexpected(viewed.error());
      if (!*viewed) {
        VASK_TRACE(kTarget, "encountered Free node while GC'ing tree");
        break;
      }
      auto freed = pagecache().free(*cursor, (*viewed)->node_view.view, guard);
      if (!freed) return make_unexpected(freed.error());
      // A page changed since it was viewed is viewed again.
      if (!freed->ok()) continue;
      const std::optional<PageId> next = (**viewed)->next;
      if (next == cursor) fatal(fmt::format("page {} names itself as its right sibling", *cursor));
      cursor = next;
    }
  }
  return {};
}

std::string Tree::debug() const {
  const ebr::Guard guard;
  const TreeCore core(*this);
  PageId cursor = inner_->root.load();
  PageId level_first = cursor;
  std::set<PageId> expected{cursor};
  std::set<PageId> next_expected;
  std::set<PageId> seen;
  std::int32_t level = 0;
  std::string out = "Tree: \n\t" + inner_->context.pagecache().debug() + "\tlevel 0:\n";
  while (true) {
    // One level, through the sibling links. A page met twice is reported once and ends the level, so a
    // cyclic chain (which a sound tree never has) cannot keep the listing going.
    bool level_done = false;
    while (!level_done) {
      auto viewed = core.view_for_pid(cursor, guard);
      if (!viewed || !*viewed) {
        VASK_ERROR(kTarget, "Tree::fmt failed to read node {} that has been freed", cursor);
        return out;
      }
      const Node& node = ***viewed;
      expected.erase(cursor);
      const bool repeated = !seen.insert(cursor).second;
      if (repeated) {
        VASK_ERROR(kTarget, "detected a loop while iterating over the Tree. pid {} was encountered multiple times",
                   cursor);
      }
      out += fmt::format("\t\t{}: {}\n", cursor, node.debug());
      if (node.is_index()) {
        for (const PageId child : node.data.index().pointers) next_expected.insert(child);
      }
      if (repeated || !node.next) {
        level_done = true;
      } else {
        cursor = *node.next;
      }
    }

    // A listing runs beside writers and removals: pages that vanish under it are reported, never fatal.
    auto first = core.view_for_pid(level_first, guard);
    if (!first || !*first) {
      VASK_ERROR(kTarget, "pagecache returned non-base node: {}", first ? std::string("None") : first.error().debug());
      return out;
    }
    const Node& first_node = ***first;
    if (first_node.is_leaf()) return out;
    const auto& children = first_node.data.index().pointers;
    if (children.empty()) fatal("trying to debug print empty index node");
    cursor = level_first = children.front();
    ++level;
    out += fmt::format("\n\tlevel {}:\n", level);
    if (!expected.empty()) VASK_ERROR(kTarget, "expected pids {} but never saw them on this level", expected);
    expected = std::exchange(next_expected, {});
  }
}

}  // namespace vask
