// RootInmemory: every record of every in-memory keyspace, as archived RootItem bytes in nested sharded maps
// (store -> keyspace -> volume -> key -> record), and the per-volume change channels on which subscribers
// learn of inserts, updates and removals. One instance per process, shared by reference; every member may
// be called from any thread or task.
//
// A record lives in the volume named by bits 32..63 of its key (key_volume), whether the key is ordered or
// chosen by the client; every operation that finds a record from its key alone relies on that. Key maps
// exist only for the volumes the structure registry lists: nothing here creates one on demand.
// Shard locks are held only for one look-up or one change of a level; a caller keeps the levels it looked
// up alive by their shared pointers, so removing a store or keyspace never waits for running operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "kestrova_external_utils/runtime/broadcast.hpp"
#include "kestrova_external_utils/runtime/sharded_map.hpp"
#include "src/root_inmemory/name_maps.hpp"
#include "src/root_item/aligned_bytes.hpp"

namespace kestrova::root_inmemory {

// Store and keyspace names as requests carry them: immutable and shared.
using SharedText = std::shared_ptr<const std::string>;

// One archived RootItem in its 16-aligned buffer, exactly as long as the archive.
using Record = root_item::AlignedBytes;
using KeyMap = runtime::ShardedMap<Key, Record, KeyHash>;
using VolumeMap = runtime::ShardedMap<std::uint32_t, std::shared_ptr<KeyMap>>;
using KeyspaceMap = NameMap<VolumeMap>;
// store -> keyspace -> volume -> key -> record
using RootMap = StoreKeyspaceMap<VolumeMap>;

// What a change channel carries: after an insert or update the record's JSON text as stored, after a
// removal no value.
struct ChangeMessage {
  Key key = 0;
  std::optional<std::string> value;
  bool operator==(const ChangeMessage&) const = default;
};

using ChangeChannel = runtime::Broadcast<ChangeMessage>;

// Messages a channel holds for a slow subscriber before it loses the oldest.
inline constexpr std::size_t kChangeChannelCapacity = 256;
// Shards of a volume map made together with its store.
inline constexpr std::size_t kNewStoreVolumeShards = 128;

struct ChannelKey {
  SharedText store;
  SharedText keyspace;
  std::uint32_t volume = 0;
  friend bool operator==(const ChannelKey& a, const ChannelKey& b) {
    return a.volume == b.volume && *a.store == *b.store && *a.keyspace == *b.keyspace;
  }
};

struct ChannelKeyHash {
  std::size_t operator()(const ChannelKey& key) const noexcept;
};

using ChannelMap = runtime::ShardedMap<ChannelKey, ChangeChannel, ChannelKeyHash>;

class RootInmemory {
 public:
  // Empty maps.
  RootInmemory();
  RootInmemory(const RootInmemory&) = delete;
  RootInmemory& operator=(const RootInmemory&) = delete;

  // ---- Change channels. Channels are never removed, also not with their keyspace. ----

  // A sender of the channel of (store, keyspace, volume), creating the channel on first use (under the
  // channel map's shard lock, so concurrent first callers share one channel). Listeners subscribe through
  // the handle and drop it.
  ChangeChannel get_or_create_broadcast(const SharedText& store, const SharedText& keyspace, std::uint32_t volume);

  // Sends (key, value) on the channel of (store, keyspace, volume) when it has subscribers. A channel
  // that does not exist yet has none, so the message is dropped without creating it, as it would be
  // dropped by a new channel. Never waits and never fails.
  void announce(const SharedText& store, const SharedText& keyspace, std::uint32_t volume, Key key,
                std::optional<std::string_view> value);

  // ---- Store and keyspace entries (store administration and start-up). ----

  // Inserts the store with an empty keyspace map; "Store already exists" when present.
  Result<void> add_new_store(const std::string& store);

  // Inserts the keyspace with one empty key map per listed volume, and one for volume 0 when
  // `with_volume_zero`, creating the store first when it is missing (its volume map then gets
  // kNewStoreVolumeShards shards). "Keyspace already exists", with nothing changed, when present.
  Result<void> add_new_store_and_keyspace(const std::string& store, const std::string& keyspace,
                                          const std::vector<std::uint32_t>& volumes, bool with_volume_zero);

  // Takes the store out with all its keyspaces and records; "Store {} not found" when missing.
  Result<void> remove_store(const std::string& store);

  // Takes the keyspace out with all its volumes and records; "Keyspace {} not found" when the store or
  // the keyspace is missing.
  Result<void> remove_keyspace(const std::string& store, const std::string& keyspace);

  // ---- Level look-ups; null when missing. ----

  std::shared_ptr<KeyspaceMap> find_store(const std::string& store) const;
  std::shared_ptr<VolumeMap> find_keyspace(const std::string& store, const std::string& keyspace) const;

  // An empty key map for a volume, with the configured shard count.
  static std::shared_ptr<KeyMap> make_key_map();

  RootMap root;
  ChannelMap broadcasts;
};

}  // namespace kestrova::root_inmemory
