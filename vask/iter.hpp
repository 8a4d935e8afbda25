// `Iter`: walks the entries of one tree between a lower and an upper bound, in ascending order with
// `next` and in descending order with `next_back`. It holds no lock and no snapshot between steps: each
// step takes the epoch guard and the concurrency-control read guard, finds its leaf in the live tree,
// copies it and moves its bound past the entry it yields. Both directions shrink the same pair of bounds
// from opposite ends, so one iterator stepped from both ends never yields an entry twice. The copied leaf
// is reused by the next step in the same direction, so entries written into that leaf after the copy are
// not seen by those steps. A step that fails yields its error once and ends the iterator: every later
// step yields none. An iterator belongs to one thread at a time and keeps its tree alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "vask/bound.hpp"
#include "vask/error.hpp"
#include "vask/ivec.hpp"
#include "vask/tree.hpp"

namespace vask {

struct Node;

namespace ebr {
class Guard;
}

// One step's item: a full key and its value, or the error of the step's lookup.
using IterItem = Result<std::pair<IVec, IVec>>;

class Iter {
 public:
  Iter(Tree tree, Bound lo, Bound hi);
  Iter(Iter&&) noexcept;
  Iter& operator=(Iter&&) noexcept;
  ~Iter();

  // The entry with the least key above the lower bound and within the upper one; none at the end for now
  // (an entry written later beyond the end of the tree is still found by a later step).
  std::optional<IterItem> next();
  // The entry with the greatest key below the upper bound and within the lower one; none at the end.
  std::optional<IterItem> next_back();

  // Takes up to n forward steps, dropping their items (an error counts as an item): 0 when all n yielded
  // one, else the number of steps not taken.
  std::size_t advance_by(std::size_t n);
  // The item after skipping n.
  std::optional<IterItem> nth(std::size_t n);

  const Bound& lo() const { return lo_; }
  const Bound& hi() const { return hi_; }

 private:
  std::optional<IterItem> step(bool forward);
  // The step, remembering a failure; none once a step has failed.
  std::optional<IterItem> step_unless_failed(bool forward);
  Result<Node> leaf_for(Bytes key, const ebr::Guard& guard) const;

  Tree tree_;
  Bound lo_;
  Bound hi_;
  // A copy of the leaf the last step worked on.
  std::unique_ptr<Node> cached_node_;
  bool going_forward_ = true;
  bool failed_ = false;
};

// A key below `key` from which the leaf before the leaf of `key` is reached; none for the empty key.
// 61 62 63 -> 61 62 62 FF FF FF FF; 61 62 00 -> 61 62.
std::optional<IVec> possible_predecessor(Bytes key);

}  // namespace vask
