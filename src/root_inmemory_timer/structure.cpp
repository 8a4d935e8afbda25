/*
 * Keeps track, per keyspace, of which keys expire at which second. Registering keys creates
 * missing levels, while moving or removing them leaves a missing store or keyspace alone. Those
 * coroutines and the sweep's split change the buckets only under the keyspace's write lock, so
 * none of them meets another's half-done change.
 */
#include "src/root_inmemory_timer/structure.hpp"

#include <asio.hpp>

namespace kestrova::root_inmemory_timer {
namespace {

std::shared_ptr<KeyspaceTimer> make_keyspace_timer() { return std::make_shared<KeyspaceTimer>(); }

void add_keys(ExpiryBuckets& buckets, std::uint32_t second, const std::vector<Key>& keys) {
  // The index operator creates the bucket on first use, and the set ignores repeats: pushing one
  // key twice under second 100 leaves one entry.
  ExpiryBucket& bucket = buckets[second];
  bucket.insert(keys.begin(), keys.end());
}

// Takes the keys out of the bucket of `second`, if there is one; that bucket, or end().
ExpiryBuckets::iterator remove_keys(ExpiryBuckets& buckets, std::uint32_t second, const std::vector<Key>& keys) {
  auto bucket = buckets.find(second);
  if (bucket != buckets.end()) {
    // Erasing a key the bucket does not hold does nothing, so a repeated removal needs no check.
    for (const Key key : keys) bucket->second.erase(key);
  }
  return bucket;
}

}  // namespace

TimerInmemory::TimerInmemory() = default;

void TimerInmemory::add_new_store(const std::string& store) { root_inmemory::ensure_store_level(timer, store); }

void TimerInmemory::add_new_store_and_keyspace(const std::string& store, const std::string& keyspace) {
  root_inmemory::ensure_keyspace_level(timer, store, keyspace, make_keyspace_timer);
}

void TimerInmemory::remove_store(const std::string& store) { timer.erase(store); }

void TimerInmemory::remove_keyspace(const std::string& store, const std::string& keyspace) {
  root_inmemory::remove_keyspace_level(timer, store, keyspace);
}

asio::awaitable<void> TimerInmemory::push_keys_to_timer(std::string store, std::string keyspace,
                                                        std::uint32_t second, std::vector<Key> keys) {
  auto level = root_inmemory::ensure_keyspace_level(timer, store, keyspace, make_keyspace_timer);
  auto buckets = co_await level->write();
  add_keys(*buckets, second, keys);
}

asio::awaitable<void> TimerInmemory::update_keys_in_timer(std::string store, std::string keyspace,
                                                          std::uint32_t old_second, std::uint32_t new_second,
                                                          std::vector<Key> keys) {
  auto level = root_inmemory::find_keyspace_level(timer, store, keyspace);
  if (!level) co_return;
  auto buckets = co_await level->write();
  const auto old_bucket = remove_keys(*buckets, old_second, keys);
  // The end() test has to come first, since end() cannot be dereferenced. Equal seconds work too:
  // the emptied bucket is dropped here and add_keys creates it again.
  if (old_bucket != buckets->end() && old_bucket->second.empty()) buckets->erase(old_bucket);
  add_keys(*buckets, new_second, keys);
}

asio::awaitable<void> TimerInmemory::remove_keys_from_timer(std::string store, std::string keyspace,
                                                            std::uint32_t second, std::vector<Key> keys) {
  auto level = root_inmemory::find_keyspace_level(timer, store, keyspace);
  if (!level) co_return;
  auto buckets = co_await level->write();
  remove_keys(*buckets, second, keys);
}

asio::awaitable<ExpiryBuckets> TimerInmemory::take_due_buckets(KeyspaceTimer& buckets, std::uint32_t now) {
  ExpiryBuckets due;
  {
    auto registered = co_await buckets.write();
    // Compared with `now` itself, never with now + 1, which wraps to 0 at the last second of 2106.
    while (!registered->empty() && registered->begin()->first <= now) {
      // Extracting moves the map node, so no key is copied while the lock is held. With buckets
      // 90, 100 and 105 and `now` 100, the first two are taken and the loop stops at 105.
      due.insert(registered->extract(registered->begin()));
    }
  }
  co_return due;
}

}  // namespace kestrova::root_inmemory_timer
