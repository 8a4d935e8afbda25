// Tree pages: `Node`, a page's materialised version (bounds, shared prefix length, right sibling, merge
// state and its entries `Data`), and `Link`, a delta the page cache logs and applies to a node. Both have
// a stored form (the payload of log messages and blob files) through `serialization::Codec`, and every
// single-node operation the tree needs: applying deltas, lookups, splitting, merging, parent entries and
// root construction.
//
// Keys inside a node are node-relative: the first `prefix_len` bytes of `lo` are left out (prefix.hpp).
// A node value is never changed while other threads can see it: the page cache hands out shared
// read-only nodes, and every change is made on a private copy that is then published by compare-and-swap.
// The operations keep the invariants below and stop the process when a caller breaks a precondition (an
// engine defect); nodes decoded from storage are checked with `check_invariants` before use, so damaged
// stored bytes become errors instead.
//
// Invariants: keys strictly ascending; one count for keys and values (or child ids); every full key k
// satisfies lo <= k, and k < hi when hi is not empty; lo < hi when both are set; prefix_len is the shared
// prefix of lo and hi (0 when either is empty); an index node's first key is its lo; a merging node
// receives no delta; an index node merges at most one child at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vask/bound.hpp"
#include "vask/error.hpp"
#include "vask/ivec.hpp"
#include "vask/pagecache/types.hpp"
#include "vask/serialization.hpp"

namespace vask {

using pagecache::PageId;

struct Leaf {
  std::vector<IVec> keys;
  std::vector<IVec> values;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

struct Index {
  std::vector<IVec> keys;
  std::vector<PageId> pointers;
  friend bool operator==(const Index&, const Index&) = default;
};

// A node's entries. Stored form: kind byte (0 leaf, 1 index), varint count n, n keys as byte strings,
// then n values as byte strings or n child ids as varints.
struct Data {
  std::variant<Leaf, Index> value;

  bool is_leaf() const { return std::holds_alternative<Leaf>(value); }
  bool is_index() const { return std::holds_alternative<Index>(value); }
  const Leaf& leaf() const { return std::get<Leaf>(value); }
  Leaf& leaf() { return std::get<Leaf>(value); }
  const Index& index() const { return std::get<Index>(value); }
  Index& index() { return std::get<Index>(value); }
  const std::vector<IVec>& keys() const;
  std::size_t len() const { return keys().size(); }

  std::uint64_t serialized_size() const;
  void serialize_into(serialization::Output& out) const;
  static Result<Data> deserialize(serialization::Input& in);

  // Leaf(Leaf { keys: [...], values: [...] }) or Index(Index { keys: [...], pointers: [...] })
  std::string debug() const;

  friend bool operator==(const Data&, const Data&) = default;
};

// One delta of a page. Stored form: a tag byte (0 Set, 1 Del, 2 ParentMergeIntention,
// 3 ParentMergeConfirm, 4 ChildMergeCap, 5 ParentSplit), then the fields (byte strings and child ids as
// varints, in declaration order).
struct Link {
  // Leaf: insert or overwrite an entry (the key in the node's stored form).
  struct Set {
    IVec key;
    IVec value;
    friend bool operator==(const Set&, const Set&) = default;
  };
  // Leaf: remove an entry if present.
  struct Del {
    IVec key;
    friend bool operator==(const Del&, const Del&) = default;
  };
  // Index: this child is about to be merged into its left sibling.
  struct ParentMergeIntention {
    PageId child;
    friend bool operator==(const ParentMergeIntention&, const ParentMergeIntention&) = default;
  };
  // Index: the recorded child was merged; its entry goes.
  struct ParentMergeConfirm {
    friend bool operator==(const ParentMergeConfirm&, const ParentMergeConfirm&) = default;
  };
  // The node is being merged into its left sibling and takes no further delta.
  struct ChildMergeCap {
    friend bool operator==(const ChildMergeCap&, const ChildMergeCap&) = default;
  };
  // Index: a child split; the entry (split point `at`, in the node's stored form -> page `to`) goes in.
  // Logging this in place of the whole index page keeps a split's cost independent of the parent's size.
  struct ParentSplit {
    IVec at;
    PageId to;
    friend bool operator==(const ParentSplit&, const ParentSplit&) = default;
  };

  std::variant<Set, Del, ParentMergeIntention, ParentMergeConfirm, ChildMergeCap, ParentSplit> value;

  std::uint64_t serialized_size() const;
  void serialize_into(serialization::Output& out) const;
  static Result<Link> deserialize(serialization::Input& in);

  // Set([97], [98]), Del([97]), ParentMergeIntention(7), ParentMergeConfirm, ChildMergeCap,
  // ParentSplit([97], 7)
  std::string debug() const;

  friend bool operator==(const Link&, const Link&) = default;
};

// References into a leaf: the stored key and its value.
struct LeafEntry {
  const IVec* key;
  const IVec* value;
};

// An entry of a leaf, or only its value.
struct LeafSlot {
  std::size_t index = 0;
  bool with_key = false;
};

struct LeafSuccessor;

struct Node {
  std::uint8_t prefix_len = 0;
  std::optional<PageId> next;
  std::optional<PageId> merging_child;
  bool merging = false;
  // Inclusive low bound (full key); empty: the lowest key of the level.
  IVec lo;
  // Exclusive high bound (full key); empty: no upper bound.
  IVec hi;
  Data data{Leaf{}};

