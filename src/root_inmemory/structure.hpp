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
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "kestrova_external_utils/runtime/flat_hash_map.hpp"
#include "kestrova_external_utils/runtime/sharded_map.hpp"
#include "src/root_inmemory/change_channels.hpp"
#include "src/root_inmemory/name_maps.hpp"
#include "src/root_inmemory/records.hpp"
#include "src/root_item/aligned_bytes.hpp"
#include "src/root_item/structure.hpp"
#include "src/server/handles_fwd.hpp"
#include "src/server/requests/store/structure.hpp"
#include "src/value_types/index_value.hpp"

namespace kestrova::root_inmemory {

// One archived RootItem in its 16-aligned buffer, exactly as long as the archive.
using Record = root_item::AlignedBytes;
// Records are many and small and are looked up far more often than written: the key maps keep them in
// flat tables.
using KeyMap = runtime::ShardedMap<Key, Record, KeyHash, std::mutex, runtime::FlatHashMap<Key, Record, KeyHash>>;
// Read on every record operation, changed only when volumes open and retire.
using VolumeMap =
    runtime::ShardedMap<std::uint32_t, std::shared_ptr<KeyMap>, std::hash<std::uint32_t>, std::shared_mutex>;
using KeyspaceMap = NameMap<VolumeMap>;
// store -> keyspace -> volume -> key -> record
using RootMap = StoreKeyspaceMap<VolumeMap>;

// Shards of a volume map made together with its store.
inline constexpr std::size_t kNewStoreVolumeShards = 128;

// A key listing: the volumes to look in and how to order and cut the keys.
struct KeyListing {
  // Volume numbers as decimal texts; texts that do not parse or name no volume are ignored.
  std::vector<std::string> volumes{};
  bool latest_volume = false;
  // Positions [start, stop) of the ordered keys; stop 0 means to the end.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> limit{};
  std::optional<server::requests::store::ResultOrder> order{};
  // List the values read with these options instead of the keys.
  std::optional<ValueOptions> value_options{};
};

// Where a pointer leads: a keyspace of the pointing record's store and a key in it.
struct PointerTarget {
  std::string keyspace{};
  Key key = 0;
};

class RootInmemory {
 public:
  // Empty maps.
  RootInmemory();
  RootInmemory(const RootInmemory&) = delete;
  RootInmemory& operator=(const RootInmemory&) = delete;

  // ---- Change channels (see ChangeChannels). ----

  // A sender of the channel of (store, keyspace, volume), or of the keyspace-wide one when `volume` is
  // none, created on first use.
  ChangeChannel get_or_create_broadcast(const SharedText& store, const SharedText& keyspace,
                                        std::optional<std::uint32_t> volume) {
    return broadcasts.get_or_create(store, keyspace, volume);
  }

  // Sends (key, value) to the subscribers of the volume and of the whole keyspace. Never waits or fails.
  void announce(const SharedText& store, const SharedText& keyspace, std::uint32_t volume, Key key,
                std::optional<std::string_view> value) {
    broadcasts.announce(store, keyspace, volume, key, value);
  }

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

  // ---- Records. ----

  // Stores a new record: takes "pointers" out of the value and checks every reference, lifts the members
  // of "timestamps" to the top level and reads their instants, checks an enforced schema, archives the
  // record and stores it under a new ordered key of the volume (or under the client's key, in the volume
  // that key names), links it into the depending keys of the records it points to, and announces it.
  // The value is parsed only when its text contains "pointers" or "timestamps" or a schema is enforced.
  // Waits only for the enforced-schema table. Nothing stays stored when it fails.
  // Build `input` as a named value before the co_await: g++ 12 mishandles temporaries made from string
  // literals inside a co_await expression.
  asio::awaitable<Result<InsertOutcome>> insert_key_value_root_inmemory(
      InsertInput input, monotonic_counter::MonotonicCounter& counter,
      system_structure::inmemory_structure::SystemStructureInmemory& structure);

