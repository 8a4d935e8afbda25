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
// The public operations (get, insert, remove, compare_and_swap, iterator steps, ...) take their own epoch
// guard and the engine's concurrency-control read guard; `apply_batch` holds its exclusive side. A write
// that loses its compare-and-swap on the leaf to another writer is repeated, without limit.
//
// Threads: any number of threads use one tree at once. The core operations (`*_inner`, the walk and
// the structure maintenance) take the caller's epoch guard, held from the first page access to the last
// use of a view; views never outlive it, and their callers hold the concurrency control around them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vask/arc.hpp"
#include "vask/concurrency_control.hpp"
#include "vask/context.hpp"
#include "vask/ebr.hpp"
#include "vask/error.hpp"
#include "vask/ivec.hpp"
#include "vask/node.hpp"
#include "vask/oneshot.hpp"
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

struct Batch;
class Iter;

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

// A compare-and-swap whose expected value did not match: the value found and the caller's new value.
struct CompareAndSwapError {
  std::optional<IVec> current;
  std::optional<IVec> proposed;
};
using CompareAndSwapResult = std::expected<void, CompareAndSwapError>;

class Tree {
 public:
  Tree(IVec name, Context context, PageId root);

  const IVec& name() const { return inner_->name; }
  const TreeInner& inner() const { return *inner_; }

  // ---- key-value operations ----

  Result<std::optional<IVec>> get(Bytes key) const;
  Result<bool> contains_key(Bytes key) const;
  // Store or remove a key; the result is the value the key held just before.
  Result<std::optional<IVec>> insert(Bytes key, IVec value) const;
  Result<std::optional<IVec>> insert(Bytes key, Bytes value) const { return insert(key, IVec(value)); }
  Result<std::optional<IVec>> remove(Bytes key) const;

  // Replaces the value under `key` (none: removes it) only when the stored value equals `expected`
  // (none: the key is absent). On a match the new value is always written, even an equal one.
  Result<CompareAndSwapResult> compare_and_swap(Bytes key, std::optional<Bytes> expected,
                                                std::optional<IVec> proposed) const;
  // Read-modify-write: calls `update` with the current value and installs its result with
  // compare_and_swap, calling it again with the newer value whenever another writer got there first. No
  // guard is held while `update` runs, and it may run several times; only its last result is stored.
  // Returns the value its last call was given (the value replaced).
  template <typename F>
  Result<std::optional<IVec>> fetch_and_update(Bytes key, F&& update) const;

  // Applies every write of the batch so that recovery finds all of them or none. Holds the exclusive
  // side of the process-wide concurrency control: single-key work on every tree waits meanwhile. A
  // batch failing part-way is rolled back and leaves nothing. Refused (ReportableBug) on a thread that
  // holds a concurrency-control guard, as it would wait for itself.
  Result<void> apply_batch(Batch batch) const;

  // Iterators. Nothing is read until the first step.
  Iter iter() const;
  Iter range(Bound lo, Bound hi) const;
  // [start, end)
  Iter range(Bytes start, Bytes end) const;
  // [start, ...)
  Iter range_from(Bytes start) const;
  // [empty key, end]
  Iter range_to_inclusive(Bytes end) const;
  // Every key starting with `prefix`.
  Iter scan_prefix(Bytes prefix) const;

  // Entries counted by a full scan; an error item counts as an entry.
  std::size_t len() const;
  Result<std::optional<std::pair<IVec, IVec>>> last() const;
  // An error item counts as an entry.
  bool is_empty() const;

  // Makes every log write of the database reserved before the call durable; the bytes flushed.
  Result<std::size_t> flush() const;
  // The same on a thread of the engine's I/O pool: the receiver yields the result once the log is
  // durable (await it with vask/oneshot_asio.hpp, or wait). Take the result with `flushed`.
  OneShot<Result<std::size_t>> flush_async() const;