  // The empty leaf of a new tree: both bounds empty, no entries.
  static Node empty_leaf() { return Node{}; }
  // An index root whose only entry is the empty key pointing at `child`.
  static Node new_root(PageId child);
  // An index root over a split root: (empty key -> left) and (at -> right).
  static Node new_hoisted_root(PageId left, IVec at, PageId right);

  bool is_leaf() const { return data.is_leaf(); }
  bool is_index() const { return data.is_index(); }
  std::size_t len() const { return data.len(); }
  // The shared prefix of every full key: lo[0..prefix_len].
  Bytes prefix() const { return lo.bytes().first(prefix_len); }

  // Applies one delta in place. A capped node, or a delta of the wrong kind for the node, is an engine
  // defect (see link_fits).
  void apply(const Link& link);
  // A copy with room for `extra` more entries, so that applying a delta to it allocates nothing more.
  Node copy_with_room(std::size_t extra) const;
  // Whether `apply` accepts the delta: the check reassembly runs on deltas read from storage.
  bool link_fits(const Link& link) const;
  // Whether `borrowing_successor` takes the delta: a Set or a Del on a leaf.
  bool takes_borrowing(const Link& link) const;
  // This leaf with a Set or Del applied, or unchanged without a delta, sharing its strings uncounted
  // (see LeafSuccessor).
  LeafSuccessor borrowing_successor(const Link* link) const;
  // The two ends of a LeafSuccessor, on a leaf's entries except those of `keep`: empties their strings
  // without giving back their counts, or gives each string a count of its own.
  void forget_borrowed(std::optional<LeafSlot> keep);
  void claim_borrowed(std::optional<LeafSlot> keep) const;

  // Splits a node of at least 3 entries: the left half keeps the first `left_count` entries (at least 1,
  // fewer than len()) and gets hi = the split point and no `next` (the caller links it to the right
  // half's page); the right half gets the rest, lo = the split point and the old hi and next.
  std::pair<Node, Node> split(std::size_t left_count) &&;
  // The even split: the left half keeps the first n/2 + 1 entries.
  std::pair<Node, Node> split() && { return std::move(*this).split(len() / 2 + 1); }
  // This node (the left sibling) with the entries of its right sibling appended; hi and next become the
  // right sibling's.
  Node receive_merge(const Node& right) const;
  // The delta that adds the entry (split point `at`, a full key -> page `to`) to this index node; none
  // when a key equal to the split point is present already (another thread finished the same split).
  std::optional<Link> parent_split(Bytes at, PageId to) const;

  // `key` without the node's shared prefix; the key must lie within [lo, hi).
  Bytes prefix_encode(Bytes key) const;
  // A leaf's stored form of `key` (a key within [lo, hi)) and its current value if present.
  std::pair<IVec, std::optional<IVec>> node_kv_pair(Bytes key) const;
  // A leaf's stored key and value for the full key `key`, or none.
  std::optional<LeafEntry> leaf_pair_for_key(Bytes key) const;
  // An index node's entry position and child page covering `key` (a key not below lo).
  std::pair<std::size_t, PageId> index_next_node(Bytes key) const;

  // Leaf iteration support: the first entry at or after the lower bound, the last one at or before the
  // upper bound (full key, value), or none.
  std::optional<std::pair<IVec, IVec>> successor(const Bound& bound) const;
  std::optional<std::pair<IVec, IVec>> predecessor(const Bound& bound) const;
  // Whether the node's range reaches down to the bound, in the direction of the iteration.
  bool contains_lower_bound(const Bound& bound, bool forward) const;

  // The first broken invariant of a node read from storage, or none. Checks what is cheap: ascending
  // keys, the shared prefix within the bounds, lo < hi, an index node's first key equal to its lo, and
  // child and sibling ids that a page table can hold (never 0).
  std::optional<std::string> check_invariants() const;

  // Stored form: next and merging_child as varints (0 = none), merging (1 byte, non-zero = true),
  // prefix_len (1 byte), lo and hi as byte strings, then the data.
  std::uint64_t serialized_size() const;
  void serialize_into(serialization::Output& out) const;
  static Result<Node> deserialize(serialization::Input& in);

  // Node { prefix_len: 0, next: None, merging_child: None, merging: false, lo: [], hi: [], data: ... }
  std::string debug() const;

  friend bool operator==(const Node&, const Node&) = default;

 private:
  // A Set at or above hi is an engine defect.
  void check_set_below_hi(const Link::Set& set) const;
};

// A leaf copied (with at most one Set or Del applied) without counting the strings it shares with the
// leaf it was copied from: it borrows them, so that a write does not touch the reference count of every
// value it leaves alone (each on a cold cache line, and dropped again on another thread when the old
// version is reclaimed). Exactly one of the two leaves ends up holding the shared strings' counts:
// - the successor replaced the original: once no reader can see the original, it gives up every string
//   but the ones the delta displaced (`forget_borrowed(displaced)`), then is destroyed;
// - the successor is dropped unpublished: it gives up every string but the ones the delta brought in
//   (`forget_borrowed(added)`), then is destroyed; the original keeps everything;
// - the successor outlives the original's place in the page (another writer replaced it): while the
//   original is still readable it takes counts of its own (`claim_borrowed(added)`).
struct LeafSuccessor {
  Node node;
  // In `node`: the entry (an inserted key) or the value (an overwrite) the delta brought in.
  std::optional<LeafSlot> added;
  // In the original: the entry (a removal) or the value (an overwrite) the delta displaced.
  std::optional<LeafSlot> displaced;
};

}  // namespace vask
