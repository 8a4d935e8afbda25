// The store and keyspace levels that the in-memory root, the expiry registry and the in-memory indexes
// share: NameMap<T> maps a name to a shared T, and StoreKeyspaceMap<T> nests two of them (store name ->
// keyspace name -> T). Levels are held by shared pointer, so a caller keeps the level it looked up alive
// without holding any shard lock; removing a level only unlinks it from its parent. Names are hashed with
// the process seed (they come from clients). Look-ups take shard locks shared: levels are read on every
// operation and changed rarely, so operations never wait for each other there. Every function may be
// called from any thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "kestrova_external_utils/runtime/sharded_map.hpp"
#include "src/value_types/seeded_hash.hpp"

namespace kestrova::root_inmemory {

template <typename T>
using NameMap =
    runtime::ShardedMap<std::string, std::shared_ptr<T>, value_types::SeededTextHash, std::shared_mutex>;

template <typename T>
using StoreKeyspaceMap = NameMap<NameMap<T>>;

// The level under `name`, or null.
template <typename T>
std::shared_ptr<T> find_level(const NameMap<T>& map, const std::string& name) {
  return map.get(name).value_or(nullptr);
}

// The keyspace level under (store, keyspace), or null when either is missing.
template <typename T>
std::shared_ptr<T> find_keyspace_level(const StoreKeyspaceMap<T>& map, const std::string& store,
                                       const std::string& keyspace) {
  auto keyspaces = find_level(map, store);
  return keyspaces ? find_level(*keyspaces, keyspace) : nullptr;
}

// The level under `name`, inserting make() first when it is missing (in one step, so concurrent callers
// share one level). The pair's second member is true when this call inserted it.
template <typename T, typename Make>
std::pair<std::shared_ptr<T>, bool> ensure_level(NameMap<T>& map, const std::string& name, Make&& make) {
  std::shared_ptr<T> level;
  const bool inserted = map.upsert(
      name,
      [&] {
        level = make();
        return level;
      },
      [&](std::shared_ptr<T>& existing) { level = existing; });
  return {std::move(level), inserted};
}

// The store's keyspace level, created empty when missing.
template <typename T>
std::pair<std::shared_ptr<NameMap<T>>, bool> ensure_store_level(StoreKeyspaceMap<T>& map, const std::string& store) {
  return ensure_level(map, store, [] { return std::make_shared<NameMap<T>>(); });
}

// The (store, keyspace) level, creating the store level and then make() where they are missing.
template <typename T, typename Make>
std::shared_ptr<T> ensure_keyspace_level(StoreKeyspaceMap<T>& map, const std::string& store,
                                         const std::string& keyspace, Make&& make) {
  auto keyspaces = ensure_store_level(map, store).first;
  return ensure_level(*keyspaces, keyspace, std::forward<Make>(make)).first;
}

// Unlinks the keyspace level; false when the store or the keyspace is missing.
template <typename T>
bool remove_keyspace_level(StoreKeyspaceMap<T>& map, const std::string& store, const std::string& keyspace) {
  auto keyspaces = find_level(map, store);
  return keyspaces && keyspaces->erase(keyspace).has_value();
}

}  // namespace kestrova::root_inmemory
