// `Tree`: a handle on one named ordered tree of a database: keys and values are byte strings, kept in
// ascending byte order. Handles are cheap to copy and share one tree; a handle keeps its tree's state
// alive after the database handle is gone. How the tree is laid out and kept in shape is the engine's
// own (vask/tree_core.hpp).
//
// Every operation takes its own epoch guard and the engine's concurrency-control read guard;
// `apply_batch` holds its exclusive side. A write that loses its compare-and-swap on the leaf to another
// writer is repeated, without limit.
//
// Threads: any number of threads use one tree, and one handle, at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vask/error.hpp"
#include "vask/ivec.hpp"
#include "vask/pagecache/types.hpp"

namespace vask {

struct Batch;
struct Bound;
class Context;
class Iter;
template <typename T>
class OneShot;
class TreeCore;
struct TreeInner;

// A compare-and-swap whose expected value did not match: the value found and the caller's new value.
struct CompareAndSwapError {
  std::optional<IVec> current;
  std::optional<IVec> proposed;
};
using CompareAndSwapResult = std::expected<void, CompareAndSwapError>;

class Tree {
 public:
  // A handle on the tree `name` of the database `context`, whose root page is `root`; the database makes
  // these (Db::open_tree).
  Tree(IVec name, Context context, pagecache::PageId root);

  const IVec& name() const;
  // The state the handles of the tree share, the engine's own.
  const TreeInner& inner() const;

  // ---- key-value operations ----

  Result<std::optional<IVec>> get(Bytes key) const;
  Result<bool> contains_key(Bytes key) const;
  // Store or remove a key; the result is the value the key held just before. Writes that store a value
  // (insert, a swap or a batch with one) are refused with the no-space Io error while the log is short of
  // space; removals are not, so a full device can still be freed.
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

  // Iterators (vask/iter.hpp). Nothing is read until the first step.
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

  // The level-by-level listing: "Tree: \n\t", the page cache's form, "\tlevel 0:\n", a line per page.
  std::string debug() const;

 private:
  friend class TreeCore;

  std::shared_ptr<TreeInner> inner_;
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
  ~KeyRewrite();
  KeyRewrite(const KeyRewrite&) = delete;
  KeyRewrite& operator=(const KeyRewrite&) = delete;

  // The key's value now, or none; its leaf is kept for the next swap.
  Result<std::optional<IVec>> read();
  // As Tree::compare_and_swap of the key.
  Result<CompareAndSwapResult> compare_and_swap(std::optional<Bytes> expected, std::optional<IVec> proposed);

 private:
  // The guards and the leaf of the last read, the engine's own.
  struct State;
  static constexpr std::size_t kStateBytes = 64;

  State& state();

  const Tree& tree_;
  IVec key_;
  // The state lives in place: a rewrite is made for every update of a record, and costs no allocation.
  alignas(std::max_align_t) std::byte state_[kStateBytes];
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