  // The key-only insert: an empty record (empty value text, no schema, pointers or timestamps) with the
  // expiry, under the client's key in the volume that key names. In this order: "Store {} not found",
  // "Keyspace {} not found", "Invalid request" without a key, "Key parsing error {}", "Internal volume
  // not found {}" with that volume, "Key already exists". Announced once stored. Never suspends.
  Result<InsertOutcome> insert_empty_record_root_inmemory(const SharedText& store, const SharedText& keyspace,
                                                          const std::optional<std::string>& key_text,
                                                          std::optional<std::uint32_t> expiry);

  // Merges the JSON update into the record of `key`: changes existing timestamp fields, re-targets
  // existing pointers, sets the expiry when given, replaces members and adds new ones when
  // `allow_new_fields`; an update that is not an object replaces the whole value (its old members are then
  // the old values, to be unindexed). The record is written
  // back only if nobody changed it since it was read (otherwise the update is made again on what is
  // stored), so concurrent writers of one record never lose each other's changes. Never suspends.
  Result<UpdateOutcome> update_item_root_inmemory(const SharedText& store, const SharedText& keyspace, Key key,
                                                  std::string_view update, std::optional<std::uint32_t> expiry,
                                                  bool allow_new_fields);

  // Takes the record of `key` out, unlinks it from the records it points to (a pointed record that is
  // gone counts as unlinked) and announces the removal. When an unlink fails the record is put back and
  // the error returned; when it cannot be put back (its key was taken or its volume dropped meanwhile) it
  // is gone: that is logged at ERROR, announced, and reported as removed together with the error. A
  // record that cannot be decoded stays removed ("Value parsing error"). Never suspends.
  Removal remove_key_root_inmemory(const SharedText& store, const SharedText& keyspace, Key key);

  // The expiry sweep's removal: as remove_key_root_inmemory, but only while the stored record is due at
  // `now` (its expiry second is set and at most `now`), which is tested under the lock that takes it out.
  // A record whose expiry an update moved past `now`, or a record stored under the key since without a
  // due expiry, stays where it is and nothing is removed. Never suspends.
  Removal remove_expired_key_root_inmemory(const SharedText& store, const SharedText& keyspace, Key key,
                                           std::uint32_t now);

  // ---- Reads; plain functions that never wait. ----

  // The decoded record.
  Result<root_item::RootItem> get_item_root_inmemory(const std::string& store, const std::string& keyspace,
                                                     Key key) const;

  // For (key, text) pairs of one keyspace, in their order: whether the key's record holds exactly that
  // text as its value, read in place without decoding it; nothing when there is no such record (or its
  // archive cannot be read). The store and keyspace levels are walked once for all of them and a volume
  // once for each run of keys in it: the indexer checks a slice of records at a time.
  std::vector<std::optional<bool>> holds_value_texts(const std::string& store, const std::string& keyspace,
                                                     std::span<const std::pair<Key, std::string_view>> records) const;

  // The record's JSON text: as stored without options, otherwise parsed, shaped by `options` and written
  // compact with members in ascending order. Expanding pointers removes the pointers whose record is gone
  // from the stored record.
  Result<std::string> get_value_root_inmemory(const std::string& store, const std::string& keyspace, Key key,
                                              ValueOptions options);

  // The keys (or, with value options, the values) of the selected volumes: the listed ones that exist and,
  // with `latest_volume`, the highest one; with neither but with an order or a limit, every volume except
  // 0; otherwise none. With an order or a limit the keys are sorted, descending unless the order is
  // ascending, and cut to the limit. Values are read in parallel; a value that cannot be read is logged
  // and left out.
  Result<std::vector<std::string>> get_keys_root_inmemory(const std::string& store, const std::string& keyspace,
                                                          KeyListing listing);

  // ---- Pointers and depending keys. ----

  // Reads a pointer reference: an array whose element 0 is the keyspace name and element 1 the key as
  // decimal text; further elements are ignored.
  static Result<PointerTarget> get_foreign_items(const nlohmann::json& reference);

  // The pointer criteria of a search over (store, keyspace): takes the member "pointers" out of
  // `criteria` and, for each of its entries that is an array (ascending pointer name), appends the keys of
  // `keyspace` that the named record lists among its depending keys (the pointer name plays no part).
  // No "pointers": no keys. Criteria that are not an object: "Invalid request"; "pointers" that is not
  // an object: "Search Criteria parsing error"; a key text that does not parse: "Pointing key parsing
  // error {}" (logged); a missing level of the named record: "Store {} not found", "Keyspace {} not
  // found", "Internal volume not found {}", "Corresponding pointer {} not found". Never waits.
  Result<std::vector<Key>> search_by_pointers(nlohmann::json& criteria, const std::string& store,
                                              const std::string& keyspace) const;

