#include "vask/iter.hpp"

#include <vector>

#include <fmt/format.h>

#include "vask/concurrency_control.hpp"
#include "vask/fatal.hpp"
#include "vask/node.hpp"
#include "vask/tree_core.hpp"

namespace vask {
namespace {

constexpr std::uint64_t kMaxPasses = 1'000'000;

// The lookup key of an unbounded upper bound: it sorts above every key shorter than itself. Built once.
Bytes max_key() {
  static const std::vector<std::uint8_t> key(1024 * 1024, 0xFF);
  return key;
}

Bytes bound_key(const Bound& bound, bool upper) {
  if (bound.kind != Bound::Kind::Unbounded) return bound.key.bytes();
  return upper ? max_key() : Bytes();
}

bool has_key(const Bound& bound) { return bound.kind != Bound::Kind::Unbounded; }

// Whether the leaf ends above the bound, so entries beyond the bound may lie in it. An unbounded upper
// bound is reached only by the last leaf.
bool reaches(const Node& node, const Bound& bound, bool upper) {
  if (node.hi.empty()) return true;
  if (!has_key(bound)) return !upper;
  if (upper && bound.kind == Bound::Kind::Excluded) return node.hi >= bound.key;
  return node.hi > bound.key;
}

// Whether a yielded key lies within the opposite bound.
bool within(const Bound& bound, const IVec& key, bool upper) {
  switch (bound.kind) {
    case Bound::Kind::Unbounded: return true;
    case Bound::Kind::Included: return upper ? key <= bound.key : bound.key <= key;
    case Bound::Kind::Excluded: return upper ? key < bound.key : bound.key < key;
  }
  return false;
}

std::string bound_debug(const Bound& bound) {
  switch (bound.kind) {
    case Bound::Kind::Unbounded: return "Unbounded";
    case Bound::Kind::Included: return "Included(" + bound.key.debug() + ")";
    case Bound::Kind::Excluded: return "Excluded(" + bound.key.debug() + ")";
  }
  return "";
}

}  // namespace

std::optional<IVec> possible_predecessor(Bytes key) {
  if (key.empty()) return std::nullopt;
  std::vector<std::uint8_t> out(key.begin(), key.end());
  if (out.back() == 0) {
    out.pop_back();
  } else {
    --out.back();
    out.insert(out.end(), 4, 0xFF);
  }
  return IVec(out);
}

Iter::Iter(Tree tree, Bound lo, Bound hi) : tree_(std::move(tree)), lo_(std::move(lo)), hi_(std::move(hi)) {}

Iter::Iter(Iter&&) noexcept = default;

Iter& Iter::operator=(Iter&&) noexcept = default;

Iter::~Iter() = default;

Result<Node> Iter::leaf_for(Bytes key, const ebr::Guard& guard) const {
  auto view = TreeCore(tree_).view_for_key(key, guard);
  if (!view) return make_unexpected(view.error());
  return Node(**view);
}

std::optional<IterItem> Iter::next() { return step_unless_failed(true); }

std::optional<IterItem> Iter::next_back() { return step_unless_failed(false); }

std::optional<IterItem> Iter::step_unless_failed(bool forward) {
  if (failed_) return std::nullopt;
  auto item = step(forward);
  // A failed step has not moved its bound: stepping on would fail the same way, and a caller counting
  // or skipping items would never reach the end.
  if (item && !*item) failed_ = true;
  return item;
}

std::size_t Iter::advance_by(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!next()) return n - i;
  }
  return 0;
}

std::optional<IterItem> Iter::nth(std::size_t n) {
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

// One step; a backward step is the mirror image of a forward one. `own` is the bound this direction
// moves, `other` the bound a yielded key must stay within.
std::optional<IterItem> Iter::step(bool forward) {
  const auto protector = concurrency_control::read();
  const ebr::Guard guard;
  Bound& own = forward ? lo_ : hi_;
  const Bound& other = forward ? hi_ : lo_;

  std::unique_ptr<Node> working = std::move(cached_node_);
  if (going_forward_ != forward) working.reset();
  auto look_up = [&](Bytes key) -> std::optional<Error> {
    auto leaf = leaf_for(key, guard);
    if (!leaf) return leaf.error();
    working = std::make_unique<Node>(std::move(*leaf));
    return std::nullopt;
  };
  if (!working) {
    if (auto error = look_up(bound_key(own, !forward))) return IterItem(make_unexpected(*error));
  }

  for (std::uint64_t pass = 0; pass < kMaxPasses; ++pass) {
    if (has_key(lo_) && has_key(hi_) && lo_.key > hi_.key) return std::nullopt;
    const Node& node = *working;
    if (!reaches(node, own, !forward)) {
      if (auto error = look_up(bound_key(own, !forward))) return IterItem(make_unexpected(*error));
      continue;
    }
    if (!node.contains_lower_bound(own, forward)) {
      const auto before = possible_predecessor(node.lo.bytes());
      if (!before) return std::nullopt;
      if (auto error = look_up(before->bytes())) return IterItem(make_unexpected(*error));
      continue;
    }
    auto entry = forward ? node.successor(own) : node.predecessor(own);
    if (entry) {
      own = Bound::excluded(entry->first);
      going_forward_ = forward;
      cached_node_ = std::move(working);
      if (!within(other, entry->first, forward)) return std::nullopt;
      return IterItem(std::move(*entry));
    }
    // Nothing left in this leaf: move the bound to its edge, so the next pass reaches the neighbour.
    if (forward) {
      if (node.hi.empty()) return std::nullopt;
      own = Bound::included(node.hi);
    } else {
      if (node.lo.empty()) return std::nullopt;
      own = Bound::excluded(node.lo);
    }
  }
  // A sound tree never needs this many passes for one step.
  fatal(fmt::format("{} made {} passes without progress at bound {} on tree {}", forward ? "next" : "next_back",
                    kMaxPasses, bound_debug(own), tree_.name().debug()));
}

}  // namespace vask
