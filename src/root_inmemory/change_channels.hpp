// ChangeChannels: the change channels of one root, on which subscribers learn of inserts, updates and
// removals. Each (store, keyspace, volume) has its own channel, created on first use, and each keyspace has
// one more that carries the changes of all its volumes, including volumes it gains later, so a subscriber
// of a whole keyspace never misses the first changes of a new volume. Channels are never removed, also not
// with their keyspace. Every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova_external_utils/keys/key.hpp"
#include "kestrova_external_utils/runtime/broadcast.hpp"
#include "kestrova_external_utils/runtime/sharded_map.hpp"
#include "src/keyspace_common/vocabulary.hpp"

namespace kestrova::root_inmemory {

using keyspace_common::SharedText;

// What a change channel carries: after an insert or update the record's JSON text as stored, after a
// removal no value.
struct ChangeMessage {
  Key key = 0;
  std::optional<std::string> value{};
  bool operator==(const ChangeMessage&) const = default;
};

// One change as its channels carry it: a single immutable message shared by every receiver, so a change
// is copied for none of them, with room for the text subscribers are sent for it, made once by the first
// that needs it and then shared by all.
class SharedChange {
 public:
  explicit SharedChange(ChangeMessage message) : message_(std::move(message)) {}
  SharedChange(const SharedChange&) = delete;
  SharedChange& operator=(const SharedChange&) = delete;
  ~SharedChange() { delete rendered_.load(std::memory_order_acquire); }

  const ChangeMessage& message() const { return message_; }

  // The text `render(message())` gives, kept from the first call that completes; every caller must
  // render the same way. Safe from any thread and never blocks: callers that race on the first call each
  // render, and all but one text are dropped.
  template <typename Render>
  const std::string& rendered(Render&& render) const {
    if (const std::string* kept = rendered_.load(std::memory_order_acquire)) return *kept;
    auto made = std::make_unique<const std::string>(render(message_));
    const std::string* kept = nullptr;
    if (rendered_.compare_exchange_strong(kept, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return *made.release();
    }
    return *kept;
  }

 private:
  ChangeMessage message_;
  mutable std::atomic<const std::string*> rendered_{nullptr};
};

using ChangeChannel = runtime::Broadcast<std::shared_ptr<const SharedChange>>;

// Messages a channel holds for a slow subscriber before it loses the oldest.
inline constexpr std::size_t kChangeChannelCapacity = 256;

struct ChannelKey {
  SharedText store{};
  SharedText keyspace{};
  // None: the keyspace-wide channel.
  std::optional<std::uint32_t> volume{};
  friend bool operator==(const ChannelKey& a, const ChannelKey& b) {
    return a.volume == b.volume && *a.store == *b.store && *a.keyspace == *b.keyspace;
  }
};

struct ChannelKeyHash {
  std::size_t operator()(const ChannelKey& key) const noexcept;
};

// Looked up by every write, changed once per channel.
using ChannelMap = runtime::ShardedMap<ChannelKey, ChangeChannel, ChannelKeyHash, std::shared_mutex>;

class ChangeChannels {
 public:
  ChangeChannels() = default;
  ChangeChannels(const ChangeChannels&) = delete;
  ChangeChannels& operator=(const ChangeChannels&) = delete;

  // A sender of the channel of (store, keyspace, volume), or of the keyspace-wide channel when `volume` is
  // none, creating the channel on first use (under the channel map's shard lock, so concurrent first
  // callers share one channel). Listeners subscribe through the handle and drop it.
  ChangeChannel get_or_create(const SharedText& store, const SharedText& keyspace, std::optional<std::uint32_t> volume);

  // Sends (key, value) on the channel of (store, keyspace, volume) and on the keyspace-wide channel, each
  // only when it has subscribers. A channel that does not exist yet has none, so nothing is created for
  // it. Never waits and never fails.
  void announce(const SharedText& store, const SharedText& keyspace, std::uint32_t volume, Key key,
                std::optional<std::string_view> value);

  // Channels made so far.
  std::size_t size() const { return channels_.size(); }

 private:
  // A sender of the channel under `key` when it exists and has subscribers.
  std::optional<ChangeChannel> listened(const ChannelKey& key) const;

  ChannelMap channels_;
  // Channels made so far (never removed): while none exists, an announcement has nobody to reach.
  std::atomic<std::size_t> made_{0};
};

}  // namespace kestrova::root_inmemory
