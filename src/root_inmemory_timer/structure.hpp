// TimerInmemory: the expiry registry of in-memory records. For each store and keyspace it keeps the keys
// of expiring records in buckets ordered by expiry second (Unix seconds, UTC), behind one asynchronous
// read/write lock per keyspace, so that a sweep takes every due bucket with one split. Memory only; after
// a restart it is rebuilt from the records' stored expiries. One shared instance; every member may be
// called from any thread or task, and none fails.
// Lock order: store level, keyspace level, then the keyspace's asynchronous lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/keys/key.hpp"
#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "src/root_inmemory/name_maps.hpp"

namespace kestrova::root_inmemory_timer {

// The keys whose records expire at one second.
using ExpiryBucket = std::unordered_set<Key, KeyHash>;
// expiry second -> bucket; a bucket may stay empty until a sweep takes it.
using ExpiryBuckets = std::map<std::uint32_t, ExpiryBucket>;
using KeyspaceTimer = runtime::AsyncRwLocked<ExpiryBuckets>;
// store -> keyspace -> the keyspace's buckets
using TimerMap = root_inmemory::StoreKeyspaceMap<KeyspaceTimer>;

class TimerInmemory {
 public:
  // An empty registry.
  TimerInmemory();
  TimerInmemory(const TimerInmemory&) = delete;
  TimerInmemory& operator=(const TimerInmemory&) = delete;

  // ---- Store and keyspace levels; none of these waits. ----

  // Creates the store's empty keyspace map when missing; an existing one stays.
  void add_new_store(const std::string& store);
  // Creates the store's map and the keyspace's empty buckets where missing; existing ones stay.
  void add_new_store_and_keyspace(const std::string& store, const std::string& keyspace);
  // Takes the store out with everything under it, when present.
  void remove_store(const std::string& store);
  // Takes the keyspace's buckets out, when the store and keyspace are present.
  void remove_keyspace(const std::string& store, const std::string& keyspace);

  // ---- Registrations. Each waits for the keyspace's write lock. Names are taken by value so that a
  // frame owns them however late it is resumed. ----

  // Adds the keys to the bucket of `second`, creating the store, keyspace and bucket where missing.
  asio::awaitable<void> push_keys_to_timer(std::string store, std::string keyspace, std::uint32_t second,
                                           std::vector<Key> keys);
  // Takes the keys out of the bucket of `old_second` (dropping it when it empties) and adds them to the
  // bucket of `new_second`. A store or keyspace the registry does not hold gets nothing registered.
  asio::awaitable<void> update_keys_in_timer(std::string store, std::string keyspace, std::uint32_t old_second,
                                             std::uint32_t new_second, std::vector<Key> keys);
  // Takes the keys out of the bucket of `second`; an emptied bucket stays until a sweep takes it. Missing
  // levels do nothing.
  asio::awaitable<void> remove_keys_from_timer(std::string store, std::string keyspace, std::uint32_t second,
                                               std::vector<Key> keys);

  // The sweep's split: takes every bucket whose second is at most `now` out of the keyspace's buckets,
  // holding the write lock only for that; later buckets stay registered.
  static asio::awaitable<ExpiryBuckets> take_due_buckets(KeyspaceTimer& buckets, std::uint32_t now);

  TimerMap timer;
};

}  // namespace kestrova::root_inmemory_timer