  // Checks that the pointed record exists (same store) and has no expiry.
  Result<void> check_pointed_record(const std::string& store, const std::string& pointed_keyspace,
                                    Key pointed_key) const;

  // The pointer step of an insert: reads and checks every reference of the value's "pointers" object (in
  // ascending field order) and, when there is such an object, takes it out of `value` and rewrites `text`
  // from `value`. None when the value has no pointer.
  Result<std::optional<root_item::PointerMap>> get_pointers_root_inmemory(const std::string& store,
                                                                         nlohmann::json& value,
                                                                         std::string& text) const;

  // Adds (removes) `depending_key` of `depending_keyspace` to (from) the depending keys of the pointed
  // record, under the write lock of its key's shard. A failure leaves the pointed record as it was.
  Result<void> insert_depending_key(const std::string& store, const std::string& depending_keyspace,
                                    const std::string& pointed_keyspace, Key depending_key, Key pointed_key);
  Result<void> remove_depending_key(const std::string& store, const std::string& depending_keyspace,
                                    const std::string& pointed_keyspace, Key depending_key, Key pointed_key);

  // ---- Level look-ups. ----

  // Null when missing.
  std::shared_ptr<KeyspaceMap> find_store(const std::string& store) const;
  std::shared_ptr<VolumeMap> find_keyspace(const std::string& store, const std::string& keyspace) const;

  // The key map that holds the record of `key`: "Store {} not found", "Keyspace {} not found" or
  // "Internal volume not found {}" when a level is missing.
  Result<std::shared_ptr<KeyMap>> find_key_map(const std::string& store, const std::string& keyspace, Key key) const;

  // The same look-up, telling which level is missing, for callers that report it their own way.
  enum class MissingLevel { Store, Keyspace, Volume };
  std::expected<std::shared_ptr<KeyMap>, MissingLevel> locate_key_map(const std::string& store,
                                                                       const std::string& keyspace, Key key) const;
  // The error find_key_map gives for the missing level.
  static CustomError missing_level_error(MissingLevel level, const std::string& store, const std::string& keyspace,
                                         Key key);

  // An empty key map for a volume, with the configured shard count.
  static std::shared_ptr<KeyMap> make_key_map();

  // ---- Volumes (volume accounting). ----

  // Gives the keyspace an empty key map for `volume` (an existing one stays). "Store {} not found" or
  // "Keyspace {} not found" when a level is missing.
  Result<void> add_volume(const std::string& store, const std::string& keyspace, std::uint32_t volume);

  // Takes the volume's key map out when it holds no record, deciding under the volume level's exclusive
  // hold: a record placed with place_record is either in the map before the test, or finds the volume
  // gone. True when it was taken out.
  bool remove_volume_if_empty(const std::string& store, const std::string& keyspace, std::uint32_t volume);

  // How place_record ended.
  enum class Placement { Placed, KeyTaken, NoVolume };
  // Stores a new record under `key` in the volume's key map, holding the volume level (shared) meanwhile
  // so that the volume cannot be dropped as empty under it. Every new record enters a key map this way.
  static Placement place_record(const VolumeMap& volumes, std::uint32_t volume, Key key, Record record);

  RootMap root;
  ChangeChannels broadcasts;

 private:
  // The removal after `bytes` were taken out of the key's volume: unlinks the record from the records it
  // points to (putting it back when that fails) and announces it.
  Removal finish_removal(const SharedText& store, const SharedText& keyspace, Key key, Record bytes);

  // Removes the named pointers from the record of `key` as it is stored now (the clean-up of pointers
  // whose record is gone). A record that is gone meanwhile is left alone.
  Result<void> forget_pointers(const std::string& store, const std::string& keyspace, Key key,
                               const std::vector<std::string>& names);

  // The record's value text as stored, read without decoding the rest of the record.
  Result<std::string> value_text(const std::string& store, const std::string& keyspace, Key key) const;
};

}  // namespace kestrova::root_inmemory
