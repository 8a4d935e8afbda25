// ChainedHashMap: a node-based hash map whose buckets point straight at the first node of their own chain,
// for the value index's entry tables. std::unordered_map keeps one list through all its nodes and points
// each bucket at the node before its first, so a look-up that misses the caches reads the bucket, that
// foreign node, then its own nodes, and the node after them to learn where its bucket ends; here it reads
// the bucket and then its own nodes only, and a chain ends at a null link. Nodes never move, so an entry
// takes no more room than std::unordered_map's, and the bucket count is a power of two (no division).
//
// It offers the part of std::unordered_map's interface that ShardedMap uses. Insertion keeps references
// valid; it invalidates iterators only when it grows the table. Erasure invalidates only iterators and
// references to the erased entry. Not thread-safe.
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
    operator Iterator<true>() const { return Iterator<true>(map_, bucket_, node_); }

    reference operator*() const { return node_->entry; }
    pointer operator->() const { return &node_->entry; }
    Iterator& operator++() {
      node_ = node_->next;
      if (node_ == nullptr) std::tie(bucket_, node_) = map_->occupied_from(bucket_ + 1);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.node_ == b.node_; }

   private:
    friend class ChainedHashMap;
    friend class Iterator<!Const>;
    using Owner = std::conditional_t<Const, const ChainedHashMap, ChainedHashMap>;
    Iterator(Owner* map, std::size_t bucket, Node* node) : map_(map), bucket_(bucket), node_(node) {}

    Owner* map_ = nullptr;
    std::size_t bucket_ = 0;
    Node* node_ = nullptr;  // null at the end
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
  }

  iterator begin() {
    auto [bucket, node] = occupied_from(0);
    return iterator(this, bucket, node);
  }
  iterator end() { return iterator(this, bucket_count_, nullptr); }
  const_iterator begin() const {
    auto [bucket, node] = occupied_from(0);
    return const_iterator(this, bucket, node);
  }
  const_iterator end() const { return const_iterator(this, bucket_count_, nullptr); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator find(const K& key) {
    if (size_ == 0) return end();
    const std::size_t bucket = bucket_of(hash_(key));
    Node* node = node_in(bucket, key);
    return node == nullptr ? end() : iterator(this, bucket, node);
  }
  const_iterator find(const K& key) const {
    if (size_ == 0) return end();
    const std::size_t bucket = bucket_of(hash_(key));
    Node* node = node_in(bucket, key);
    return node == nullptr ? end() : const_iterator(this, bucket, node);
  }
  bool contains(const K& key) const { return find(key) != end(); }

  // Constructs the value from `args` only when the key is absent.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    const std::size_t hash = hash_(key);
    if (size_ != 0) {
      const std::size_t bucket = bucket_of(hash);
      if (Node* found = node_in(bucket, key)) return {iterator(this, bucket, found), false};
    }
    auto node = std::make_unique<Node>(std::piecewise_construct, std::forward_as_tuple(key),
                                       std::forward_as_tuple(std::forward<Args>(args)...));
    if (size_ + 1 > bucket_count_) grow();
    const std::size_t bucket = bucket_of(hash);
    node->next = buckets_[bucket];
    buckets_[bucket] = node.get();
    ++size_;
    return {iterator(this, bucket, node.release()), true};
  }
  std::pair<iterator, bool> emplace(const K& key, V value) { return try_emplace(key, std::move(value)); }

  void erase(const_iterator position) {
    Node** link = &buckets_[position.bucket_];
    while (*link != position.node_) link = &(*link)->next;
    *link = position.node_->next;
    delete position.node_;
    --size_;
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

  // The bucket comes from the top bits of a multiplicative mix, so it depends on every bit of the hash,
  // whatever part of it chose the caller's shard.
  std::size_t bucket_of(std::size_t hash) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  Node* node_in(std::size_t bucket, const K& key) const {
    for (Node* node = buckets_[bucket]; node != nullptr; node = node->next) {
      if (equal_(node->entry.first, key)) return node;
    }
    return nullptr;
  }

  // The first bucket at or after `bucket` that holds a node, and that node; (bucket_count_, null) when none.
  std::pair<std::size_t, Node*> occupied_from(std::size_t bucket) const {
    for (; bucket < bucket_count_; ++bucket) {
      if (buckets_[bucket] != nullptr) return {bucket, buckets_[bucket]};
    }
    return {bucket_count_, nullptr};
  }

  // At most one entry per bucket on average: twice the buckets, each node relinked into its new chain.
  void grow() {
    const std::size_t count = bucket_count_ == 0 ? kFirstBuckets : bucket_count_ * 2;
    auto buckets = std::make_unique<Node*[]>(count);
    const int shift = 64 - std::countr_zero(count);
    for (std::size_t old = 0; old < bucket_count_; ++old) {
      for (Node* node = buckets_[old]; node != nullptr;) {
        Node* next = node->next;
        const std::size_t bucket = static_cast<std::size_t>(
            (static_cast<std::uint64_t>(hash_(node->entry.first)) * 0x9E3779B97F4A7C15ULL) >> shift);
        node->next = buckets[bucket];
        buckets[bucket] = node;
        node = next;
      }
    }
    buckets_ = std::move(buckets);
    bucket_count_ = count;
    shift_ = shift;
  }

  void release() {
    for (std::size_t bucket = 0; bucket < bucket_count_; ++bucket) {
      for (Node* node = buckets_[bucket]; node != nullptr;) {
        Node* next = node->next;
        delete node;
        node = next;
      }
    }
    buckets_.reset();
    bucket_count_ = 0;
    size_ = 0;
  }

  std::unique_ptr<Node*[]> buckets_;
  std::size_t bucket_count_ = 0;
  int shift_ = 64;
  std::size_t size_ = 0;
  [[no_unique_address]] Hash hash_;
  [[no_unique_address]] KeyEqual equal_;
};

}  // namespace kestrova::root_inmemory_index
