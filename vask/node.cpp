/*
 * Works on one tree page at a time: edits it through deltas, splits and merges it, looks keys up
 * in it, and turns pages and deltas into bytes and back. A delta reaches a node either through
 * `apply`, which edits a private copy in place, or through `borrowing_successor`, which builds the
 * changed leaf beside the old one. Both rely on keys being stored without the node's shared
 * prefix, so a full key loses `prefix_len` bytes before it is searched for, and gets them back
 * when it leaves the node. Splits and merges change the bounds, hence the prefix, and rewrite the
 * stored keys to match. Broken preconditions stop the process, while bad input bytes come back as
 * errors: decode first, then run `check_invariants` or `link_fits` before using the result.
 */
#include "vask/node.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vask/binary_search.hpp"
#include "vask/fatal.hpp"
#include "vask/log.hpp"
#include "vask/prefix.hpp"

namespace vask {
namespace {

constexpr std::string_view kTarget = "vask::node";

using serialization::Input;
using serialization::Output;

// `out` is taken by reference and shrinks from the front, so consecutive writers continue where
// the last one stopped. A full buffer is fatal because the caller is expected to have sized it
// with `serialized_size`.
void put_byte(std::uint8_t byte, Output& out) {
  if (out.empty()) fatal("serialization buffer smaller than the encoded size");
  out[0] = byte;
  out = out.subspan(1);
}

// The reading counterpart of `put_byte`: it also advances the span, but running out of bytes is
// reported as corruption, since the input comes from storage.
Result<std::uint8_t> take_byte(Input& in) {
  if (in.empty()) return make_unexpected(Error::corruption());
  const std::uint8_t byte = in[0];
  in = in.subspan(1);
  return byte;
}

// Reads `n` items with `read`; a count larger than the bytes left cannot be honest (every item takes at
// least one byte), so it is refused before anything is allocated.
template <typename T, typename Read>
Result<std::vector<T>> read_items(Input& in, std::uint64_t n, Read read) {
  if (n > in.size()) return make_unexpected(Error::corruption());
  std::vector<T> items;
  items.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    auto item = read(in);
    if (!item) return make_unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

bool starts_with(Bytes key, Bytes prefix) {
  // The size test comes first because `std::equal` reads `prefix.size()` bytes of `key`. An empty
  // prefix matches any key.
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// The number of leading bytes two keys share, without a cap.
std::size_t shared_len(Bytes a, Bytes b) {
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t n = 0;
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Id 0 is excluded because the stored form of a node writes 0 for an absent `next` or
// `merging_child`.
bool valid_page_id(PageId pid) { return pid != 0 && pid < pagecache::PAGE_ID_LIMIT; }

std::string opt_debug(const std::optional<PageId>& pid) { return pid ? fmt::format("Some({})", *pid) : "None"; }

std::string keys_debug(const std::vector<IVec>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += keys[i].debug();
  }
  return out + "]";
}

std::vector<IVec>& keys_of(Data& data) { return data.is_leaf() ? data.leaf().keys : data.index().keys; }

// Moves every key of `data` from the shared prefix `old_prefix` to one of `new_len` bytes.
void reencode_keys(Data& data, Bytes old_prefix, std::size_t new_len) {
  // Both prefixes start the same bounds, so equal lengths mean equal bytes and the stored keys are
  // right already.
  if (old_prefix.size() == new_len) return;
  // With old prefix "ab", the stored key "cd" stands for "abcd": it becomes "d" for a `new_len` of
  // 3, and "abcd" for 0.
  for (IVec& key : keys_of(data)) key = prefix::reencode(old_prefix, key, new_len);
}

// Joins several lambdas into one overload set for `std::visit`. A variant alternative without a
// matching lambda fails to compile, so a new kind of delta can't be forgotten in the visits below.
template <typename... F>
struct Visitor : F... {
  using F::operator()...;
};
template <typename... F>
Visitor(F...) -> Visitor<F...>;

}  // namespace

// ---- Data ----

const std::vector<IVec>& Data::keys() const { return is_leaf() ? leaf().keys : index().keys; }

std::uint64_t Data::serialized_size() const {
  // The 1 is the kind byte. The count is added once although two lists follow, because keys and
  // values (or child ids) share it. This sum has to change together with `serialize_into`, which
  // stops the process when the buffer turns out short.
  std::uint64_t size = 1 + serialization::varint_size(len());
  for (const IVec& key : keys()) size += serialization::bytes_size(key.size());
  if (is_leaf()) {
    for (const IVec& value : leaf().values) size += serialization::bytes_size(value.size());
  } else {
    for (const PageId pid : index().pointers) size += serialization::varint_size(pid);
  }
  return size;
}

void Data::serialize_into(Output& out) const {
  put_byte(is_leaf() ? 0 : 1, out);
  serialization::write_varint(len(), out);
  // The whole key list goes out before the first value or child id, and `deserialize` reads the
  // lists back in that order.
  for (const IVec& key : keys()) serialization::write_bytes(key.bytes(), out);
  if (is_leaf()) {
    for (const IVec& value : leaf().values) serialization::write_bytes(value.bytes(), out);
  } else {
    for (const PageId pid : index().pointers) serialization::write_varint(pid, out);
  }
}

Result<Data> Data::deserialize(Input& in) {
  auto kind = take_byte(in);
  if (!kind) return make_unexpected(kind.error());
  // Checked before the count is read, so an unknown kind is refused without interpreting the bytes
  // behind it.
  if (*kind > 1) return make_unexpected(Error::corruption());
  auto n = serialization::read_varint(in);
  if (!n) return make_unexpected(n.error());
  // The same `n` sizes both lists, which is what guarantees one value or child id per key;
  // `check_invariants` does not compare the counts again. Key order is not looked at here.
  auto keys = read_items<IVec>(in, *n, serialization::read_ivec);
  if (!keys) return make_unexpected(keys.error());
  if (*kind == 0) {
    auto values = read_items<IVec>(in, *n, serialization::read_ivec);
    if (!values) return make_unexpected(values.error());
    return Data{Leaf{std::move(*keys), std::move(*values)}};
  }
  // The ids are taken as read; whether a page table can hold them is tested later by
  // `check_invariants`.
  auto pointers = read_items<PageId>(in, *n, serialization::read_varint);
  if (!pointers) return make_unexpected(pointers.error());
  return Data{Index{std::move(*keys), std::move(*pointers)}};
}

std::string Data::debug() const {
  if (is_leaf()) {
    return fmt::format("Leaf(Leaf {{ keys: {}, values: {} }})", keys_debug(leaf().keys), keys_debug(leaf().values));
  }
  return fmt::format("Index(Index {{ keys: {}, pointers: [{}] }})", keys_debug(index().keys),
                     fmt::join(index().pointers, ", "));
}

// ---- Link ----

std::uint64_t Link::serialized_size() const {
  // The 1 is the tag byte. `ParentMergeConfirm` and `ChildMergeCap` have no fields, so the tag is
  // their whole stored form.
  return 1 + std::visit(Visitor{
                            [](const Set& set) {
                              return serialization::bytes_size(set.key.size()) +
                                     serialization::bytes_size(set.value.size());
                            },
                            [](const Del& del) { return serialization::bytes_size(del.key.size()); },
                            [](const ParentMergeIntention& pmi) { return serialization::varint_size(pmi.child); },
                            [](const ParentMergeConfirm&) { return std::uint64_t{0}; },
                            [](const ChildMergeCap&) { return std::uint64_t{0}; },
                            [](const ParentSplit& split) {
                              return serialization::bytes_size(split.at.size()) + serialization::varint_size(split.to);
                            },
                        },
                        value);
}

void Link::serialize_into(Output& out) const {
  // The tag is the alternative's position in `Link::value`, so the declaration order of that
  // variant is part of the stored format. Reordering it, or inserting a kind before the end, would
  // make `deserialize` read existing deltas as something else.
  put_byte(static_cast<std::uint8_t>(value.index()), out);
  std::visit(Visitor{
                 [&](const Set& set) {
                   serialization::write_bytes(set.key.bytes(), out);
                   serialization::write_bytes(set.value.bytes(), out);
                 },
                 [&](const Del& del) { serialization::write_bytes(del.key.bytes(), out); },
                 [&](const ParentMergeIntention& pmi) { serialization::write_varint(pmi.child, out); },
                 [](const ParentMergeConfirm&) {},
                 [](const ChildMergeCap&) {},
                 [&](const ParentSplit& split) {
                   serialization::write_bytes(split.at.bytes(), out);
                   serialization::write_varint(split.to, out);
                 },
             },
             value);
}

// Checks only that the bytes form a delta. Whether it suits a particular node, including whether
// its child id is in range, depends on that node and is left to `link_fits`.
Result<Link> Link::deserialize(Input& in) {
  auto tag = take_byte(in);
  if (!tag) return make_unexpected(tag.error());
  switch (*tag) {
    case 0: {
      auto key = serialization::read_ivec(in);
      if (!key) return make_unexpected(key.error());
      auto value = serialization::read_ivec(in);
      if (!value) return make_unexpected(value.error());
      return Link{Set{std::move(*key), std::move(*value)}};
    }
    case 1: {
      auto key = serialization::read_ivec(in);
      if (!key) return make_unexpected(key.error());
      return Link{Del{std::move(*key)}};
    }
    case 2: {
      auto child = serialization::read_varint(in);
      if (!child) return make_unexpected(child.error());
      return Link{ParentMergeIntention{*child}};
    }
    case 3: return Link{ParentMergeConfirm{}};
    case 4: return Link{ChildMergeCap{}};
    case 5: {
      auto at = serialization::read_ivec(in);
      if (!at) return make_unexpected(at.error());
      auto to = serialization::read_varint(in);
      if (!to) return make_unexpected(to.error());
      return Link{ParentSplit{std::move(*at), *to}};
    }
    default: return make_unexpected(Error::corruption());
  }
}

std::string Link::debug() const {
  return std::visit(Visitor{
                        [](const Set& set) { return fmt::format("Set({}, {})", set.key.debug(), set.value.debug()); },
                        [](const Del& del) { return fmt::format("Del({})", del.key.debug()); },
                        [](const ParentMergeIntention& pmi) { return fmt::format("ParentMergeIntention({})", pmi.child); },
                        [](const ParentMergeConfirm&) { return std::string("ParentMergeConfirm"); },
                        [](const ChildMergeCap&) { return std::string("ChildMergeCap"); },
                        [](const ParentSplit& split) {
                          return fmt::format("ParentSplit({}, {})", split.at.debug(), split.to);
                        },
                    },
                    value);
}

// ---- Node: construction ----

Node Node::new_root(PageId child) {
  Node root;
  // The bounds keep their empty defaults, so the empty key equals `lo`, as an index node's first
  // key must, and every lookup lands on `child`.
  root.data = Data{Index{{IVec()}, {child}}};
  return root;
}

Node Node::new_hoisted_root(PageId left, IVec at, PageId right) {
  Node root;
  // The root has `prefix_len` 0, so the full key `at` is also its stored form. It must not be
  // empty, or the two keys would not ascend.
  root.data = Data{Index{{IVec(), std::move(at)}, {left, right}}};
  return root;
}

// ---- Node: deltas ----

Node Node::copy_with_room(std::size_t extra) const {
  // Starts with an empty leaf in place of the entries, so they are copied just once, below, into
  // vectors that already have the spare room.
  Node copy{prefix_len, next, merging_child, merging, lo, hi, Data{Leaf{}}};
  const auto copy_reserved = [&](const auto& from) {
    std::remove_cvref_t<decltype(from)> to;
    // Reserving has to come before the insert: a plain vector copy need not leave spare capacity,
    // and the first inserted entry could then reallocate and move the whole list.
    to.reserve(from.size() + extra);
    to.insert(to.end(), from.begin(), from.end());
    return to;
  };
  if (is_leaf()) {
    copy.data.value = Leaf{copy_reserved(data.leaf().keys), copy_reserved(data.leaf().values)};
  } else {
    copy.data.value = Index{copy_reserved(data.index().keys), copy_reserved(data.index().pointers)};
  }
  return copy;
}

void Node::check_set_below_hi(const Link::Set& set) const {
  // `hi` is a full key and the Set's key is a stored one, so the prefix is cut from `hi` before
  // comparing. With `prefix_len` 2 and `hi` "abm", a stored "c" passes, while "m" is refused
  // because `hi` is exclusive.
  if (!hi.empty() && compare_bytes(set.key.bytes(), hi.bytes().subspan(prefix_len)) >= 0) {
    fatal(fmt::format("a Set of a key at or above the node's hi: {} on {}", Link{set}.debug(), debug()));
  }
}

void Node::apply(const Link& link) {
  // Once capped, the node's entries may already have been copied into its left sibling, and a
  // later delta would be missing there.
  if (merging) fatal("somehow a link was applied to a node after it was merged");
  std::visit(Visitor{
                 [&](const Link::Set& set) {
                   if (!is_leaf()) fatal("tried to Set a value to an index");
                   check_set_below_hi(set);
                   Leaf& entries = data.leaf();
                   // When the key is absent, `index` is the place that keeps the order: with keys
                   // "a" and "c", a Set of "b" gets 1. Keys and values are then edited at the same
                   // index, since only the position ties them together.
                   const auto position = binary_search::search(entries.keys, set.key.bytes());
                   if (position.found) {
                     entries.values[position.index] = set.value;
                   } else {
                     entries.keys.insert(entries.keys.begin() + static_cast<std::ptrdiff_t>(position.index), set.key);
                     entries.values.insert(entries.values.begin() + static_cast<std::ptrdiff_t>(position.index),
                                           set.value);
                   }
                 },
                 [&](const Link::Del& del) {
                   if (!is_leaf()) fatal("tried to attach a Del to an Index chain");
                   Leaf& entries = data.leaf();
                   const auto position = binary_search::search(entries.keys, del.key.bytes());
                   // Removing an absent key is a valid delta that changes nothing.
                   if (!position.found) return;
                   entries.keys.erase(entries.keys.begin() + static_cast<std::ptrdiff_t>(position.index));
                   entries.values.erase(entries.values.begin() + static_cast<std::ptrdiff_t>(position.index));
                 },
                 [&](const Link::ParentMergeIntention& pmi) {
                   if (merging_child) {
                     fatal(fmt::format("trying to merge {} into node {} which is already merging another child",
                                       link.debug(), debug()));
                   }
                   // Kept until `ParentMergeConfirm`, which carries no id of its own and finds the
                   // entry to remove through this field.
                   merging_child = pmi.child;
                 },
                 [&](const Link::ParentMergeConfirm&) {
                   if (!merging_child) fatal("assertion failed: self.merging_child.is_some()");
                   if (!is_index()) fatal("parent_merge_confirm called on leaf data");
                   Index& entries = data.index();
                   const auto found = std::find(entries.pointers.begin(), entries.pointers.end(), *merging_child);
                   if (found == entries.pointers.end()) fatal("a merge confirmation for a child the parent lacks");
                   // Computed before the erase invalidates `found`. With pointers 4, 7, 9 and
                   // `merging_child` 7, `at` is 1: the second key and page 7 go, and page 4 now
                   // covers the range of both.
                   const auto at = found - entries.pointers.begin();
                   entries.keys.erase(entries.keys.begin() + at);
                   entries.pointers.erase(found);
                   // Clearing the field is what lets the node accept the next
                   // `ParentMergeIntention`.
                   merging_child.reset();
                 },
                 [&](const Link::ChildMergeCap&) { merging = true; },
                 [&](const Link::ParentSplit& split) {
                   if (!is_index()) fatal("tried to attach a ParentSplit to a Leaf chain");
                   Index& entries = data.index();
                   const auto position = binary_search::search(entries.keys, split.at.bytes());
                   // `parent_split` makes no delta for a key that is present, so meeting one here
                   // means the delta was built against different contents.
                   if (position.found) fatal(fmt::format("a ParentSplit of a key the node holds: {}", link.debug()));
                   const auto at = static_cast<std::ptrdiff_t>(position.index);
                   // With keys "", "m" for pages 1, 2, a split at "g" to page 3 gives "", "g", "m"
                   // for pages 1, 3, 2. Page 1 keeps the range below "g" without its own entry
                   // changing.
                   entries.keys.insert(entries.keys.begin() + at, split.at);
                   entries.pointers.insert(entries.pointers.begin() + at, split.to);
                 },
             },
             link.value);
}

// Answers for a delta from storage what `apply` would answer by stopping the process, so it has to
// refuse whatever `apply` refuses. It asks more in places: child ids must be in range, and a split
// point must lie inside the node.
bool Node::link_fits(const Link& link) const {
  if (merging) return false;
  return std::visit(
      Visitor{
          [&](const Link::Set& set) {
            return is_leaf() && (hi.empty() || compare_bytes(set.key.bytes(), hi.bytes().subspan(prefix_len)) < 0);
          },
          [&](const Link::Del&) { return is_leaf(); },
          [&](const Link::ParentMergeIntention& pmi) { return !merging_child && valid_page_id(pmi.child); },
          [&](const Link::ParentMergeConfirm&) {
            if (!merging_child || !is_index()) return false;
            const auto& pointers = data.index().pointers;
            return std::find(pointers.begin(), pointers.end(), *merging_child) != pointers.end();
          },
          [](const Link::ChildMergeCap&) { return true; },
          [&](const Link::ParentSplit& split) {
            // The new entry lies inside the node's range, after its first key (the node's lo).
            if (!is_index() || !valid_page_id(split.to)) return false;
            const Bytes at = split.at.bytes();
            if (!hi.empty() && compare_bytes(at, hi.bytes().subspan(prefix_len)) >= 0) return false;
            const auto position = binary_search::search(data.index().keys, at);
            // Position 0 would put the entry before the first key, which must stay equal to `lo`.
            // With stored keys "c" and "m", a split at "a" is refused and one at "g" is accepted
            // at position 1.
            return !position.found && position.index > 0;
          },
      },
      link.value);
}

bool Node::takes_borrowing(const Link& link) const {
  return is_leaf() && (std::holds_alternative<Link::Set>(link.value) || std::holds_alternative<Link::Del>(link.value));
}

// Builds the new leaf by appending runs of the old one around the changed position. Entries taken
// from the old leaf are borrowed, while the delta's own key and value are pushed as ordinary
// counted strings; `added` and `displaced` record which slots differ, so the counts can be settled
// later.
LeafSuccessor Node::borrowing_successor(const Link* link) const {
  if (!is_leaf()) fatal(fmt::format("a borrowing successor of an index node: {}", debug()));
  if (link != nullptr && merging) fatal("somehow a link was applied to a node after it was merged");
  if (link != nullptr && !takes_borrowing(*link)) {
    fatal(fmt::format("a borrowing successor for {} on {}", link->debug(), debug()));
  }
  // The bounds are copied as ordinary counted strings. Only the entries are borrowed, and only
  // they are touched by `forget_borrowed` and `claim_borrowed`.
  LeafSuccessor successor{Node{prefix_len, next, merging_child, merging, lo, hi, Data{Leaf{}}}, std::nullopt,
                          std::nullopt};
  const Leaf& from = data.leaf();
  Leaf& to = successor.node.data.leaf();
  const std::size_t n = from.keys.size();
  // A Set of a new key is the one case that grows the leaf, by one entry, so this capacity is
  // never exceeded.
  to.keys.reserve(n + 1);
  to.values.reserve(n + 1);
  const auto borrow = [](std::vector<IVec>& into, const std::vector<IVec>& source, std::size_t begin, std::size_t end) {
    IVec::append_borrowed(into, std::span<const IVec>(source).subspan(begin, end - begin));
  };
  if (link == nullptr) {
    borrow(to.keys, from.keys, 0, n);
    borrow(to.values, from.values, 0, n);
  } else if (const auto* set = std::get_if<Link::Set>(&link->value)) {
    check_set_below_hi(*set);
    const auto [at, found] = binary_search::search(from.keys, set->key.bytes());
    if (found) {
      // An overwrite keeps the old key, which stays borrowed, so only the value is marked. The
      // index is the same in both leaves: with keys "a" and "c", a Set of "c" gives index 1 for
      // both.
      successor.added = successor.displaced = LeafSlot{at, false};
      borrow(to.keys, from.keys, 0, n);
    } else {
      // Nothing leaves the original, so `displaced` stays empty and the original will later give
      // up its whole contents.
      successor.added = LeafSlot{at, true};
      borrow(to.keys, from.keys, 0, at);
      to.keys.push_back(set->key);
      borrow(to.keys, from.keys, at, n);
    }
    borrow(to.values, from.values, 0, at);
    to.values.push_back(set->value);
    // An overwrite skips the old value at `at`; an insertion must still take it, since it belongs
    // to the next key. With two entries and `at` 1, the tail is empty in the first case and holds
    // one value in the second.
    borrow(to.values, from.values, found ? at + 1 : at, n);
  } else {
    const auto [at, found] = binary_search::search(from.keys, std::get<Link::Del>(link->value).key.bytes());
    // This index counts in the original leaf; the successor has no such entry. `added` stays empty
    // because a Del brings no strings in.
    if (found) successor.displaced = LeafSlot{at, true};
    // Removing the second of three entries borrows 0 to 1 and 2 to 3. If the key is absent,
    // `after` equals `at` and the two runs together cover the whole leaf.
    const std::size_t after = found ? at + 1 : at;
    borrow(to.keys, from.keys, 0, at);
    borrow(to.keys, from.keys, after, n);
    borrow(to.values, from.values, 0, at);
    borrow(to.values, from.values, after, n);
  }
  return successor;
}

// `keep` must index this leaf: `displaced` when called on the original, `added` when called on the
// successor. The leaf is fit only for destruction afterwards, as its strings have been emptied.
void Node::forget_borrowed(std::optional<LeafSlot> keep) {
  Leaf& entries = data.leaf();
  for (std::size_t i = 0; i < entries.keys.size(); ++i) {
    const bool kept = keep && keep->index == i;
    // A slot without `with_key` came from an overwrite, whose key is shared between both leaves,
    // so that key is given up even though its value is kept.
    if (!kept || !keep->with_key) entries.keys[i].forget();
    if (!kept) entries.values[i].forget();
  }
}

void Node::claim_borrowed(std::optional<LeafSlot> keep) const {
  const Leaf& entries = data.leaf();
  for (std::size_t i = 0; i < entries.keys.size(); ++i) {
    const bool kept = keep && keep->index == i;
    // The skipped strings were pushed as counted copies and have their counts already; a second
    // claim would never be given back. This is the same test as in `forget_borrowed`, and the two
    // must agree.
    if (!kept || !keep->with_key) entries.keys[i].claim();
    if (!kept) entries.values[i].claim();
  }
}

// ---- Node: structure ----

std::pair<Node, Node> Node::split(std::size_t left_count) && {
  const std::size_t n = len();
  if (n < 3) fatal(fmt::format("split of a node with {} entries", n));
  if (left_count == 0 || left_count >= n) fatal(fmt::format("split of {} entries after entry {}", n, left_count));
  // A copy, because `prefix()` is a view into `lo`, and `lo` is moved into the left half before
  // that half's keys are rewritten.
  const std::vector<std::uint8_t> old_prefix(prefix().begin(), prefix().end());

  const std::vector<IVec>& keys = data.keys();
  const Bytes first_right = keys[left_count].bytes();
  // A leaf separates its halves by the shortest prefix of the right half's first key above the left
  // half's last key; an index node by that whole key, which is a bound of its child.
  const std::size_t cut = is_leaf() ? shared_len(keys[left_count - 1].bytes(), first_right) + 1 : first_right.size();
  // Bounds are full keys, so the old prefix is put back. This has to happen before the entries
  // move, as `first_right` views bytes of a key that is about to go to the right half.
  const IVec at = prefix::decode(old_prefix, first_right.first(cut));

  Node right;
  if (is_leaf()) {
    Leaf& entries = data.leaf();
    Leaf tail;
    tail.keys.assign(std::make_move_iterator(entries.keys.begin() + static_cast<std::ptrdiff_t>(left_count)),
                     std::make_move_iterator(entries.keys.end()));
    tail.values.assign(std::make_move_iterator(entries.values.begin() + static_cast<std::ptrdiff_t>(left_count)),
                       std::make_move_iterator(entries.values.end()));
    // The moved-out entries still occupy their slots; cutting both lists to the same length drops
    // them and keeps keys and values paired.
    entries.keys.resize(left_count);
    entries.values.resize(left_count);
    right.data = Data{std::move(tail)};
  } else {
    Index& entries = data.index();
    Index tail;
    tail.keys.assign(std::make_move_iterator(entries.keys.begin() + static_cast<std::ptrdiff_t>(left_count)),
                     std::make_move_iterator(entries.keys.end()));
    tail.pointers.assign(entries.pointers.begin() + static_cast<std::ptrdiff_t>(left_count), entries.pointers.end());
    entries.keys.resize(left_count);
    entries.pointers.resize(left_count);
    right.data = Data{std::move(tail)};
  }

  right.lo = at;
  right.hi = hi;
  right.next = next;
  right.prefix_len = prefix::len_for_bounds(at.bytes(), hi.bytes());
  // Narrower bounds share at least as many bytes as the old ones, since `at` lies between them. A
  // shorter prefix would mean the node's bounds or prefix length were already inconsistent.
  if (right.prefix_len < prefix_len) {
    fatal(fmt::format("new prefix length {} should be greater than or equal to the old prefix length {}",
                      right.prefix_len, prefix_len));
  }
  reencode_keys(right.data, old_prefix, right.prefix_len);

  // `*this` is moved from after this line, which is why the right half copied `hi` and `next`
  // first.
  Node left = std::move(*this);
  left.hi = at;
  left.next.reset();
  // The prefix can grow here. A node from "a" to "b" has prefix length 0; split at "am", its left
  // half runs from "a" to "am" and gets length 1, so a stored "ac" becomes "c".
  left.prefix_len = prefix::len_for_bounds(left.lo.bytes(), at.bytes());
  reencode_keys(left.data, old_prefix, left.prefix_len);

  for (const Node* half : {&left, &right}) {
    if (!half->lo.empty() && !half->hi.empty() && !(half->lo < half->hi)) fatal(half->debug());
  }
  return {std::move(left), std::move(right)};
}

// Builds a new value and leaves both siblings as they are, since other threads may still be
// reading them. `right` must be the direct right neighbour, which is not checked here.
Node Node::receive_merge(const Node& right) const {
  if (is_leaf() != right.is_leaf()) fatal("Can't merge incompatible Data!");
  Node merged = *this;
  // The merged range is wider than either half, so its prefix may be shorter. Joining "a" to "am"
  // (length 1) with "am" to "b" (length 0) gives 0, and the left node's stored "c" becomes "ac"
  // again.
  const std::uint8_t new_len = prefix::len_for_bounds(lo.bytes(), right.hi.bytes());
  reencode_keys(merged.data, prefix(), new_len);
  const Bytes right_prefix = right.prefix();
  auto moved = [&](const IVec& key) {
    return right.prefix_len == new_len ? key : prefix::reencode(right_prefix, key, new_len);
  };
  if (is_leaf()) {
    Leaf& entries = merged.data.leaf();
    // Appending keeps the keys ascending without a search, because the right sibling's keys start
    // at or above this node's `hi`.
    for (const IVec& key : right.data.leaf().keys) entries.keys.push_back(moved(key));
    const auto& values = right.data.leaf().values;
    entries.values.insert(entries.values.end(), values.begin(), values.end());
  } else {
    Index& entries = merged.data.index();
    for (const IVec& key : right.data.index().keys) entries.keys.push_back(moved(key));
    const auto& pointers = right.data.index().pointers;
    entries.pointers.insert(entries.pointers.end(), pointers.begin(), pointers.end());
  }
  merged.prefix_len = new_len;
  // The upper end comes from the right sibling, but `merging` and `merging_child` remain this
  // node's own: the cap on the right sibling must not carry over, or the merged node would refuse
  // further deltas.
  merged.hi = right.hi;
  merged.next = right.next;
  return merged;
}

std::optional<Link> Node::parent_split(Bytes at, PageId to) const {
  if (!is_index()) fatal("tried to attach a ParentSplit to a Leaf chain");
  if (!starts_with(at, prefix())) fatal("a split point outside the parent's shared prefix");
  // The delta holds the stored form: under prefix "ab", the split point "abm" is logged as "m". It
  // therefore fits only a node with this same prefix length.
  const Bytes stored = at.subspan(prefix_len);
  // Checked here because `apply` treats a key that is already present as fatal.
  if (binary_search::search(data.index().keys, stored).found) {
    VASK_DEBUG(kTarget, "parent_split skipped because parent already contains child at split point due to deep race");
    return std::nullopt;
  }
  return Link{Link::ParentSplit{IVec(stored), to}};
}

// ---- Node: lookups ----

Bytes Node::prefix_encode(Bytes key) const {
  // A key between the bounds necessarily starts with the prefix they share, so this test alone
  // makes it right to drop `prefix_len` bytes unseen. The result is a view into `key` and lives no
  // longer than its bytes.
  const bool in_range = compare_bytes(lo.bytes(), key) <= 0 && (hi.empty() || compare_bytes(key, hi.bytes()) < 0);
  if (!in_range) fatal(fmt::format("key {} lies outside the node {}", bytes_debug(key), debug()));
  return key.subspan(prefix_len);
}

std::pair<IVec, std::optional<IVec>> Node::node_kv_pair(Bytes key) const {
  // Runs even when the entry exists, because it enforces the range: the lookup below would simply
  // report a key outside the node as absent.
  const Bytes stored = prefix_encode(key);
  if (auto entry = leaf_pair_for_key(key)) return {*entry->key, *entry->value};
  return {IVec(stored), std::nullopt};
}

std::optional<LeafEntry> Node::leaf_pair_for_key(Bytes key) const {
  if (!is_leaf()) fatal("leaf_pair_for_key called on index node");
  // A key without the prefix can't be in this leaf, so it counts as absent and does not stop the
  // process as in `prefix_encode`.
  if (!starts_with(key, prefix())) return std::nullopt;
  const Leaf& entries = data.leaf();
  // The value's line is on its way while the keys are searched.
  binary_search::prefetch_strings(entries.values.data(), entries.values.size());
  const auto position = binary_search::search(entries.keys, key.subspan(prefix_len));
  if (!position.found) return std::nullopt;
  // Points into the node's own vectors, so the entry is valid only while the node is alive and
  // unchanged.
  return LeafEntry{&entries.keys[position.index], &entries.values[position.index]};
}

std::pair<std::size_t, PageId> Node::index_next_node(Bytes key) const {
  if (!is_index()) fatal("index_next_node called on leaf");
  if (!starts_with(key, prefix())) fatal("failed to traverse index");
  const Index& entries = data.index();
  // Picks the last entry not above the key: with keys "", "g", "m" for pages 1, 3, 2, the key "h"
  // gives position 1 and page 3. No position means the key is below the first entry, which is
  // `lo`. `hi` is not compared, so a key beyond it that shares the prefix gets the last child.
  const auto position = binary_search::binary_search_lub(key.subspan(prefix_len), entries.keys);
  if (!position) fatal("failed to traverse index");
  return {*position, entries.pointers[*position]};
}

std::optional<std::pair<IVec, IVec>> Node::successor(const Bound& bound) const {
  if (!is_leaf()) fatal("successor called on an index node");
  const Leaf& entries = data.leaf();
  // A bound below this leaf is raised to `lo`, so a scan arriving from a left sibling starts at
  // the first entry here.
  const IVec& target = bound.kind == Bound::Kind::Unbounded || bound.key < lo ? lo : bound.key;
  std::size_t i = binary_search::search(entries.keys, prefix_encode(target.bytes())).index;
  // An excluded bound steps over an equal entry: with keys "b" and "d", excluding "b" gives "d",
  // and so does excluding "c", without a step. The prefix test is needed because a bound below
  // `lo` may lack the prefix or be shorter than it.
  if (bound.kind == Bound::Kind::Excluded && i < entries.keys.size() && starts_with(bound.key.bytes(), prefix()) &&
      compare_bytes(entries.keys[i].bytes(), bound.key.bytes().subspan(prefix_len)) == 0) {
    ++i;
  }
  // Speaks for this leaf only; a right sibling may still hold a later entry.
  if (i == entries.keys.size()) return std::nullopt;
  return std::pair(prefix::decode(prefix(), entries.keys[i].bytes()), entries.values[i]);
}

std::optional<std::pair<IVec, IVec>> Node::predecessor(const Bound& bound) const {
  if (!is_leaf()) fatal("predecessor called on an index node");
  const Leaf& entries = data.leaf();
  std::size_t candidate = 0;
  if (bound.kind == Bound::Kind::Unbounded) {
    if (entries.keys.empty()) return std::nullopt;
    candidate = entries.keys.size() - 1;
  } else {
    Bytes stored;
    if (bound.kind == Bound::Kind::Included) {
      stored = prefix_encode(bound.key.bytes());
    } else {
      // An exclusive bound may equal hi, which lies outside the node.
      if (!starts_with(bound.key.bytes(), prefix())) fatal("predecessor bound outside the node's shared prefix");
      // For a bound equal to `hi` the search ends past the last key, so the last entry is chosen.
      stored = bound.key.bytes().subspan(prefix_len);
    }
    // With keys "b", "d", "f": including "d" picks "d", excluding "d" steps back to "b", and
    // including "e" lands between and picks "d". Position 0 without an included match leaves
    // nothing lower in this leaf.
    const auto position = binary_search::search(entries.keys, stored);
    if (position.found && bound.kind == Bound::Kind::Included) {
      candidate = position.index;
    } else if (position.index == 0) {
      return std::nullopt;
    } else {
      candidate = position.index - 1;
    }
  }
  return std::pair(prefix::decode(prefix(), entries.keys[candidate].bytes()), entries.values[candidate]);
}

bool Node::contains_lower_bound(const Bound& bound, bool forward) const {
  switch (bound.kind) {
    case Bound::Kind::Included: return lo <= bound.key;
    // The last term matters only for a backward scan with an empty bound key on a node whose `lo`
    // is empty too, where the first two terms are both false.
    case Bound::Kind::Excluded: return lo < bound.key || (forward && lo == bound.key) || lo.empty();
    case Bound::Kind::Unbounded: return forward ? lo.empty() : hi.empty();
  }
  return false;
}

// ---- Node: checks and stored form ----

std::optional<std::string> Node::check_invariants() const {
  // Comes first because the checks below cut `prefix_len` bytes from `lo` and `hi`, which is valid
  // only once the length is known to fit them. A shorter prefix than possible is accepted, as the
  // keys can still be read correctly with it.
  if (prefix_len > prefix::len_for_bounds(lo.bytes(), hi.bytes())) {
    return fmt::format("prefix length {} exceeds the prefix its bounds share", prefix_len);
  }
  if (!lo.empty() && !hi.empty() && !(lo < hi)) return std::string("lo is not below hi");
  const std::vector<IVec>& keys = data.keys();
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (!(keys[i - 1] < keys[i])) return fmt::format("keys do not ascend at position {}", i);
  }
  if (!keys.empty()) {
    // The order has been verified by now, so testing the first key against `lo` and the last
    // against `hi` covers the ones between.
    if (compare_bytes(keys.front().bytes(), lo.bytes().subspan(prefix_len)) < 0) return std::string("a key below lo");
    if (!hi.empty() && compare_bytes(keys.back().bytes(), hi.bytes().subspan(prefix_len)) >= 0) {
      return std::string("a key at or above hi");
    }
  }
  if ((next && !valid_page_id(*next)) || (merging_child && !valid_page_id(*merging_child))) {
    return std::string("a sibling or merging child id outside the page table");
  }
  if (merging_child && !is_index()) return std::string("a leaf merging a child");
  if (is_index()) {
    const Index& entries = data.index();
    if (entries.keys.empty()) return std::string("an index node without children");
    // Lookups depend on this: `index_next_node` finds a child for any key from `lo` upwards only
    // if the first entry starts there.
    if (compare_bytes(entries.keys.front().bytes(), lo.bytes().subspan(prefix_len)) != 0) {
      return std::string("an index node whose first key is not its lo");
    }
    if (!std::all_of(entries.pointers.begin(), entries.pointers.end(), valid_page_id)) {
      return std::string("a child id outside the page table");
    }
  }
  return std::nullopt;
}

std::uint64_t Node::serialized_size() const {
  // The 2 stands for the `merging` and `prefix_len` bytes. An absent page id is counted as the 0
  // that `serialize_into` writes for it.
  return serialization::varint_size(next.value_or(0)) + serialization::varint_size(merging_child.value_or(0)) + 2 +
         serialization::bytes_size(lo.size()) + serialization::bytes_size(hi.size()) + data.serialized_size();
}

void Node::serialize_into(Output& out) const {
  serialization::write_varint(next.value_or(0), out);
  serialization::write_varint(merging_child.value_or(0), out);
  put_byte(merging ? 1 : 0, out);
  put_byte(prefix_len, out);
  serialization::write_bytes(lo.bytes(), out);
  serialization::write_bytes(hi.bytes(), out);
  data.serialize_into(out);
}

// Reads the fields in the order `serialize_into` writes them and checks nothing about how they fit
// together. Until `check_invariants` has passed, `prefix_len` may exceed the length of `lo`, so
// `prefix()` and the lookups built on it must not be used.
Result<Node> Node::deserialize(Input& in) {
  Node node;
  auto next = serialization::read_varint(in);
  if (!next) return make_unexpected(next.error());
  if (*next != 0) node.next = *next;
  auto merging_child = serialization::read_varint(in);
  if (!merging_child) return make_unexpected(merging_child.error());
  if (*merging_child != 0) node.merging_child = *merging_child;
  auto merging = take_byte(in);
  if (!merging) return make_unexpected(merging.error());
  node.merging = *merging != 0;
  auto prefix_len = take_byte(in);
  if (!prefix_len) return make_unexpected(prefix_len.error());
  node.prefix_len = *prefix_len;
  auto lo = serialization::read_ivec(in);
  if (!lo) return make_unexpected(lo.error());
  node.lo = std::move(*lo);
  auto hi = serialization::read_ivec(in);
  if (!hi) return make_unexpected(hi.error());
  node.hi = std::move(*hi);
  auto data = Data::deserialize(in);
  if (!data) return make_unexpected(data.error());
  node.data = std::move(*data);
  return node;
}

// Keys are printed in stored form, without the shared prefix. `prefix()` is not called, so a node
// with inconsistent bounds can still be printed in a fatal message.
std::string Node::debug() const {
  return fmt::format("Node {{ prefix_len: {}, next: {}, merging_child: {}, merging: {}, lo: {}, hi: {}, data: {} }}",
                     prefix_len, opt_debug(next), opt_debug(merging_child), merging, lo.debug(), hi.debug(),
                     data.debug());
}

}  // namespace vask
