// ShardedMap: a concurrent hash map split into a power-of-two number of shards, each a mutex over a
// std::unordered_map, so that threads touching different keys rarely contend. Access is through
// callbacks or copies, so no shard lock is ever held across a co_await. All members may be called from
// any thread. Callbacks run under a shard lock: they must be short, must not suspend, and must not call
// back into the same map (that deadlocks or, for for_each, may).
// With Mutex = std::shared_mutex the const members (get, contains, with, size, snapshot) hold their
// shard's lock shared, so readers of one shard never wait for each other: the form for read-mostly maps.
// Each shard's table is a std::unordered_map unless `Map` names another table with the same members
// (FlatHashMap for large maps of small entries).
#pragma once

#include <bit>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova::runtime {

template <typename K, typename V, typename Hash = std::hash<K>, typename Mutex = std::mutex,
          typename Map = std::unordered_map<K, V, Hash>>
class ShardedMap {
 public:
  // `shards` is rounded up to a power of two (at least 1).
  explicit ShardedMap(std::size_t shards = 64) : shards_(std::bit_ceil(shards == 0 ? 1 : shards)) {}

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Inserts when absent; true if inserted (an existing value is left as it is).
  bool insert(const K& key, V value) {
    auto& shard = shard_for(key);
    std::lock_guard lock(shard.mutex);
    return shard.map.emplace(key, std::move(value)).second;
  }

  // Inserts or replaces; the replaced value, if any.
  std::optional<V> insert_or_assign(const K& key, V value) {
    auto& shard = shard_for(key);
    std::optional<V> old;
    std::lock_guard lock(shard.mutex);
    auto [it, inserted] = shard.map.try_emplace(key, std::move(value));
    if (!inserted) {
      old.emplace(std::move(it->second));
      it->second = std::move(value);
    }
    return old;
  }

  // Constructs the value from `args` only when the key is absent; true if it did.
  template <typename... Args>
  bool try_emplace(const K& key, Args&&... args) {
    auto& shard = shard_for(key);
    std::lock_guard lock(shard.mutex);
    return shard.map.try_emplace(key, std::forward<Args>(args)...).second;
  }

  std::optional<V> get(const K& key) const {
    const auto& shard = shard_for(key);
    ReadLock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const auto& shard = shard_for(key);
    ReadLock lock(shard.mutex);
    return shard.map.contains(key);
  }

  std::optional<V> erase(const K& key) {
    auto& shard = shard_for(key);
    std::optional<V> removed;
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return removed;
    removed.emplace(std::move(it->second));
    shard.map.erase(it);
    return removed;
  }

  // Removes the key's entry when pred(const V&) holds for it, testing and removing under one hold of the
  // shard lock, so nothing can change the value in between. The removed value, if it removed one.
  template <typename Pred>
  std::optional<V> erase_if(const K& key, Pred&& pred) {
    auto& shard = shard_for(key);
    std::optional<V> removed;
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end() || !std::forward<Pred>(pred)(std::as_const(it->second))) return removed;
    removed.emplace(std::move(it->second));
    shard.map.erase(it);
    return removed;
  }

  // Under one hold of the shard lock, when the key is present: runs fn(V&), which may change the value,
  // and removes the entry when fn returns true. True if it removed the entry.
  template <typename F>
  bool update_or_erase(const K& key, F&& fn) {
    auto& shard = shard_for(key);
    std::optional<V> removed;  // destroyed after the lock is released
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end() || !std::forward<F>(fn)(it->second)) return false;
    removed.emplace(std::move(it->second));
    shard.map.erase(it);
    return true;
  }

  // Runs fn(const V&) under the shard lock when the key is present; returns its result, nullopt if absent
  // (or whether it ran, for an fn returning void).
  template <typename F>
  auto with(const K& key, F&& fn) const {
    const auto& shard = shard_for(key);
    ReadLock lock(shard.mutex);
    return apply(shard.map, key, std::forward<F>(fn));
  }

  // As with(), with fn(V&) free to change the value in place.
  template <typename F>
  auto with_mut(const K& key, F&& fn) {
    auto& shard = shard_for(key);
    std::lock_guard lock(shard.mutex);
    return apply(shard.map, key, std::forward<F>(fn));
  }

  // Under one shard lock: inserts make() when absent, else runs update(V&). True if it inserted.
  template <typename Make, typename Update>
  bool upsert(const K& key, Make&& make, Update&& update) {
    auto& shard = shard_for(key);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it != shard.map.end()) {
      std::forward<Update>(update)(it->second);
      return false;
    }
    shard.map.emplace(key, std::forward<Make>(make)());
    return true;
  }

  // Visits every entry as fn(const K&, V&), one shard at a time under that shard's lock: entries added
  // or removed meanwhile in other shards may or may not be seen.
  template <typename F>
  void for_each(F&& fn) {
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      for (auto& [key, value] : shard.map) fn(key, value);
    }
  }

  // Keeps the entries for which pred(const K&, const V&) is true.
  template <typename Pred>
  void retain(Pred&& pred) {
    for (auto& shard : shards_) {
      std::vector<V> dropped;  // destroyed after the lock is released
      std::vector<K> keys;
      std::lock_guard lock(shard.mutex);
      // Chosen first and erased after: erasing may move a table's entries under a running iteration.
      for (auto& [key, value] : shard.map) {
        if (!pred(std::as_const(key), std::as_const(value))) keys.push_back(key);
      }
      for (const K& key : keys) {
        auto it = shard.map.find(key);
        dropped.push_back(std::move(it->second));
        shard.map.erase(it);
      }
    }
  }

  std::size_t size() const {
    std::size_t total = 0;
    for (const auto& shard : shards_) {
      ReadLock lock(shard.mutex);
      total += shard.map.size();
    }
    return total;
  }

  void clear() {
    for (auto& shard : shards_) {
      Map dropped;  // destroyed after the lock is released
      std::lock_guard lock(shard.mutex);
      dropped.swap(shard.map);
    }
  }

  // A copy of every entry, taken shard by shard.
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> entries;
    for (const auto& shard : shards_) {
      ReadLock lock(shard.mutex);
      for (const auto& [key, value] : shard.map) entries.emplace_back(key, value);
    }
    return entries;
  }

  std::size_t shard_count() const { return shards_.size(); }

 private:
  using ReadLock = std::conditional_t<std::is_same_v<Mutex, std::shared_mutex>, std::shared_lock<Mutex>,
                                      std::lock_guard<Mutex>>;

  struct Shard {
    mutable Mutex mutex;
    Map map;
  };

  template <typename M, typename F>
  static auto apply(M& map, const K& key, F&& fn) {
    using R = std::invoke_result_t<F, decltype((map.begin()->second))>;
    auto it = map.find(key);
    if constexpr (std::is_void_v<R>) {
      if (it == map.end()) return false;
      std::forward<F>(fn)(it->second);
      return true;
    } else {
      if (it == map.end()) return std::optional<R>();
      return std::optional<R>(std::forward<F>(fn)(it->second));
    }
  }

  // The shard comes from the hash's high-quality bits mixed down, so that weak hashes (std::hash of an
  // integer is the identity) still spread over the shards.
  std::size_t shard_index(const K& key) const {
    std::size_t h = hash_(key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h & (shards_.size() - 1);
  }
  Shard& shard_for(const K& key) { return shards_[shard_index(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[shard_index(key)]; }

  Hash hash_;
  std::vector<Shard> shards_;
};

}  // namespace kestrova::runtime
