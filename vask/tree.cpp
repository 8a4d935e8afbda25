#include "vask/tree_core.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vask/fatal.hpp"
#include "vask/log.hpp"

namespace vask {
namespace {

constexpr std::string_view kTarget = "vask::tree";

constexpr std::size_t kLeafSplit = 16;
constexpr std::size_t kIndexSplit = 256;
constexpr std::size_t kLeafMerge = 4;
constexpr std::size_t kIndexMerge = 64;
constexpr std::uint64_t kMaxWalkPasses = 1'000'000;

// Restructuring waits while a merge of one of the node's children, or of the node itself, is under way.
bool settled(const Node& node) { return !node.merging_child && !node.merging; }

bool should_split(const Node& node) { return settled(node) && node.len() > (node.is_leaf() ? kLeafSplit : kIndexSplit); }

bool should_merge(const Node& node) { return settled(node) && node.len() < (node.is_leaf() ? kLeafMerge : kIndexMerge); }

// Where a full page splits, given the key of the walk that found it full. Ascending keys (ordered record
// keys, key positions) all land at the end of a tree's last page. When the walk's key lies beyond the last
// entry of the last page of its level, the page keeps all but the fewest entries a page may hold without
// being merged away: the pages such a run leaves behind are nearly full, and the next split comes after as
// many writes as the right half has room for instead of after half a page, which spares the rewrites of
// both halves and of the parent that every split costs. Other pages split evenly: one inside the key
// space that a random write happens to meet beyond its last entry would only be rewritten larger and
// split again sooner.
std::size_t split_point(const Node& node, Bytes key) {
  const std::size_t even = node.len() / 2 + 1;
  if (!node.hi.empty() || compare_bytes(key, node.lo.bytes()) < 0) return even;
  const Bytes prefix = node.prefix();
  if (key.size() < prefix.size() || !std::ranges::equal(key.first(prefix.size()), prefix)) return even;
  if (compare_bytes(key.subspan(prefix.size()), node.data.keys().back().bytes()) <= 0) return even;
  return node.len() - (node.is_leaf() ? kLeafMerge : kIndexMerge);
}

View view_of(pagecache::PageView page, PageId pid) { return View{pagecache::NodeView{page}, pid, page->log_size()}; }

}  // namespace

std::string View::debug() const {
  return fmt::format("View {{ node_view: NodeView({}), pid: {}, size: {} }}", node_view.view.debug(), pid, size);
}

TreeInner::TreeInner(IVec tree_name, Context tree_context, PageId root_pid)
    : name(std::move(tree_name)), context(std::move(tree_context)), root(root_pid) {}

Tree::Tree(IVec name, Context context, PageId root)
    : inner_(std::make_shared<TreeInner>(std::move(name), std::move(context), root)) {}

const IVec& Tree::name() const { return inner_->name; }

const TreeInner& Tree::inner() const { return *inner_; }

// ---- single-key operations ----

Result<std::optional<IVec>> TreeCore::get_inner(Bytes key, const ebr::Guard& guard) const {
  VASK_TRACE(kTarget, "getting key {}", bytes_debug(key));
  auto leaf = view_for_key(key, guard);
  if (!leaf) return make_unexpected(leaf.error());
  const auto entry = (*leaf)->leaf_pair_for_key(key);
  if (!entry) return std::optional<IVec>();
  return std::optional<IVec>(*entry->value);
}

Result<InsertOutcome> TreeCore::insert_inner(Bytes key, std::optional<IVec> value, const ebr::Guard& guard) const {
  auto leaf = view_for_key(key, guard);
  if (!leaf) return make_unexpected(leaf.error());
  auto [stored_key, current] = (*leaf)->node_kv_pair(key);
  if (value == current) return InsertOutcome(std::move(current));
  auto linked = link_write(*leaf, key, std::move(stored_key), value, guard);
  if (!linked) return make_unexpected(linked.error());
  if (!*linked) return InsertOutcome(std::unexpected(Conflict{}));
  return InsertOutcome(std::move(current));
}

// ---- the walk ----

Result<std::optional<View>> TreeCore::view_for_pid(PageId pid, const ebr::Guard& guard) const {
  while (true) {
    auto page = pagecache().get(pid, guard);
    if (!page) return make_unexpected(page.error());
    if (!*page) return std::optional<View>();
    View view = view_of((*page)->view, pid);
    if (!view->merging_child) return view;
    // Help the pending merge first; the page changes on the way, so it is read again.
    if (auto merged = merge_node(view, *view->merging_child, guard); !merged) return make_unexpected(merged.error());
  }
}

Result<View> TreeCore::view_for_key(Bytes key, const ebr::Guard& guard) const {
  PageId cursor = inner_->root.load();
  PageId root = cursor;
  std::optional<View> parent;
  // An index page that lacks the entry of a page this walk reached through a right-sibling link.
  std::optional<View> unsplit_parent;
  bool leftmost = false;
  auto retry = [&](int site) {
    VASK_TRACE(kTarget, "retrying at line {} when cursor was {}", site, cursor);
    cursor = root = inner_->root.load();
    parent.reset();
    unsplit_parent.reset();
    leftmost = false;
  };

  for (std::uint64_t pass = 0;; ++pass) {
    if (pass >= kMaxWalkPasses) {
      fatal(fmt::format("cannot find pid {} in view_for_key, looking for key {} in tree", cursor, bytes_debug(key)));
    }
    if (cursor == kDroppedTreeRoot) return make_unexpected(Error::collection_not_found(inner_->name));

    auto viewed = view_for_pid(cursor, guard);
    if (!viewed) return make_unexpected(viewed.error());
    if (!*viewed) {
      retry(1651);
      continue;
    }
    const View& view = **viewed;
    const Node& node = *view;
    if (node.merging) {
      retry(1661);
      continue;
    }
    const bool overshot = compare_bytes(key, node.lo.bytes()) < 0;
    const bool undershot = !node.hi.empty() && compare_bytes(key, node.hi.bytes()) >= 0;
    if (overshot) {
      // A merge moved this range to the left.
      retry(1670);
      continue;
    }
    if (should_split(node)) {
      if (auto split = split_node(view, parent, root, split_point(node, key), guard); !split) {
        return make_unexpected(split.error());
      }
      retry(1675);
      continue;
    }
    if (undershot) {
      if (!node.next) fatal("if our hi bound is not Inf (inity), we should have a right sibling");
      cursor = *node.next;
      if (parent && !unsplit_parent) {
        unsplit_parent = parent;
      } else if (!parent && node.lo.empty()) {
        // The root was split and no new root stands above it yet.
        if (unsplit_parent) fatal("assertion failed: unsplit_parent.is_none()");
        if (view.pid != root) fatal("assertion failed: view.pid == root");
        auto hoisted = root_hoist(root, *node.next, node.hi, guard);
        if (!hoisted) return make_unexpected(hoisted.error());
        if (*hoisted) retry(1697);
      }
      continue;
    }
    if (unsplit_parent) {
      // This page holds the key but its parent has no entry for it yet: finish that split.
      std::optional<Link> entry = (*unsplit_parent)->parent_split(node.lo.bytes(), cursor);
      if (!entry) {
        retry(1713);
        continue;
      }
      auto linked = pagecache().link(unsplit_parent->pid, unsplit_parent->node_view.view, std::move(*entry), guard);
      if (!linked) return make_unexpected(linked.error());
      unsplit_parent.reset();
    }
    if (should_merge(node) && parent && !leftmost) {
      if ((*parent)->merging_child) fatal("assertion failed: parent.merging_child.is_none()");
      if (!(*parent)->merging) {
        auto linked = pagecache().link(parent->pid, parent->node_view.view,
                                       Link{Link::ParentMergeIntention{cursor}}, guard);
        if (!linked) return make_unexpected(linked.error());
        if (linked->ok()) {
          *parent = view_of(linked->view(), parent->pid);
          if (auto merged = merge_node(*parent, cursor, guard); !merged) return make_unexpected(merged.error());
          retry(1751);
          continue;
        }
      }
    }
    if (node.is_leaf()) return view;
    const auto [position, child] = node.index_next_node(key);
    leftmost = position == 0;
    parent = view;
    cursor = child;
  }
}

// ---- structure maintenance ----

Result<void> TreeCore::split_node(const View& view, const std::optional<View>& parent, PageId root,
                              std::size_t left_count, const ebr::Guard& guard) const {
  VASK_TRACE(kTarget, "splitting node {} after entry {}", view.pid, left_count);
  auto [left, right] = Node(*view).split(left_count);
  const IVec at = right.lo;
  auto allocated = pagecache().allocate(std::move(right), guard);
  if (!allocated) return make_unexpected(allocated.error());
  const auto& [right_pid, right_view] = *allocated;

  // The split page keeps its id for the left half, whose sibling link names the new right half.
  left.next = right_pid;
  auto replaced = pagecache().replace(view.pid, view.node_view.view, std::move(left), guard);
  if (!replaced) return make_unexpected(replaced.error());
  if (!replaced->ok()) {
    auto freed = pagecache().free(right_pid, right_view, guard);
    if (!freed) return make_unexpected(freed.error());
    if (!freed->ok()) fatal("could not free allocated page");
    return {};
  }

  if (parent) {
    std::optional<Link> entry = (*parent)->parent_split(at.bytes(), right_pid);
    if (!entry) return {};
    // A lost swap is fine: a later walk installs the entry when it reaches the right half.
    auto installed = pagecache().link(parent->pid, parent->node_view.view, std::move(*entry), guard);
    if (!installed) return make_unexpected(installed.error());
    return {};
  }
  auto hoisted = root_hoist(root, right_pid, at, guard);
  if (!hoisted) return make_unexpected(hoisted.error());
  return {};
}

Result<bool> TreeCore::root_hoist(PageId from, PageId to, IVec at, const ebr::Guard& guard) const {
  auto allocated = pagecache().allocate(Node::new_hoisted_root(from, std::move(at), to), guard);
  if (!allocated) return make_unexpected(allocated.error());
  const auto& [new_root, new_view] = *allocated;
  VASK_DEBUG(kTarget, "allocated pid {} in root_hoist", new_root);

  auto swapped = pagecache().cas_root_in_meta(inner_->name.bytes(), from, new_root, guard);
  if (!swapped) return make_unexpected(swapped.error());
  if (*swapped) {
    VASK_DEBUG(kTarget, "root hoist from {} to {} successful", from, new_root);
    // The in-memory root follows the catalog: it holds `from`, or is about to. A removed tree's root never
    // becomes `from` again, so the wait ends there, and the new root page goes.
    PageId expected = from;
    while (!inner_->root.compare_exchange_weak(expected, new_root)) {
      if (expected == kDroppedTreeRoot) {
        // The removal may have freed the page already; its guard keeps the id from being reused under us,
        // so any outcome of this free is fine.
        auto freed = pagecache().free(new_root, new_view, guard);
        if (!freed) return make_unexpected(freed.error());
        return false;
      }
      expected = from;
    }
    return true;
  }

  VASK_DEBUG(kTarget, "root hoist from {} to {} failed: {}", from, new_root,
             swapped->error() ? fmt::format("Some({})", *swapped->error()) : std::string("None"));
  auto freed = pagecache().free(new_root, new_view, guard);
  if (!freed) return make_unexpected(freed.error());
  if (!freed->ok()) fatal("could not free allocated page");
  return false;
}

Result<void> TreeCore::merge_node(const View& parent, PageId child, const ebr::Guard& guard) const {
  VASK_TRACE(kTarget, "merging child pid {} of parent pid {}", child, parent.pid);

  // Phase 1: cap the child, so it takes no further delta.
  std::optional<View> capped;
  while (!capped) {
    auto viewed = view_for_pid(child, guard);
    if (!viewed) return make_unexpected(viewed.error());
    if (!*viewed) return {};
    if ((**viewed)->merging) {
      VASK_TRACE(kTarget, "child pid {} already merging", child);
      capped = **viewed;
      break;
    }
    auto linked = pagecache().link(child, (*viewed)->node_view.view, Link{Link::ChildMergeCap{}}, guard);
    if (!linked) return make_unexpected(linked.error());
    if (linked->ok()) {
      VASK_TRACE(kTarget, "child pid {} merge capped", child);
      capped = view_of(linked->view(), child);
    } else if (!linked->current()) {
      VASK_TRACE(kTarget, "child pid {} already freed", child);
      return {};
    } else {
      VASK_TRACE(kTarget, "child pid {} merge cap failed, retrying", child);
    }
  }
  const Node& child_node = **capped;

  // Phase 2: find the left sibling and let it absorb the child.
  if (!parent->is_index()) fatal("a merging child's parent is not an index node");
  const auto& pointers = parent->data.index().pointers;
  const auto found = std::find(pointers.begin(), pointers.end(), child);
  if (found == pointers.end()) fatal("a merging child is not a child of its parent");
  std::size_t position = static_cast<std::size_t>(found - pointers.begin());
  if (position == 0) fatal("merging child must not be the leftmost child of its parent");
  --position;
  PageId cursor = pointers[position];
  while (true) {
    VASK_TRACE(kTarget, "cursor_pid is {} while looking for left sibling", cursor);
    auto candidate = view_for_pid(cursor, guard);
    if (!candidate) return make_unexpected(candidate.error());
    if (!*candidate) {
      VASK_TRACE(kTarget, "couldn't retrieve frags for freed (possibly outdated) prospective left sibling with pid {}",
                 cursor);
      if (position == 0) {
        VASK_TRACE(kTarget, "failed to find any left sibling for merging pid {}, which means this merge must have "
                            "already completed.",
                   child);
        return {};
      }
      cursor = pointers[--position];
      continue;
    }
    const Node& sibling = ***candidate;
    if (sibling.next == child) {
      VASK_TRACE(kTarget, "found left sibling pid {} points to merging node pid {}", cursor, child);
      auto replaced = pagecache().replace(cursor, (*candidate)->node_view.view, sibling.receive_merge(child_node), guard);
      if (!replaced) return make_unexpected(replaced.error());
      if (replaced->ok()) {
        VASK_TRACE(kTarget, "merged node pid {} into left sibling pid {}", child, cursor);
        break;
      }
      if (!replaced->current()) {
        VASK_TRACE(kTarget, "failed to merge pid {} into pid {} since pid {} doesn't exist anymore", child, cursor,
                   cursor);
        return {};
      }
      VASK_TRACE(kTarget, "failed to merge pid {} into pid {} due to cas failure", child, cursor);
      continue;
    }
    // An empty hi is the end of the level and compares lowest here.
    if (!(sibling.hi < child_node.lo)) {
      VASK_TRACE(kTarget, "cursor pid {} has hi key {}, which is >= merging child pid {}'s lo key of {}, breaking",
                 cursor, sibling.hi.debug(), child, child_node.lo.debug());
      break;
    }
    if (!sibling.next) {
      VASK_TRACE(kTarget, "hit the right side of the tree without finding a left sibling for merging child pid {}",
                 child);
      break;
    }
    VASK_TRACE(kTarget, "traversing from cursor pid {} to right sibling pid {}", cursor, *sibling.next);
    cursor = *sibling.next;
  }

  // Phase 3: the parent drops the child's entry.
  VASK_TRACE(kTarget, "trying to install parent merge confirmation of merged child pid {} for parent pid {}", child,
             parent.pid);
  View confirming = parent;
  while (true) {
    auto linked = pagecache().link(confirming.pid, confirming.node_view.view, Link{Link::ParentMergeConfirm{}}, guard);
    if (!linked) return make_unexpected(linked.error());
    if (linked->ok()) {
      VASK_TRACE(kTarget, "ParentMergeConfirm succeeded on parent pid {}, now freeing child pid {}", parent.pid, child);
      break;
    }
    if (!linked->current()) {
      VASK_TRACE(kTarget, "ParentMergeConfirm failed on (now freed) parent pid {}", parent.pid);
      return {};
    }
    auto again = view_for_pid(parent.pid, guard);
    if (!again) return make_unexpected(again.error());
    if (!*again) {
      VASK_TRACE(kTarget, "failed to confirm merge on parent pid {}, which was freed", parent.pid);
      return {};
    }
    VASK_TRACE(kTarget, "failed to confirm merge on parent pid {}, trying again", parent.pid);
    if ((**again)->merging_child != child) {
      VASK_TRACE(kTarget, "someone else must have already completed the merge, and now the merging child for parent "
                          "pid {} is {}",
                 parent.pid, (**again)->merging_child ? fmt::format("Some({})", *(**again)->merging_child) : "None");
      return {};
    }
    confirming = **again;
  }

  // Phase 4: free the child. Its id cannot have been reused: this thread is pinned since it saw the merge.
  auto freed = pagecache().free(child, capped->node_view.view, guard);
  if (!freed) return make_unexpected(freed.error());
  if (freed->ok()) {
    VASK_TRACE(kTarget, "freed merged pid {}", child);
  } else if (!freed->current()) {
    VASK_TRACE(kTarget, "someone else freed merged pid {}", child);
  } else {
    VASK_TRACE(kTarget, "someone was able to reuse freed merged pid {}", child);
    fatal("somehow the merging child was reused before all threads that witnessed its previous merge have left "
          "their epoch");
  }
  VASK_TRACE(kTarget, "finished with merge of pid {}", child);
  return {};
}

}  // namespace vask
