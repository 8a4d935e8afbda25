#include "src/root_inmemory/structure.hpp"

#include "kestrova_external_utils/static_values_global/static_values_global.hpp"

namespace kestrova::root_inmemory {

std::size_t ChannelKeyHash::operator()(const ChannelKey& key) const noexcept {
  const value_types::SeededTextHash text_hash;
  std::size_t h = text_hash(*key.store);
  h = h * 0x9E3779B97F4A7C15ULL ^ text_hash(*key.keyspace);
  return h * 0x9E3779B97F4A7C15ULL ^ key.volume;
}

RootInmemory::RootInmemory() = default;

ChangeChannel RootInmemory::get_or_create_broadcast(const SharedText& store, const SharedText& keyspace,
                                                     std::uint32_t volume) {
  std::optional<ChangeChannel> sender;
  broadcasts.upsert(
      ChannelKey{store, keyspace, volume},
      [&] {
        // The channel's first receiver is dropped at once: only later subscriptions receive anything.
        ChangeChannel channel(kChangeChannelCapacity);
        sender.emplace(channel);
        return channel;
      },
      [&](ChangeChannel& existing) { sender.emplace(existing); });
  return std::move(*sender);
}

void RootInmemory::announce(const SharedText& store, const SharedText& keyspace, std::uint32_t volume, Key key,
                            std::optional<std::string_view> value) {
  // The sender is copied out only when someone listens, and the message is sent after the shard lock is
  // released; the common case (nobody subscribed) costs one look-up.
  auto sender = broadcasts.with(ChannelKey{store, keyspace, volume}, [](const ChangeChannel& channel) {
    return channel.receiver_count() == 0 ? std::nullopt : std::optional<ChangeChannel>(channel);
  });
  if (!sender || !*sender) return;
  ChangeMessage message{key, value ? std::optional<std::string>(*value) : std::nullopt};
  (*sender)->send(std::move(message));
}

Result<void> RootInmemory::add_new_store(const std::string& store) {
  if (!root.insert(store, std::make_shared<KeyspaceMap>())) {
    return std::unexpected(CustomError(ErrorKind::StoreAlreadyExists));
  }
  return {};
}

Result<void> RootInmemory::add_new_store_and_keyspace(const std::string& store, const std::string& keyspace,
                                                      const std::vector<std::uint32_t>& volumes,
                                                      bool with_volume_zero) {
  auto [keyspaces, store_created] = ensure_store_level(root, store);
  if (keyspaces->contains(keyspace)) return std::unexpected(CustomError(ErrorKind::KeyspaceAlreadyExists));
  auto volume_map = std::make_shared<VolumeMap>(store_created ? kNewStoreVolumeShards
                                                              : static_values_global::MAP_SHARDS_AMOUNT());
  for (const std::uint32_t volume : volumes) volume_map->try_emplace(volume, make_key_map());
  if (with_volume_zero) volume_map->try_emplace(0, make_key_map());
  if (!keyspaces->insert(keyspace, std::move(volume_map))) {
    return std::unexpected(CustomError(ErrorKind::KeyspaceAlreadyExists));
  }
  return {};
}

Result<void> RootInmemory::remove_store(const std::string& store) {
  if (!root.erase(store)) return std::unexpected(CustomError::store_not_found(store));
  return {};
}

Result<void> RootInmemory::remove_keyspace(const std::string& store, const std::string& keyspace) {
  if (!remove_keyspace_level(root, store, keyspace)) {
    return std::unexpected(CustomError::keyspace_not_found(keyspace));
  }
  return {};
}

std::shared_ptr<KeyspaceMap> RootInmemory::find_store(const std::string& store) const {
  return find_level(root, store);
}

std::shared_ptr<VolumeMap> RootInmemory::find_keyspace(const std::string& store, const std::string& keyspace) const {
  return find_keyspace_level(root, store, keyspace);
}

Result<std::shared_ptr<KeyMap>> RootInmemory::find_key_map(const std::string& store, const std::string& keyspace,
                                                           Key key) const {
  auto keys = locate_key_map(store, keyspace, key);
  if (keys) return std::move(*keys);
  switch (keys.error()) {
    case MissingLevel::Store:
      return std::unexpected(CustomError::store_not_found(store));
    case MissingLevel::Keyspace:
      return std::unexpected(CustomError::keyspace_not_found(keyspace));
    case MissingLevel::Volume:
      break;
  }
  return std::unexpected(CustomError::volume_not_found(std::to_string(key_volume(key))));
}

std::expected<std::shared_ptr<KeyMap>, RootInmemory::MissingLevel> RootInmemory::locate_key_map(
    const std::string& store, const std::string& keyspace, Key key) const {
  auto keyspaces = find_store(store);
  if (!keyspaces) return std::unexpected(MissingLevel::Store);
  auto volumes = find_level(*keyspaces, keyspace);
  if (!volumes) return std::unexpected(MissingLevel::Keyspace);
  auto keys = volumes->get(key_volume(key));
  if (!keys) return std::unexpected(MissingLevel::Volume);
  return std::move(*keys);
}

std::shared_ptr<KeyMap> RootInmemory::make_key_map() {
  return std::make_shared<KeyMap>(static_values_global::MAP_SHARDS_AMOUNT());
}

}  // namespace kestrova::root_inmemory
