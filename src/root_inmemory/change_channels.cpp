#include "src/root_inmemory/change_channels.hpp"

#include <utility>

#include "src/value_types/seeded_hash.hpp"

namespace kestrova::root_inmemory {

std::size_t ChannelKeyHash::operator()(const ChannelKey& key) const noexcept {
  const value_types::SeededTextHash text_hash;
  std::size_t h = text_hash(*key.store);
  h = h * 0x9E3779B97F4A7C15ULL ^ text_hash(*key.keyspace);
  // The keyspace-wide channel hashes apart from every volume's.
  return h * 0x9E3779B97F4A7C15ULL ^ (key.volume ? std::size_t{*key.volume} : ~std::size_t{0});
}

ChangeChannel ChangeChannels::get_or_create(const SharedText& store, const SharedText& keyspace,
                                            std::optional<std::uint32_t> volume) {
  std::optional<ChangeChannel> sender;
  channels_.upsert(
      ChannelKey{store, keyspace, volume},
      [&] {
        // The channel's first receiver is dropped at once: only later subscriptions receive anything.
        ChangeChannel channel(kChangeChannelCapacity);
        sender.emplace(channel);
        made_.fetch_add(1, std::memory_order_release);
        return channel;
      },
      [&](ChangeChannel& existing) { sender.emplace(existing); });
  return std::move(*sender);
}

std::optional<ChangeChannel> ChangeChannels::listened(const ChannelKey& key) const {
  // The sender is copied out only when someone listens, and the message is sent after the shard lock is
  // released; the common case (nobody subscribed) costs one look-up.
  auto sender = channels_.with(key, [](const ChangeChannel& channel) {
    return channel.receiver_count() == 0 ? std::nullopt : std::optional<ChangeChannel>(channel);
  });
  if (!sender || !*sender) return std::nullopt;
  return std::move(**sender);
}

void ChangeChannels::announce(const SharedText& store, const SharedText& keyspace, std::uint32_t volume, Key key,
                              std::optional<std::string_view> value) {
  // Until a first channel is made nobody can listen, and the look-ups are skipped.
  if (made_.load(std::memory_order_acquire) == 0) return;
  auto of_volume = listened(ChannelKey{store, keyspace, volume});
  auto of_keyspace = listened(ChannelKey{store, keyspace, std::nullopt});
  if (!of_volume && !of_keyspace) return;
  auto change = std::make_shared<const SharedChange>(
      ChangeMessage{key, value ? std::optional<std::string>(*value) : std::nullopt});
  if (of_volume) of_volume->send(change);
  if (of_keyspace) of_keyspace->send(std::move(change));
}

}  // namespace kestrova::root_inmemory
