// FlatHashMap: an open-addressing hash map (linear probing, erasure by backward shift, so no tombstones
// build up) whose entries sit inline in one array, for large maps that are read far more often than they
// change. A look-up reads one control byte and then the entry itself; a node-based map first follows a
// bucket pointer and then the list node before the entry, each a cache miss once the map outgrows the
// caches. Each control byte holds seven bits of its entry's hash, so a probe compares keys only where
// those match.
//
// It offers the part of std::unordered_map's interface that ShardedMap uses. Any insertion or erasure
// invalidates every iterator and reference. Keys and values must move without throwing. Not thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kestrova::runtime {

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class FlatHashMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  static_assert(std::is_nothrow_move_constructible_v<value_type>, "entries move while the table grows and shrinks");

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FlatHashMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iterator() = default;
    // A mutable iterator converts to a const one.
    operator Iterator<true>() const { return Iterator<true>(map_, index_); }

    reference operator*() const { return map_->slots_[index_]; }
    pointer operator->() const { return &map_->slots_[index_]; }
    Iterator& operator++() {
      index_ = map_->occupied_from(index_ + 1);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    friend class FlatHashMap;
    using Owner = std::conditional_t<Const, const FlatHashMap, FlatHashMap>;
    Iterator(Owner* map, std::size_t index) : map_(map), index_(index) {}

    Owner* map_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  FlatHashMap() = default;
  FlatHashMap(const FlatHashMap&) = delete;
  FlatHashMap& operator=(const FlatHashMap&) = delete;
  FlatHashMap(FlatHashMap&& other) noexcept { swap(other); }
  FlatHashMap& operator=(FlatHashMap&& other) noexcept {
    FlatHashMap(std::move(other)).swap(*this);
    return *this;
  }
  ~FlatHashMap() { release(); }

  void swap(FlatHashMap& other) noexcept {
    std::swap(control_, other.control_);
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
  }

  iterator begin() { return iterator(this, occupied_from(0)); }
  iterator end() { return iterator(this, capacity_); }
  const_iterator begin() const { return const_iterator(this, occupied_from(0)); }
  const_iterator end() const { return const_iterator(this, capacity_); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator find(const K& key) { return iterator(this, index_of(key)); }
  const_iterator find(const K& key) const { return const_iterator(this, index_of(key)); }
  bool contains(const K& key) const { return index_of(key) != capacity_; }

  // Constructs the value from `args` only when the key is absent.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    const std::size_t hash = mixed_hash(key);
    if (capacity_ != 0) {
      if (const std::size_t found = probe(key, hash); found != capacity_) return {iterator(this, found), false};
    }
    if (size_ + 1 > max_load(capacity_)) grow();
    const std::size_t slot = free_slot(hash);
    std::construct_at(&slots_[slot], std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(std::forward<Args>(args)...));
    control_[slot] = tag(hash);
    ++size_;
    return {iterator(this, slot), true};
  }
  std::pair<iterator, bool> emplace(const K& key, V value) { return try_emplace(key, std::move(value)); }

  void erase(const_iterator position) { erase_at(position.index_); }
  std::size_t erase(const K& key) {
    const std::size_t found = index_of(key);
    if (found == capacity_) return 0;
    erase_at(found);
    return 1;
  }

  // Drops every entry and the table.
  void clear() { FlatHashMap().swap(*this); }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::size_t kFirstCapacity = 8;

  // At most seven eighths of the slots are used: with the hash bits in the control bytes a probe stays
  // short in bytes read even where runs grow long.
  static std::size_t max_load(std::size_t capacity) { return capacity - capacity / 8; }

  // The table's position bits come from the top of a multiplicative mix, so they depend on every bit of
  // the hash, whatever part of it chose the caller's shard.
  std::size_t mixed_hash(const K& key) const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(hash_(key)) * 0x9E3779B97F4A7C15ULL);
  }
  std::size_t home(std::size_t hash) const {
    return hash >> (std::numeric_limits<std::size_t>::digits - std::countr_zero(capacity_));
  }
  static std::uint8_t tag(std::size_t hash) { return static_cast<std::uint8_t>(0x80U | (hash & 0x7FU)); }

  // The slot holding `key`, or capacity_.
  std::size_t index_of(const K& key) const { return capacity_ == 0 ? 0 : probe(key, mixed_hash(key)); }
  std::size_t probe(const K& key, std::size_t hash) const {
    const std::size_t mask = capacity_ - 1;
    const std::uint8_t wanted = tag(hash);
    for (std::size_t i = home(hash);; i = (i + 1) & mask) {
      const std::uint8_t control = control_[i];
      if (control == kEmpty) return capacity_;
      if (control == wanted && equal_(slots_[i].first, key)) return i;
    }
  }
  // The first empty slot from the hash's home on (the table is never full).
  std::size_t free_slot(std::size_t hash) const {
    const std::size_t mask = capacity_ - 1;
    std::size_t i = home(hash);
    while (control_[i] != kEmpty) i = (i + 1) & mask;
    return i;
  }
  std::size_t occupied_from(std::size_t index) const {
    while (index < capacity_ && control_[index] == kEmpty) ++index;
    return index;
  }

  // Empties the slot and moves later entries of its run back into the gap, each only as far as its home
  // allows, so every entry stays reachable from its home without a gap in between.
  void erase_at(std::size_t gap) {
    const std::size_t mask = capacity_ - 1;
    std::destroy_at(&slots_[gap]);
    control_[gap] = kEmpty;
    --size_;
    for (std::size_t next = (gap + 1) & mask; control_[next] != kEmpty; next = (next + 1) & mask) {
      const std::size_t distance = (next - home(mixed_hash(slots_[next].first))) & mask;
      if (distance < ((next - gap) & mask)) continue;
      std::construct_at(&slots_[gap], std::move(slots_[next]));
      std::destroy_at(&slots_[next]);
      control_[gap] = control_[next];
      control_[next] = kEmpty;
      gap = next;
    }
  }

  void grow() {
    FlatHashMap larger;
    larger.allocate(capacity_ == 0 ? kFirstCapacity : capacity_ * 2);
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (control_[i] == kEmpty) continue;
      const std::size_t hash = mixed_hash(slots_[i].first);
      const std::size_t slot = larger.free_slot(hash);
      std::construct_at(&larger.slots_[slot], std::move(slots_[i]));
      larger.control_[slot] = tag(hash);
      ++larger.size_;
    }
    swap(larger);
  }

  void allocate(std::size_t capacity) {
    control_ = std::make_unique<std::uint8_t[]>(capacity);  // zeroed: every slot empty
    slots_ = SlotAllocator().allocate(capacity);
    capacity_ = capacity;
  }
  void release() {
    if (slots_ == nullptr) return;
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (control_[i] != kEmpty) std::destroy_at(&slots_[i]);
    }
    SlotAllocator().deallocate(slots_, capacity_);
  }

  using SlotAllocator = std::allocator<value_type>;

  std::unique_ptr<std::uint8_t[]> control_;
  value_type* slots_ = nullptr;  // raw storage; a slot holds an entry where its control byte is not kEmpty
  std::size_t capacity_ = 0;     // 0 or a power of two
  std::size_t size_ = 0;
  [[no_unique_address]] Hash hash_{};
  [[no_unique_address]] KeyEqual equal_{};
};

}  // namespace kestrova::runtime
