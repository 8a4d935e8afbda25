/*
 * Checks that a store and keyspace exist, then subscribes to their change channel, narrowed to one
 * volume when a key is given. Names are checked first, so a missing one is reported without a
 * channel being created for it. The persistent path also checks the key's volume; the in-memory
 * path does not.
 */
#include "src/subscribition_server/connection/change_feed.hpp"

#include "src/root_inmemory/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"

namespace kestrova::subscribition_server::connection {
namespace {

// Key 0x0000000500000007 gives volume 5; no key gives nullopt, which stands for the whole
// keyspace.
std::optional<std::uint32_t> followed_volume(const std::optional<Key>& key) {
  return key ? std::optional<std::uint32_t>(key_volume(*key)) : std::nullopt;
}

}  // namespace

asio::awaitable<ChangeFeed::Follow> InmemoryFeed::follow(SharedText store, SharedText keyspace,
                                                         std::optional<Key> key) {
  if (!root_->find_store(*store)) co_return std::unexpected(Missing::Store);
  if (!root_->find_keyspace(*store, *keyspace)) co_return std::unexpected(Missing::Keyspace);
  co_return root_->get_or_create_broadcast(store, keyspace, followed_volume(key)).subscribe();
}

asio::awaitable<ChangeFeed::Follow> PersistentFeed::follow(SharedText store, SharedText keyspace,
                                                           std::optional<Key> key) {
  const auto found = traits::keyspace_record::find_record(registry_->root_persistent_current, *store, *keyspace);
  if (!found.store_found) co_return std::unexpected(Missing::Store);
  if (!found.record) co_return std::unexpected(Missing::Keyspace);
  // Without a key no volume is required, so a keyspace that has none yet can still be followed.
  if (key) {
    const auto volumes = co_await found.record->volume_usage.read();
    if (!volumes->contains(key_volume(*key))) co_return std::unexpected(Missing::Volume);
  }
  co_return channels_->get_or_create(store, keyspace, followed_volume(key)).subscribe();
}

}  // namespace kestrova::subscribition_server::connection
