// ChainedHashMap: a node-based hash map whose buckets point straight at the first node of their own chain,
// for the value index's entry tables. std::unordered_map keeps one list through all its nodes and points
// each bucket at the node before its first, so a look-up that misses the caches reads the bucket, that
// foreign node, then its own nodes, and the node after them to learn where its bucket ends; here it reads
// the bucket and then its own nodes only, and a chain ends at a null link. Nodes never move, so an entry
// takes no more room than std::unordered_map's, and the bucket count is a power of two (no division).
//
// A table grows a few buckets at a time: doubling keeps the old bucket array beside the new one, and each
// insertion and erasure then relinks the chains of two old buckets, so no single call walks a whole table
// (a shard of a large index holds tens of thousands of entries, each node a cache miss of its own). Until
// the old array is emptied a look-up reads one chain of each array.
//
// It offers the part of std::unordered_map's interface that ShardedMap uses. References stay valid until
// their entry is erased. Iterators stay valid only while the map is not changed: insertion, erasure and a
// look-up through a non-const map may relink chains. Not thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kestrova::root_inmemory_index {

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class ChainedHashMap {
  struct Node;
  // Where an entry is: its node (null at the end), its bucket, and whether that bucket is in the old array.
  struct Position {
    Node* node = nullptr;
    std::size_t bucket = 0;
    bool in_old = false;
  };

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ChainedHashMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iterator() = default;
    // A mutable iterator converts to a const one.
    operator Iterator<true>() const { return Iterator<true>(map_, at_); }

    reference operator*() const { return at_.node->entry; }
    pointer operator->() const { return &at_.node->entry; }
    Iterator& operator++() {
      const Position from = at_;
      at_.node = at_.node->next;
      if (at_.node == nullptr) at_ = map_->occupied_from(from.in_old, from.bucket + 1);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_.node == b.at_.node; }

   private:
    friend class ChainedHashMap;
    friend class Iterator<!Const>;
    using Owner = std::conditional_t<Const, const ChainedHashMap, ChainedHashMap>;
    Iterator(Owner* map, Position at) : map_(map), at_(at) {}

    Owner* map_ = nullptr;
    Position at_;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  ChainedHashMap() = default;
  ChainedHashMap(const ChainedHashMap&) = delete;
  ChainedHashMap& operator=(const ChainedHashMap&) = delete;
  ChainedHashMap(ChainedHashMap&& other) noexcept { swap(other); }
  ChainedHashMap& operator=(ChainedHashMap&& other) noexcept {
    ChainedHashMap(std::move(other)).swap(*this);
    return *this;
  }
  ~ChainedHashMap() { release(); }

  void swap(ChainedHashMap& other) noexcept {
    std::swap(buckets_, other.buckets_);
    std::swap(bucket_count_, other.bucket_count_);
    std::swap(shift_, other.shift_);
    std::swap(size_, other.size_);
    std::swap(old_, other.old_);
    std::swap(old_count_, other.old_count_);
    std::swap(moved_, other.moved_);
  }

  iterator begin() { return iterator(this, occupied_from(false, 0)); }
  iterator end() { return iterator(this, Position{}); }
  const_iterator begin() const { return const_iterator(this, occupied_from(false, 0)); }
  const_iterator end() const { return const_iterator(this, Position{}); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator find(const K& key) {
    if (size_ == 0) return end();
    const std::size_t hash = hash_(key);
    settle(hash);
    const std::size_t bucket = bucket_of(hash);
    Node* node = node_in(buckets_[bucket], key);
    return node == nullptr ? end() : iterator(this, Position{node, bucket, false});
  }
  const_iterator find(const K& key) const {
    if (size_ == 0) return end();
    const std::size_t bucket = bucket_of(hash_(key));
    if (Node* node = node_in(buckets_[bucket], key)) return const_iterator(this, Position{node, bucket, false});
    if (old_ != nullptr) {
      const std::size_t old = bucket >> 1;
      if (Node* node = node_in(old_[old], key)) return const_iterator(this, Position{node, old, true});
    }
    return end();
  }
  bool contains(const K& key) const { return find(key) != end(); }

  // Constructs the value from `args` only when the key is absent.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    const std::size_t hash = hash_(key);
    if (size_ != 0) {
      settle(hash);
      const std::size_t bucket = bucket_of(hash);
      if (Node* found = node_in(buckets_[bucket], key)) return {iterator(this, Position{found, bucket, false}), false};
    }
    auto node = std::make_unique<Node>(std::piecewise_construct, std::forward_as_tuple(key),
                                       std::forward_as_tuple(std::forward<Args>(args)...));
    if (size_ + 1 > bucket_count_) {
      start_growing();
    } else {
      move_old(kMovesPerChange);
    }
    const std::size_t bucket = bucket_of(hash);
    node->next = buckets_[bucket];
    buckets_[bucket] = node.get();
    ++size_;
    return {iterator(this, Position{node.release(), bucket, false}), true};
  }
  std::pair<iterator, bool> emplace(const K& key, V value) { return try_emplace(key, std::move(value)); }

  void erase(const_iterator position) {
    const Position at = position.at_;
    Node** link = at.in_old ? &old_[at.bucket] : &buckets_[at.bucket];
    while (*link != at.node) link = &(*link)->next;
    *link = at.node->next;
    delete at.node;
    --size_;
    move_old(kMovesPerChange);
  }
  std::size_t erase(const K& key) {
    const auto found = find(key);
    if (found == end()) return 0;
    erase(found);
    return 1;
  }

  // Drops every entry and the bucket array.
  void clear() { ChainedHashMap().swap(*this); }

 private:
  struct Node {
    template <typename... Args>
    explicit Node(Args&&... args) : entry(std::forward<Args>(args)...) {}
    Node* next = nullptr;
    value_type entry;
  };

  static constexpr std::size_t kFirstBuckets = 8;
  // Old buckets relinked per insertion or erasure: the old array is empty after half as many insertions
  // as it has buckets, well before the new one is full.
  static constexpr std::size_t kMovesPerChange = 2;

  // The bucket comes from the top bits of a multiplicative mix, so it depends on every bit of the hash,
  // whatever part of it chose the caller's shard. An old bucket's entries go to the two new buckets whose
  // index halved is its own.
  std::size_t bucket_of(std::size_t hash) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  Node* node_in(Node* chain, const K& key) const {
    for (Node* node = chain; node != nullptr; node = node->next) {
      if (equal_(node->entry.first, key)) return node;
    }
    return nullptr;
  }

  // The first entry at or after `bucket` of the new array (then the old one) or of the old array; the end
  // when none.
  Position occupied_from(bool in_old, std::size_t bucket) const {
    if (!in_old) {
      for (; bucket < bucket_count_; ++bucket) {
        if (buckets_[bucket] != nullptr) return Position{buckets_[bucket], bucket, false};
      }
      bucket = moved_;
    }
    for (; bucket < old_count_; ++bucket) {
      if (old_[bucket] != nullptr) return Position{old_[bucket], bucket, true};
    }
    return Position{};
  }

  // Relinks the chain of old bucket `old` into the new array.
  void move_bucket(std::size_t old) {
    for (Node* node = old_[old]; node != nullptr;) {
      Node* next = node->next;
      const std::size_t bucket = bucket_of(hash_(node->entry.first));
      node->next = buckets_[bucket];
      buckets_[bucket] = node;
      node = next;
    }
    old_[old] = nullptr;
  }

  // Brings the entries of `hash` into the new array, so that the iterator a change returns is there.
  void settle(std::size_t hash) {
    if (old_ != nullptr) move_bucket(bucket_of(hash) >> 1);
  }

  // Relinks up to `limit` more old buckets, and lets the old array go once it is empty.
  void move_old(std::size_t limit) {
    if (old_ == nullptr) return;
    for (std::size_t i = 0; i < limit && moved_ < old_count_; ++i) move_bucket(moved_++);
    if (moved_ == old_count_) drop_old();
  }

  void drop_old() {
    old_.reset();
    old_count_ = 0;
    moved_ = 0;
  }

  // Twice the buckets, at most one entry per bucket on average; the old array is emptied by the changes
  // that follow. One still being emptied is emptied first.
  void start_growing() {
    move_old(old_count_);
    const std::size_t count = bucket_count_ == 0 ? kFirstBuckets : bucket_count_ * 2;
    if (bucket_count_ != 0) {
      old_ = std::move(buckets_);
      old_count_ = bucket_count_;
    }
    buckets_ = std::make_unique<Node*[]>(count);
    bucket_count_ = count;
    shift_ = 64 - std::countr_zero(count);
  }

  void release() {
    for (auto [chains, count] : {std::pair{buckets_.get(), bucket_count_}, std::pair{old_.get(), old_count_}}) {
      for (std::size_t bucket = 0; bucket < count; ++bucket) {
        for (Node* node = chains[bucket]; node != nullptr;) {
          Node* next = node->next;
          delete node;
          node = next;
        }
      }
    }
    buckets_.reset();
    bucket_count_ = 0;
    size_ = 0;
    drop_old();
  }

  std::unique_ptr<Node*[]> buckets_;
  std::size_t bucket_count_ = 0;
  int shift_ = 64;
  std::size_t size_ = 0;
  std::unique_ptr<Node*[]> old_;  // while a growth is under way: the buckets not yet relinked
  std::size_t old_count_ = 0;
  std::size_t moved_ = 0;  // old buckets below this one are empty
  [[no_unique_address]] Hash hash_;
  [[no_unique_address]] KeyEqual equal_;
};

}  // namespace kestrova::root_inmemory_index
