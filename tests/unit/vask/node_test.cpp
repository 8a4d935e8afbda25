/*
 * Builds tree nodes by hand and checks how they are encoded, validated, changed by deltas, split,
 * merged and searched. A node covers keys from lo up to but not including hi and stores them
 * without the prefix both bounds share, so most tests go through leaf(), which strips that prefix,
 * and full_keys(), which puts it back. Deltas are Link values: link_fits() tells whether one may
 * be applied, and apply() stops the process on one that does not fit. The borrowing tests follow a
 * successor that shares strings with its original without counting them, through the ways such a
 * pair may end.
 */
#include "vask/node.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "vask/binary_search.hpp"
#include "vask/prefix.hpp"
#include "tests/unit/vask/support/support.hpp"

namespace vask {
namespace {

using testing::bytes_of;
using testing::text;

IVec iv(std::string_view text) { return IVec(text); }

Bytes b(std::string_view text) { return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

std::vector<IVec> ivs(std::initializer_list<std::string_view> texts) {
  std::vector<IVec> out;
  for (const auto text : texts) out.push_back(iv(text));
  return out;
}

// A leaf whose stored keys are the given full keys without the shared prefix of lo and hi.
Node leaf(std::string_view lo, std::string_view hi, std::initializer_list<std::string_view> full_keys) {
  // Bounds come first because the prefix length is derived from them and every key is cut by it.
  // Each key must therefore begin with the prefix lo and hi share. Neither order nor range is
  // checked, which lets the invariant tests build bad nodes on purpose.
  Node node;
  node.lo = iv(lo);
  node.hi = iv(hi);
  node.prefix_len = prefix::len_for_bounds(b(lo), b(hi));
  Leaf entries;
  for (const auto key : full_keys) {
    entries.keys.push_back(iv(key.substr(node.prefix_len)));
    // The value is "v" plus the full key, not the stored one: "abcx" between "abc" and "abd" is
    // stored as "cx" with the value "vabcx".
    entries.values.push_back(iv(std::string("v") + std::string(key)));
  }
  node.data = Data{std::move(entries)};
  return node;
}

// The node's keys in full form.
std::vector<std::string> full_keys(const Node& node) {
  std::vector<std::string> out;
  for (const IVec& key : node.data.keys()) {
    const IVec full = prefix::decode(node.prefix(), key.bytes());
    out.emplace_back(reinterpret_cast<const char*>(full.data()), full.size());
  }
  return out;
}

template <typename T>
std::vector<std::uint8_t> encode(const T& value) {
  return serialization::serialize(value);
}

template <typename T>
Result<T> decode(const std::vector<std::uint8_t>& bytes) {
  // Input left over after the value goes unnoticed here, so tests that need an exact length
  // compare sizes themselves.
  serialization::Input in(bytes);
  return T::deserialize(in);
}


TEST(NodeFormat, GoldenBytesRoundTrip) {
  EXPECT_EQ(encode(Node::empty_leaf()), bytes_of({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(Node::new_root(5)), bytes_of({0, 0, 0, 0, 0, 0, 1, 1, 0, 5}));
  EXPECT_EQ(decode<Node>(bytes_of({0, 0, 0, 0, 0, 0, 1, 1, 0, 5})).value(), Node::new_root(5));
  EXPECT_FALSE(decode<Node>(encode(Node::empty_leaf())).value().next);

  struct Case {
    Link link;
    std::vector<std::uint8_t> bytes;
  };
  // The first byte tells the kinds of link apart. Page id 7 takes one byte and 300 takes two, so
  // serialized_size() has to depend on the id's value to match.
  const Case cases[] = {
      {Link{Link::Set{iv("a"), iv("b")}}, bytes_of({0x00, 0x01, 0x61, 0x01, 0x62})},
      {Link{Link::Del{iv("a")}}, bytes_of({0x01, 0x01, 0x61})},
      {Link{Link::ParentMergeIntention{7}}, bytes_of({0x02, 0x07})},
      {Link{Link::ParentMergeConfirm{}}, bytes_of({0x03})},
      {Link{Link::ChildMergeCap{}}, bytes_of({0x04})},
      {Link{Link::ParentSplit{iv("g"), 300}}, bytes_of({0x05, 0x01, 0x67, 0xF1, 0x3C})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.link), c.bytes) << c.link.debug();
    EXPECT_EQ(c.link.serialized_size(), c.bytes.size());
    EXPECT_EQ(decode<Link>(c.bytes).value(), c.link);
  }

  // A full node survives the trip; its size is exact.
  Node node = leaf("abc", "abd", {"abc", "abcx"});
  node.next = 300;
  node.merging = true;
  const auto bytes = encode(node);
  EXPECT_EQ(bytes.size(), node.serialized_size());
  EXPECT_EQ(decode<Node>(bytes).value(), node);
}

TEST(NodeFormat, DamagedInputIsCorruption) {
  // A merging byte of 2 reads as true.
  EXPECT_TRUE(decode<Node>(bytes_of({0, 0, 2, 0, 0, 0, 0, 0})).value().merging);
  const std::vector<std::uint8_t> empty;
  EXPECT_TRUE(decode<Node>(empty).error().is<Error::Corruption>());
  EXPECT_TRUE(decode<Data>(empty).error().is<Error::Corruption>());
  EXPECT_TRUE(decode<Link>(empty).error().is<Error::Corruption>());
  EXPECT_TRUE(decode<Data>(bytes_of({2, 0})).error().is<Error::Corruption>());
  // 5 is the leading byte of a ParentSplit, here with neither key nor page id behind it.
  EXPECT_TRUE(decode<Link>(bytes_of({5})).error().is<Error::Corruption>());
  // A count larger than the bytes left is refused before anything is allocated.
  EXPECT_TRUE(decode<Data>(bytes_of({0, 250, 0, 0, 0x10})).error().is<Error::Corruption>());
  // Every truncation of a real node fails cleanly.
  const auto whole = encode(leaf("", "", {"k1", "k2", "k3"}));
  // n stops one short of the full length, since the whole encoding does decode.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(decode<Node>(std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n))));
  }
}

TEST(NodeInvariants, CheapChecksOfDecodedNodes) {
  // check_invariants() yields a value only when a rule is broken, so a false result means the node
  // passed.
  EXPECT_FALSE(Node::empty_leaf().check_invariants());
  EXPECT_FALSE(Node::new_root(2).check_invariants());
  EXPECT_FALSE(leaf("abc", "abd", {"abc", "abcz"}).check_invariants());

  struct Case {
    std::string name;
    Node node;
  };
  // Each case breaks a node in one way and keeps the rest plausible, so a failure points at the
  // rule named in the case.
  std::vector<Case> broken;
  {
    // leaf() keeps the order it is given, so the keys really are stored as b, a.
    Node n = leaf("", "", {"b", "a"});
    broken.push_back({"descending keys", n});
  }
  {
    Node n = leaf("a", "b", {"a"});
    // "a" and "b" share no bytes, so leaf() had set 0; a length of 1 claims a common byte that
    // does not exist.
    n.prefix_len = 1;
    broken.push_back({"prefix longer than the bounds share", n});
  }
  {
    Node n = leaf("b", "a", {});
    broken.push_back({"lo above hi", n});
  }
  {
    Node n = leaf("", "m", {"a", "z"});
    broken.push_back({"a key at hi or above", n});
  }
  {
    Node n = Node::new_root(0);
    broken.push_back({"child id 0", n});
  }
  {
    // The limit itself is already refused, so valid child ids run from 1 to PAGE_ID_LIMIT - 1.
    Node n = Node::new_root(pagecache::PAGE_ID_LIMIT);
    broken.push_back({"child id past the table", n});
  }
  {
    Node n = Node::new_root(3);
    // The first key of an index must equal its lo without the shared prefix. Here lo is empty, so
    // "x" would leave the range below "x" without a child.
    n.data.index().keys[0] = iv("x");
    broken.push_back({"index without its lo as first key", n});
  }
  {
    Node n = Node::empty_leaf();
    n.merging_child = 4;
    broken.push_back({"leaf merging a child", n});
  }
  for (const Case& c : broken) EXPECT_TRUE(c.node.check_invariants()) << c.name;
}

TEST(NodePrefix, BoundsDecideTheSharedPrefix) {
  Node node = leaf("abc", "abd", {"abcx"});
  // The bounds share "ab", so two bytes are cut from "abcx" and "cx" remains.
  EXPECT_EQ(node.prefix_len, 2);
  EXPECT_EQ(text(node.data.keys()[0]), "cx");
  // An empty hi has no bytes to share, so the prefix is empty and keys are stored whole, however
  // long lo is.
  EXPECT_EQ(leaf("abc", "", {"abcx"}).prefix_len, 0);
  const std::string long_lo(300, 'q');
  // The bounds share 300 bytes, but the length is capped at 255; the other 45 stay in each stored
  // key.
  EXPECT_EQ(prefix::len_for_bounds(b(long_lo + "a"), b(long_lo + "b")), 255);
}

TEST(NodeApply, DeltasOnLeavesAndIndexNodes) {
  Node node = leaf("", "", {"a"});
  // Setting a key the leaf already holds replaces its value and adds no entry.
  node.apply(Link{Link::Set{iv("a"), iv("new")}});
  EXPECT_EQ(node.len(), 1u);
  EXPECT_EQ(text(node.data.leaf().values[0]), "new");
  // c is set before b, so the second insert has to land in the middle to keep the keys sorted.
  node.apply(Link{Link::Set{iv("c"), iv("c1")}});
  node.apply(Link{Link::Set{iv("b"), iv("b1")}});
  EXPECT_EQ(full_keys(node), (std::vector<std::string>{"a", "b", "c"}));
  const Node before = node;
  // Removing an absent key is allowed and changes nothing.
  node.apply(Link{Link::Del{iv("zz")}});
  EXPECT_EQ(node, before);
  node.apply(Link{Link::Del{iv("b")}});
  EXPECT_EQ(full_keys(node), (std::vector<std::string>{"a", "c"}));

  // The confirmation removes the recorded child wherever it stands.
  Node index = Node::new_hoisted_root(2, iv("m"), 3);
  index.data.index().keys.push_back(iv("t"));
  index.data.index().pointers.push_back(4);
  // A merge takes two deltas: the intention records child 3 and the confirmation drops its key and
  // pointer together, turning children 2, 3, 4 into 2, 4. While one child is recorded, an
  // intention for another does not fit.
  index.apply(Link{Link::ParentMergeIntention{3}});
  EXPECT_EQ(index.merging_child, 3u);
  EXPECT_FALSE(index.link_fits(Link{Link::ParentMergeIntention{4}}));
  index.apply(Link{Link::ParentMergeConfirm{}});
  EXPECT_FALSE(index.merging_child);
  EXPECT_EQ(index.data.index().pointers, (std::vector<PageId>{2, 4}));
  EXPECT_EQ(index.data.index().keys, ivs({"", "t"}));

  // The cap marks the node as merged into its sibling; after it even a removal no longer fits.
  node.apply(Link{Link::ChildMergeCap{}});
  EXPECT_TRUE(node.merging);
  EXPECT_FALSE(node.link_fits(Link{Link::Del{iv("a")}}));
}

TEST(NodeApply, ACopyWithRoomKeepsEveryFieldAndTakesADeltaInPlace) {
  Node node = leaf("ka", "kz", {"kb", "kd"});
  node.next = 7;
  node.merging_child = 8;
  node.merging = true;
  Node index = Node::new_hoisted_root(2, iv("m"), 3);
  index.next = 9;
  for (const Node* original : {&node, &index}) {
    const Node copy = original->copy_with_room(1);
    EXPECT_EQ(copy, *original);
    // Spare capacity is what lets the next insert go in without moving the entries.
    EXPECT_GT(copy.data.keys().capacity(), copy.len());
  }
  // The cap would make apply() stop the process, so both merge marks are cleared before the delta.
  node.merging = false;
  node.merging_child.reset();
  Node copy = node.copy_with_room(1);
  const IVec* keys_before = copy.data.keys().data();
  // A link carries the key in stored form: "ka" and "kz" share "k", so "c" stands for "kc".
  copy.apply(Link{Link::Set{iv("c"), iv("vkc")}});
  // An unchanged buffer address proves that the insert did not reallocate.
  EXPECT_EQ(copy.data.keys().data(), keys_before);
  EXPECT_EQ(full_keys(copy), (std::vector<std::string>{"kb", "kc", "kd"}));
}

// Values longer than an inline string, so that every copy and drop goes through the shared count and
// the sanitizers see a count that is lost or given back twice.
std::string long_value(std::string_view key) { return std::string(key) + std::string(40, '.'); }

// The bounds stay empty, so there is no prefix and stored keys equal full keys.
Node leaf_with_long_values(std::initializer_list<std::string_view> keys) {
  Node node;
  Leaf entries;
  for (const auto key : keys) {
    entries.keys.push_back(iv(key));
    entries.values.push_back(iv(long_value(key)));
  }
  node.data = Data{std::move(entries)};
  return node;
}

TEST(NodeBorrowing, ASuccessorEqualsTheCountedCopyAndNamesTheEntriesItAddedAndDisplaced) {
  const struct {
    const char* name;
    std::optional<Link> link;
    // A slot in the successor, counted after the delta: inserting z behind b, c, e gives index 3,
    // which the original does not have.
    std::optional<LeafSlot> added;
    // A slot in the original, counted before the delta: removing e gives index 2. An overwrite
    // keeps the key and exchanges only the value, so with_key is false on both sides.
    std::optional<LeafSlot> displaced;
  } cases[] = {
      {"no delta", std::nullopt, std::nullopt, std::nullopt},
      {"overwrite", Link{Link::Set{iv("c"), iv(long_value("new"))}}, LeafSlot{1, false}, LeafSlot{1, false}},
      {"insert first", Link{Link::Set{iv("a"), iv(long_value("a"))}}, LeafSlot{0, true}, std::nullopt},
      {"insert middle", Link{Link::Set{iv("d"), iv(long_value("d"))}}, LeafSlot{2, true}, std::nullopt},
      {"insert last", Link{Link::Set{iv("z"), iv(long_value("z"))}}, LeafSlot{3, true}, std::nullopt},
      {"remove", Link{Link::Del{iv("e")}}, std::nullopt, LeafSlot{2, true}},
      {"remove absent", Link{Link::Del{iv("x")}}, std::nullopt, std::nullopt},
  };
  const auto slot_text = [](const std::optional<LeafSlot>& slot) {
    return slot ? std::to_string(slot->index) + (slot->with_key ? " entry" : " value") : std::string("none");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Node original = leaf_with_long_values({"b", "c", "e"});
    // The counted copy with the same delta applied serves as the reference for the borrowed one.
    Node expected = original.copy_with_room(1);
    if (c.link) expected.apply(*c.link);
    // The successor borrows the original's strings without raising their counts. Before both are
    // destroyed, one side must forget the shared strings or the successor must claim them;
    // otherwise a count is given back twice. A null link asks for a plain successor.
    LeafSuccessor successor = original.borrowing_successor(c.link ? &*c.link : nullptr);
    EXPECT_EQ(successor.node, expected);
    EXPECT_EQ(slot_text(successor.added), slot_text(c.added));
    EXPECT_EQ(slot_text(successor.displaced), slot_text(c.displaced));
    // Dropped unpublished: the original keeps every count.
    successor.node.forget_borrowed(successor.added);
  }
}

TEST(NodeBorrowing, ThePublishedSuccessorOrOneThatClaimedItsStringsOutlivesTheOriginal) {
  const Link overwrite{Link::Set{iv("c"), iv(long_value("new"))}};
  const Link remove{Link::Del{iv("b")}};
  for (const Link* link : {&overwrite, &remove}) {
    // Held by pointer so that the original can be destroyed before the successor is read.
    auto original = std::make_unique<Node>(leaf_with_long_values({"b", "c", "e"}));
    LeafSuccessor published = original->borrowing_successor(link);
    // Published: the original gives up all but what the delta displaced.
    original->forget_borrowed(published.displaced);
    // With the original gone, a string it wrongly released would be read after being freed in the
    // comparison below.
    original.reset();
    const Node expected = [&] {
      Node node = leaf_with_long_values({"b", "c", "e"});
      node.apply(*link);
      return node;
    }();
    EXPECT_EQ(published.node, expected);
  }

  // Another writer replaced the original first: the successor claims counts of its own.
  auto original = std::make_unique<Node>(leaf_with_long_values({"b", "c"}));
  LeafSuccessor claimed = original->borrowing_successor(&overwrite);
  // Claiming skips the added slot, whose value the successor already owns. The original forgets
  // nothing here, so its destruction gives back its own counts only.
  claimed.node.claim_borrowed(claimed.added);
  original.reset();
  EXPECT_EQ(text(claimed.node.data.leaf().values[0]), long_value("b"));
  EXPECT_EQ(text(claimed.node.data.leaf().values[1]), long_value("new"));
}

TEST(NodeApplyDeathTest, ADeltaThatDoesNotFitStopsTheProcess) {
  Node capped = leaf("", "", {"a"});
  capped.apply(Link{Link::ChildMergeCap{}});
  // EXPECT_DEATH runs the statement in a child process, so the node in this process stays as it
  // was.
  EXPECT_DEATH(capped.apply(Link{Link::Del{iv("a")}}), "somehow a link was applied to a node after it was merged");
  Node index = Node::new_root(2);
  EXPECT_DEATH(index.apply(Link{Link::Set{iv("a"), iv("b")}}), "tried to Set a value to an index");
}

TEST(NodeSplit, LeafAndIndexHalves) {
  // The empty hi gives prefix length 0, so the five keys start out stored whole. The default cut
  // leaves three entries on the left and two on the right.
  Node node = leaf("k", "", {"ka", "kb", "kc1", "kc2x", "kd"});
  node.next = 9;
  auto [left, right] = std::move(node).split();
  EXPECT_EQ(full_keys(left), (std::vector<std::string>{"ka", "kb", "kc1"}));
  EXPECT_EQ(left.data.keys(), ivs({"a", "b", "c1"}));
  // The left half now ends at "kc2", which shares "k" with its lo, so its keys are cut again by
  // one byte.
  EXPECT_EQ(left.prefix_len, 1);
  // The separator is shortened to "kc2": above the last left key "kc1", not above the first right
  // key "kc2x". The left half's hi and the right half's lo must be this same key, or a range would
  // belong to neither.
  EXPECT_EQ(text(left.hi), "kc2");
  EXPECT_FALSE(left.next);
  EXPECT_EQ(text(right.lo), "kc2");
  EXPECT_TRUE(right.hi.empty());
  EXPECT_EQ(right.prefix_len, 0);
  EXPECT_EQ(right.data.keys(), ivs({"kc2x", "kd"}));
  // The old right neighbour now follows the right half, so next moves there and the left half has
  // none yet.
  EXPECT_EQ(right.next, 9u);

  Node index;
  index.data = Data{Index{ivs({"", "d", "h", "m", "r"}), {1, 2, 3, 4, 5}}};
  auto [index_left, index_right] = std::move(index).split();
  EXPECT_EQ(index_left.data.keys(), ivs({"", "d", "h"}));
  EXPECT_EQ(index_right.data.keys(), ivs({"m", "r"}));
  EXPECT_EQ(index_right.data.index().pointers, (std::vector<PageId>{4, 5}));
  // The right half's lo matches its first key, as the invariant for index nodes demands.
  EXPECT_EQ(text(index_right.lo), "m");
  EXPECT_FALSE(index_left.check_invariants());
  EXPECT_FALSE(index_right.check_invariants());

  // An uneven split point: the separator still lies between the halves.
  Node uneven = leaf("", "", {"a", "b", "c", "d", "e"});
  auto [most, rest] = std::move(uneven).split(4);
  EXPECT_EQ(full_keys(most), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(full_keys(rest), (std::vector<std::string>{"e"}));
  EXPECT_EQ(text(most.hi), "e");

  // Bounds sharing more than 255 bytes: both halves cap their prefix and keep the rest of each key.
  const std::string p(300, 'p');
  Node wide = leaf(p + "a", p + "z", {p + "a1", p + "b1", p + "c1", p + "d1"});
  auto [wide_left, wide_right] = std::move(wide).split();
  // Each half has bounds sharing 300 bytes or more, capped at 255. A stored key keeps the
  // remaining 300 - 255 = 45 bytes of p before its own ending.
  EXPECT_EQ(wide_left.prefix_len, 255);
  EXPECT_EQ(wide_right.prefix_len, 255);
  EXPECT_EQ(text(wide_right.data.keys()[0]), std::string(45, 'p') + "d1");
  EXPECT_EQ(full_keys(wide_left), (std::vector<std::string>{p + "a1", p + "b1", p + "c1"}));
}

TEST(NodeSplitDeathTest, ASplitPointOutsideTheEntriesStopsTheProcess) {
  // Each half needs at least one entry, so with three entries only 1 and 2 are valid split points.
  EXPECT_DEATH(leaf("", "", {"a", "b", "c"}).split(3), "split of 3 entries after entry 3");
  EXPECT_DEATH(leaf("", "", {"a", "b", "c"}).split(0), "split of 3 entries after entry 0");
}

TEST(NodeMerge, TheLeftSiblingAbsorbsItsRightSibling) {
  // The left leaf stores "a" and "b" under the prefix "p", while the right one stores whole keys.
  // The merged bounds "pa" and "q" share nothing, so the left keys must get their "p" back before
  // the two lists are joined.
  Node left = leaf("pa", "pm", {"pa", "pb"});
  ASSERT_EQ(left.prefix_len, 1);
  Node right = leaf("pm", "q", {"pm", "pz"});
  right.next = 12;
  const Node merged = left.receive_merge(right);
  EXPECT_EQ(text(merged.lo), "pa");
  EXPECT_EQ(text(merged.hi), "q");
  EXPECT_EQ(merged.prefix_len, 0);
  EXPECT_EQ(merged.data.keys(), ivs({"pa", "pb", "pm", "pz"}));
  // The merged node takes over hi and next from the right sibling, which keeps the chain of
  // siblings unbroken.
  EXPECT_EQ(merged.next, 12u);
  EXPECT_FALSE(merged.check_invariants());
}

TEST(NodeParentSplit, TheDeltaAddsAnEntryOnceOnly) {
  Node index = Node::new_hoisted_root(10, iv("m"), 11);
  // parent_split() only builds the delta; the index changes when it is applied.
  const Link entry = index.parent_split(b("g"), 12).value();
  EXPECT_EQ(entry, (Link{Link::ParentSplit{iv("g"), 12}}));
  ASSERT_TRUE(index.link_fits(entry));
  index.apply(entry);
  EXPECT_EQ(index.data.keys(), ivs({"", "g", "m"}));
  // The new pointer goes in at the same position as its key: "g" lands at 1, so 12 stands between
  // 10 and 11.
  EXPECT_EQ(index.data.index().pointers, (std::vector<PageId>{10, 12, 11}));
  // "m" is already an entry, so no delta is produced.
  EXPECT_FALSE(index.parent_split(b("m"), 13));
  // Entries before and after the new one keep their order at either end too.
  index.apply(index.parent_split(b("x"), 14).value());
  EXPECT_EQ(index.data.keys(), ivs({"", "g", "m", "x"}));
  EXPECT_EQ(index.data.index().pointers, (std::vector<PageId>{10, 12, 11, 14}));
  EXPECT_FALSE(index.check_invariants());

  // The entry is stored without the node's shared prefix.
  Node prefixed = Node::new_hoisted_root(10, iv("pm"), 11);
  prefixed.lo = iv("pa");
  prefixed.hi = iv("pz");
  prefixed.prefix_len = 1;
  // The first stored key is "a", which is lo "pa" without the one-byte prefix.
  prefixed.data.index().keys = ivs({"a", "m"});
  EXPECT_EQ(prefixed.parent_split(b("pg"), 12).value(), (Link{Link::ParentSplit{iv("g"), 12}}));
}

TEST(NodeParentSplit, ADeltaThatDoesNotFitIsRefused) {
  // Reassembly refuses such a delta read from storage as damage instead of applying it.
  Node index = Node::new_hoisted_root(10, iv("m"), 11);
  // Gives the node an upper end, so that keys at and above it can be tried.
  index.hi = iv("t");
  const Link fitting = Link{Link::ParentSplit{iv("g"), 12}};
  const struct {
    const char* what;
    Link link;
  } cases[] = {
      {"a key the node holds", Link{Link::ParentSplit{iv("m"), 12}}},
      {"the node's first key", Link{Link::ParentSplit{iv(""), 12}}},
      {"a key at the node's hi", Link{Link::ParentSplit{iv("t"), 12}}},
      {"a key above the node's hi", Link{Link::ParentSplit{iv("u"), 12}}},
      {"page id 0", Link{Link::ParentSplit{iv("g"), 0}}},
  };
  for (const auto& c : cases) EXPECT_FALSE(index.link_fits(c.link)) << c.what;
  EXPECT_TRUE(index.link_fits(fitting));
  // "g" lies within the leaf's bounds; the link is refused because only an index takes child
  // entries.
  EXPECT_FALSE(leaf("a", "z", {"b"}).link_fits(fitting));
}

TEST(NodeLookups, SearchesSuccessorsAndBounds) {
  // The search returns the position of the greatest key not above the target: "a" falls between ""
  // and "d" and gives 0. A target below the first key, or an empty list, gives nothing.
  EXPECT_EQ(binary_search::binary_search_lub(b("a"), ivs({"", "d", "m"})), 0u);
  EXPECT_EQ(binary_search::binary_search_lub(b("m"), ivs({"", "d", "m"})), 2u);
  EXPECT_EQ(binary_search::binary_search_lub(b("z"), ivs({"", "d", "m"})), 2u);
  EXPECT_EQ(binary_search::binary_search_lub(b("a"), ivs({"b", "d"})), std::nullopt);
  EXPECT_EQ(binary_search::binary_search_lub(b("a"), {}), std::nullopt);

  const Node node = leaf("", "", {"a", "c", "e"});
  auto key_of = [](const std::optional<std::pair<IVec, IVec>>& entry) {
    return entry ? text(entry->first) : std::string("none");
  };
  struct Case {
    Bound bound;
    std::string successor;
    std::string predecessor;
  };
  // The successor reads the bound as a lower end and the predecessor as an upper end. With a, c,
  // e, an included d is absent and gives e and c, while an excluded c skips c itself and gives e
  // and a.
  const Case cases[] = {
      {Bound::included(iv("c")), "c", "c"}, {Bound::excluded(iv("c")), "e", "a"},
      {Bound::included(iv("d")), "e", "c"}, {Bound::included(iv("b")), "c", "a"},
      {Bound::excluded(iv("e")), "none", "c"}, {Bound::excluded(iv("a")), "c", "none"},
      {Bound::unbounded(), "a", "e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_of(node.successor(c.bound)), c.successor) << c.bound.key.debug();
    EXPECT_EQ(key_of(node.predecessor(c.bound)), c.predecessor) << c.bound.key.debug();
  }

  // The flag matters at the edge: a node starting at b contains an excluded b only with true, and
  // an unbounded start only with false.
  Node from_b = leaf("b", "", {});
  EXPECT_FALSE(from_b.contains_lower_bound(Bound::included(iv("a")), true));
  EXPECT_TRUE(from_b.contains_lower_bound(Bound::included(iv("b")), true));
  EXPECT_TRUE(from_b.contains_lower_bound(Bound::excluded(iv("b")), true));
  EXPECT_FALSE(from_b.contains_lower_bound(Bound::excluded(iv("b")), false));
  EXPECT_FALSE(from_b.contains_lower_bound(Bound::unbounded(), true));
  EXPECT_TRUE(from_b.contains_lower_bound(Bound::unbounded(), false));

  const Node prefixed = leaf("abc", "abd", {"abcx"});
  auto [stored, value] = prefixed.node_kv_pair(b("abcx"));
  EXPECT_EQ(text(stored), "cx");
  EXPECT_EQ(text(*value), "vabcx");
  // For an absent key the stored form still comes back, with no value beside it.
  auto [absent_key, absent] = prefixed.node_kv_pair(b("abcy"));
  EXPECT_EQ(text(absent_key), "cy");
  EXPECT_FALSE(absent);
  EXPECT_FALSE(prefixed.leaf_pair_for_key(b("zz")));
  // "q" is not below "m", so the second entry is chosen: position 1, page 2.
  EXPECT_EQ(Node::new_hoisted_root(1, iv("m"), 2).index_next_node(b("q")), (std::pair<std::size_t, PageId>{1, 2}));
}

}  // namespace
}  // namespace vask
