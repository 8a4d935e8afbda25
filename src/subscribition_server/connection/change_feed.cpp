#include "src/subscribition_server/connection/change_feed.hpp"

#include "src/root_inmemory/structure.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"

namespace kestrova::subscribition_server::connection {
namespace {

std::optional<std::uint32_t> followed_volume(const std::optional<Key>& key) {
  return key ? std::optional<std::uint32_t>(key_volume(*key)) : std::nullopt;
}

}  // namespace

asio::awaitable<ChangeFeed::Follow> InmemoryFeed::follow(SharedText store, SharedText keyspace,
                                                         std::optional<Key> key) {
  if (!root_->find_store(*store)) co_return std::unexpected(Missing::Store);
  auto volumes = root_->find_keyspace(*store, *keyspace);
  if (!volumes) co_return std::unexpected(Missing::Keyspace);
  if (key && !volumes->contains(key_volume(*key))) co_return std::unexpected(Missing::Volume);
  co_return root_->get_or_create_broadcast(store, keyspace, followed_volume(key)).subscribe();
}

asio::awaitable<ChangeFeed::Follow> PersistentFeed::follow(SharedText store, SharedText keyspace,
                                                           std::optional<Key> key) {
  const auto& maps = root_->maps();
  auto keyspaces = root_inmemory::find_level(maps.root_trees, *store);
  if (!keyspaces) co_return std::unexpected(Missing::Store);
  auto volumes = root_inmemory::find_level(*keyspaces, *keyspace);
  if (!volumes) co_return std::unexpected(Missing::Keyspace);
  if (key && !volumes->contains(key_volume(*key))) co_return std::unexpected(Missing::Volume);
  co_return root_->broadcasts()->get_or_create(store, keyspace, followed_volume(key)).subscribe();
}

}  // namespace kestrova::subscribition_server::connection