  // Removes every key, one single-key removal at a time (not atomic): keys written behind the scan
  // survive. The tree stays.
  Result<void> clear() const;
  // Frees every page of a removed tree, level by level from its leftmost path (root first).
  Result<void> gc_pages(std::vector<PageId> leftmost_path) const;

  // The level-by-level listing: "Tree: \n\t", the page cache's form, "\tlevel 0:\n", a line per page.
  std::string debug() const;

  // The value of `key`, or none.
  Result<std::optional<IVec>> get_inner(Bytes key, const ebr::Guard& guard) const;
  // Stores `value` under `key`, or removes the key when `value` is none. Writing the current value again
  // writes nothing and returns it.
  Result<InsertOutcome> insert_inner(Bytes key, std::optional<IVec> value, const ebr::Guard& guard) const;
  // compare_and_swap under the caller's guards. `leaf`, when given, is a view of the key's leaf taken
  // under `guard`: the swap is tried there first and walks the tree only when that leaf changed since.
  Result<CompareAndSwapResult> compare_and_swap_inner(Bytes key, std::optional<Bytes> expected,
                                                      std::optional<IVec> proposed, const View* leaf,
                                                      const ebr::Guard& guard) const;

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

 private:
  pagecache::PageCache& pagecache() const { return inner_->context.pagecache(); }
  // insert_inner, repeated while it conflicts.
  Result<std::optional<IVec>> write(Bytes key, const std::optional<IVec>& value, const ebr::Guard& guard) const;
  // Links a Set (or, without a value, a Del) of the stored key onto the leaf and notifies subscribers;
  // false when the leaf changed since it was viewed.
  Result<bool> link_write(const View& leaf, Bytes key, IVec stored_key, const std::optional<IVec>& value,
                          const ebr::Guard& guard) const;

  Arc<TreeInner> inner_;
};

// A read of one key and the compare-and-swap that may follow it, made on one thread with nothing
// suspending in between. The swap lands on the leaf the read found, without walking the tree again,
// unless a write changed that leaf meanwhile; then it is the tree's compare_and_swap. Holds the concurrency
// control's read side and an epoch guard from construction to destruction, so it should span only the
// work between a read and its swap: other trees may be used meanwhile, a batch may not be applied.
class KeyRewrite {
 public:
  // `tree` must outlive the rewrite.
  KeyRewrite(const Tree& tree, Bytes key);
  KeyRewrite(const KeyRewrite&) = delete;
  KeyRewrite& operator=(const KeyRewrite&) = delete;

  // The key's value now, or none; its leaf is kept for the next swap.
  Result<std::optional<IVec>> read();
  // As Tree::compare_and_swap of the key.
  Result<CompareAndSwapResult> compare_and_swap(std::optional<Bytes> expected, std::optional<IVec> proposed);

 private:
  const Tree& tree_;
  IVec key_;
  // Taken before the epoch guard: a batch in progress is waited for without holding back reclamation.
  concurrency_control::Protector protector_;
  ebr::Guard guard_;
  // The leaf of the last read, until a swap uses it.
  std::optional<View> leaf_;
};

// The result a flush_async receiver delivered; a job the pool dropped unfinished is ReportableBug.
Result<std::size_t> flushed(std::optional<Result<std::size_t>> delivered);

template <typename F>
Result<std::optional<IVec>> Tree::fetch_and_update(Bytes key, F&& update) const {
  auto read = get(key);
  if (!read) return make_unexpected(read.error());
  std::optional<IVec> current = std::move(*read);
  while (true) {
    const auto as_bytes = [](const std::optional<IVec>& value) {
      return value ? std::optional<Bytes>(value->bytes()) : std::nullopt;
    };
    std::optional<IVec> proposed = update(as_bytes(current));
    auto swapped = compare_and_swap(key, as_bytes(current), std::move(proposed));
    if (!swapped) return make_unexpected(swapped.error());
    if (*swapped) return current;
    current = std::move(swapped->error().current);
  }
}

}  // namespace vask
