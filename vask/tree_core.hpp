// The engine's side of a tree: the state its handles share (`TreeInner`) and `TreeCore`, the walk, the
// structure maintenance and the single-key operations under the caller's epoch guard.
//
// A tree is a lock-free B-link structure of pages in the page cache. Index pages route keys to children
// by separator keys, leaves hold the entries, and every page has a low bound, a high bound and a link to
// its right sibling, so a reader that lands left of its key (a split not yet announced to the parent)
// moves right instead of failing.
//
// `view_for_key` walks from the root to the leaf of a key and keeps the structure in shape on its way:
// it splits pages that grew too large (leaves above 16 entries, index pages above 256 children), finishes
// splits other threads left half done (a missing parent entry, a root with a right sibling but no new root
// above it), starts merging pages that became too small (leaves below 4 entries, index pages below 64
// children) into their left sibling, and helps finish merges others began. Every change is one
// compare-and-swap on one page or on the tree's root; a thread that loses restarts its walk or leaves the
// work to the winner. No lock is taken.
//
// Threads: every operation here takes the caller's epoch guard, held from the first page access to the
// last use of a view; views never outlive it, and their callers hold the concurrency control around them.
// A TreeCore is a borrowed view of one handle and must not outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vask/context.hpp"
#include "vask/ebr.hpp"
#include "vask/error.hpp"
#include "vask/ivec.hpp"
#include "vask/node.hpp"
#include "vask/pagecache/page.hpp"
#include "vask/subscriber.hpp"
#include "vask/tree.hpp"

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
  // The last handle is gone: flushes the log once (every write reserved by then becomes durable); a
  // failure is only logged.
  ~TreeInner();
  TreeInner(const TreeInner&) = delete;
  TreeInner& operator=(const TreeInner&) = delete;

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

class TreeCore {
 public:
  // `tree` must outlive the core.
  explicit TreeCore(const Tree& tree) : inner_(tree.inner_.get()) {}

  // The value of `key`, or none.
  Result<std::optional<IVec>> get_inner(Bytes key, const ebr::Guard& guard) const;
  // Stores `value` under `key`, or removes the key when `value` is none. Writing the current value again
  // writes nothing and returns it.
  Result<InsertOutcome> insert_inner(Bytes key, std::optional<IVec> value, const ebr::Guard& guard) const;
  // insert_inner, repeated while it conflicts.
  Result<std::optional<IVec>> write(Bytes key, const std::optional<IVec>& value, const ebr::Guard& guard) const;
  // compare_and_swap under the caller's guards. `leaf`, when given, is a view of the key's leaf taken
  // under `guard`: the swap is tried there first and walks the tree only when that leaf changed since.
  Result<CompareAndSwapResult> compare_and_swap_inner(Bytes key, std::optional<Bytes> expected,
                                                      std::optional<IVec> proposed, const View* leaf,
                                                      const ebr::Guard& guard) const;

  // The no-space Io error while the log is short of space for writes that store a value.
  Result<void> admit_growth() const;

  // The leaf whose range holds `key` (CollectionNotFound on a removed tree).
  Result<View> view_for_key(Bytes key, const ebr::Guard& guard) const;
  // The page's view, having finished any merge pending on it; none when the page is gone.
  Result<std::optional<View>> view_for_pid(PageId pid, const ebr::Guard& guard) const;

  // Structure maintenance, run by the walk and by each other. The split page keeps its first
  // `left_count` entries.
  Result<void> split_node(const View& view, const std::optional<View>& parent, PageId root,
                          std::size_t left_count, const ebr::Guard& guard) const;
  // Installs a new root above `from` with children `from` (keys below `at`) and `to`; true when this
  // call installed it.
  Result<bool> root_hoist(PageId from, PageId to, IVec at, const ebr::Guard& guard) const;
  // Merges the child into its left sibling, each phase tolerating another thread having done it.
  Result<void> merge_node(const View& parent, PageId child, const ebr::Guard& guard) const;

  // Frees every page of a removed tree, level by level from its leftmost path (root first).
  Result<void> gc_pages(std::vector<PageId> leftmost_path) const;

 private:
  pagecache::PageCache& pagecache() const { return inner_->context.pagecache(); }
  // Links a Set (or, without a value, a Del) of the stored key onto the leaf and notifies subscribers;
  // false when the leaf changed since it was viewed.
  Result<bool> link_write(const View& leaf, Bytes key, IVec stored_key, const std::optional<IVec>& value,
                          const ebr::Guard& guard) const;

  const TreeInner* inner_;
};

}  // namespace vask
