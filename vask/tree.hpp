// `Tree`: a handle on one named ordered tree of a database, a lock-free B-link structure of pages in the
// page cache. Index pages route keys to children by separator keys, leaves hold the entries, and every
// page has a low bound, a high bound and a link to its right sibling, so a reader that lands left of its
// key (a split not yet announced to the parent) moves right instead of failing.
//
// `view_for_key` walks from the root to the leaf of a key and keeps the structure in shape on its way:
// it splits pages that grew too large (leaves above 16 entries, index pages above 256 children), finishes
// splits other threads left half done (a missing parent entry, a root with a right sibling but no new root
// above it), starts merging pages that became too small (leaves below 4 entries, index pages below 64
// children) into their left sibling, and helps finish merges others began. Every change is one
// compare-and-swap on one page or on the tree's root; a thread that loses restarts its walk or leaves the
// work to the winner. No lock is taken.
//
// Threads: any number of threads use one tree at once. Every operation takes the caller's epoch guard,
// held from the first page access to the last use of a view; views never outlive it. Callers hold the
// engine's concurrency control around single-key operations (read side) or batches (write side).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vask/arc.hpp"
#include "vask/context.hpp"
#include "vask/ebr.hpp"
#include "vask/error.hpp"
#include "vask/ivec.hpp"
#include "vask/node.hpp"
#include "vask/pagecache/page.hpp"
#include "vask/subscriber.hpp"

namespace vask {

// The root page id of a removed tree: every operation through a handle of it fails with
// CollectionNotFound.
inline constexpr PageId kDroppedTreeRoot = 18446744073709551615ULL;

// One page as one operation sees it: its current version (the expected value of every compare-and-swap
// the operation makes on it), its id and its size in log bytes.
struct View {
  pagecache::NodeView node_view;
  PageId pid = 0;
  std::uint64_t size = 0;

  const Node& operator*() const { return *node_view; }
  const Node* operator->() const { return &*node_view; }
  // View { node_view: ..., pid: ..., size: ... }
  std::string debug() const;
};

// The state the handles of one tree share.
struct TreeInner {
  TreeInner(IVec name, Context context, PageId root);

  // The catalog key of the tree.
  IVec name;
  Context context;
  Subscribers subscribers;
  // The current root page; it follows the catalog and becomes kDroppedTreeRoot when the tree is removed.
  // Handles share the record read-only; the root is the one field that changes.
  mutable std::atomic<PageId> root;
};

// Nothing was written: the leaf changed while the write was installed. The caller repeats the write.
struct Conflict {};
// A single-key write's previous value (none when absent), or a conflict.
using InsertOutcome = std::expected<std::optional<IVec>, Conflict>;

class Tree {
 public:
  Tree(IVec name, Context context, PageId root);

  const IVec& name() const { return inner_->name; }
  const TreeInner& inner() const { return *inner_; }

  // The value of `key`, or none.
  Result<std::optional<IVec>> get_inner(Bytes key, const ebr::Guard& guard) const;
  // Stores `value` under `key`, or removes the key when `value` is none. Writing the current value again
  // writes nothing and returns it.
  Result<InsertOutcome> insert_inner(Bytes key, std::optional<IVec> value, const ebr::Guard& guard) const;

  // The leaf whose range holds `key` (CollectionNotFound on a removed tree).
  Result<View> view_for_key(Bytes key, const ebr::Guard& guard) const;
  // The page's view, having finished any merge pending on it; none when the page is gone.
  Result<std::optional<View>> view_for_pid(PageId pid, const ebr::Guard& guard) const;

  // Structure maintenance, run by the walk and by each other.
  Result<void> split_node(const View& view, const std::optional<View>& parent, PageId root,
                          const ebr::Guard& guard) const;
  // Installs a new root above `from` with children `from` (keys below `at`) and `to`; true when this
  // call installed it.
  Result<bool> root_hoist(PageId from, PageId to, IVec at, const ebr::Guard& guard) const;
  // Merges the child into its left sibling, each phase tolerating another thread having done it.
  Result<void> merge_node(const View& parent, PageId child, const ebr::Guard& guard) const;

 private:
  pagecache::PageCache& pagecache() const { return inner_->context.pagecache(); }

  Arc<TreeInner> inner_;
};

}  // namespace vask
