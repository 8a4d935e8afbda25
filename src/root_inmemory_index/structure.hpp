// IndexInmemory: the secondary indexes of the in-memory keyspaces, in three maps that each start with the
// store and keyspace levels:
//   index_kv          store -> keyspace -> IndexEntry -> member name -> ascending set of record keys: the
//                     records whose JSON value has that top-level member with that value;
//   index_timestamps  store -> keyspace -> timestamp name -> (async lock) instant -> ascending key set;
//   index_schema      store -> keyspace -> schema name -> (async lock) ascending key set.
// The member names and key sets under an entry of index_kv have no lock of their own: they are read and
// changed under the shard lock of the entry map that holds the entry, so pruning an emptied member or
// entry (decided and done under that lock) never drops a key filed meanwhile. Memory only; rebuilt from
// the records after a restart. One shared instance; every member may be called from any thread or task.
// Index upkeep never fails: a missing level means there is nothing to remove or find.
// Lock order: store level, keyspace level, entry shard, or the name level and then an asynchronous lock;
// no map level is taken while an asynchronous lock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "kestrova_external_utils/runtime/sharded_map.hpp"
#include "src/root_inmemory/name_maps.hpp"
#include "src/root_inmemory_index/chained_map.hpp"
#include "src/root_inmemory_index/key_set.hpp"
#include "src/traits/enforced_schemas/structure.hpp"
#include "src/value_types/index_entry.hpp"
#include "src/value_types/seeded_hash.hpp"

namespace kestrova::system_structure::inmemory_structure {
class SystemStructureInmemory;
}

namespace kestrova::root_inmemory_index {

using value_types::IndexEntry;

inline constexpr std::string_view kTarget = "kestrova_bin::root_inmemory_index::structure";
// How a too-long criterion names this index in its error.
inline constexpr std::string_view kIndexName = "in-memory index";

// Record keys, ascending.
using KeySet = std::set<Key>;

// The members filed under one entry, each with its keys. A value is mostly held by one member (few
// members share a value), so a short vector serves, and a value that one record alone holds costs its
// entry, one member and one inline key.
struct MemberKeys {
  std::string member;
  CompactKeySet keys;
};
using EntryMembers = std::vector<MemberKeys>;
// Node-based shard tables, whose buckets lead straight to their own nodes: open-addressing ones cut the
// look-up misses of the indexer further but, half empty after each doubling, add a tenth to the resident
// bytes of a million records.
using EntryMap = runtime::ShardedMap<IndexEntry, EntryMembers, value_types::IndexEntryHash, std::mutex,
                                     ChainedHashMap<IndexEntry, EntryMembers, value_types::IndexEntryHash>>;
// A record's indexable members: (member name, the entry its value is filed under), each name once.
using MemberEntries = std::vector<std::pair<std::string, IndexEntry>>;
using KvIndex = root_inmemory::StoreKeyspaceMap<EntryMap>;

// instant (Unix nanoseconds) -> keys stamped at that instant; a bucket goes with its last key.
using TimestampBuckets = std::map<std::int64_t, KeySet>;
using TimestampIndex = runtime::AsyncRwLocked<TimestampBuckets>;
using TimestampNameMap = root_inmemory::NameMap<TimestampIndex>;
using TimestampsIndex = root_inmemory::StoreKeyspaceMap<TimestampNameMap>;

// The keys filed under one schema name; an emptied set stays.
using SchemaKeys = runtime::AsyncRwLocked<KeySet>;
using SchemaNameMap = root_inmemory::NameMap<SchemaKeys>;
using SchemaIndex = root_inmemory::StoreKeyspaceMap<SchemaNameMap>;

// What a keyspace's schema listing gives: every schema name that has a key set or is enforced, each once,
// and the keyspace's enforced definitions (one map, or none when the keyspace enforces nothing).
struct SchemaListing {
  std::vector<std::string> names;
  std::vector<traits::enforced_schemas::SchemaDefinitions> definitions;
};

class IndexInmemory {
 public:
  // Three empty maps.
  IndexInmemory();
  IndexInmemory(const IndexInmemory&) = delete;
  IndexInmemory& operator=(const IndexInmemory&) = delete;

  // ---- Store and keyspace levels; none of these waits. ----

  // In index_kv, index_timestamps and index_schema, in that order: creates the store's empty map when
  // missing; an existing one stays.
  void add_new_store(const std::string& store);
  // The same for the store and then the keyspace; existing levels stay with everything under them.
  void add_new_store_and_keyspace(const std::string& store, const std::string& keyspace);
  // Takes the store out of the three maps, in the same order, where present.
  void remove_store(const std::string& store);
  // Takes the keyspace out of the store's map in each of the three maps, where present.
  void remove_keyspace(const std::string& store, const std::string& keyspace);

  // ---- The value index; none of these waits. ----

  // The entry a JSON value is filed under: null, booleans, integers within the signed 64-bit range,
  // other numbers as floats, strings of at most 4096 bytes; nothing for longer strings, arrays, objects.
  static std::optional<IndexEntry> define_index_entry(const nlohmann::json& value);

  // Files `key` under (entry, member), creating every missing level.
  void insert_operation(const std::string& store, const std::string& keyspace, const std::string& member, Key key,
                        const IndexEntry& entry);
  // Takes `key` out of the (entry, member) set; emptied sets and levels stay until pruned. A missing
  // level means the key is not filed there, and nothing is created for it.
  void remove_operation(const std::string& store, const std::string& keyspace, const std::string& member, Key key,
                        const IndexEntry& entry);

  // The indexable top-level members of an object value with their entries; none for any other value.
  static MemberEntries member_entries(const nlohmann::json& value);
  // The same read straight from JSON text, without building the document (a member that occurs twice
  // counts with its last value, as the document reader keeps it). Nothing when the text is not one JSON
  // document: the caller reads it as a document to learn why.
  static std::optional<MemberEntries> member_entries_of_text(std::string_view text);

  // Files the key under every indexable top-level member of an object value; other values add nothing.
  void index_value(const std::string& store, const std::string& keyspace, Key key, const nlohmann::json& value);
  // index_value for many records of one keyspace at once: the keys that share an (entry, member) set go in
  // under one hold of it, so records sharing common values do not queue for the same lock one by one.
  void index_values(const std::string& store, const std::string& keyspace,
                    const std::vector<std::pair<Key, const nlohmann::json*>>& records);
  // The same with each record's member entries given.
  void index_entries(const std::string& store, const std::string& keyspace,
                     const std::vector<std::pair<Key, MemberEntries>>& records);
  // Takes the key out of every null, boolean, number or string member of an object value (strings of any
  // length); a member holding an array or object is logged at ERROR and passed over.
  void remove_index_value(const std::string& store, const std::string& keyspace, Key key,
                          const nlohmann::json& value);

  // True only when the (entry, member) set exists and is empty.
  bool check_if_very_inner_key_empty(const std::string& store, const std::string& keyspace, const IndexEntry& entry,
                                     const std::string& member) const;
  // True when the entry exists and none of its member sets holds a key (also when it has no member left).
  bool check_if_entry_empty(const std::string& store, const std::string& keyspace, const IndexEntry& entry) const;

  // The pruning that follows a background removal of `value`: for each member whose value has an entry,
  // drops the member's set when it is empty, then the entry when none of its sets holds a key. Each
  // emptiness test is made again under the exclusive hold that removes, so a key filed in between stays.
  void prune_index_value(const std::string& store, const std::string& keyspace, const nlohmann::json& value);

  // The keys of records that match every usable criterion (a logical AND), ascending. Criteria are a JSON
  // object of member name -> value; members holding arrays or objects are passed over and do not count.
  // "Search Criteria parsing error" for criteria that are not an object, "Store {} not found" /
  // "Keyspace {} not found" for a missing level, and "Index value is too large for {}: {} bytes exceeds
  // {} bytes" for a string criterion over 4096 bytes.
  Result<std::vector<Key>> search_kv(const nlohmann::json& criteria, const std::string& store,
                                     const std::string& keyspace) const;

  // ---- Timestamps and schemas. Names are taken by value so that a frame owns them however late it is
  // resumed. Each waits for the asynchronous lock of one timestamp map or schema set. ----

  // Files `key` at `instant` under the timestamp name, creating every missing level.
  asio::awaitable<void> add_timestamp(std::string store, std::string keyspace, std::string name,
                                      std::int64_t instant, Key key);
  // Takes `key` out of the bucket at `instant`, dropping the bucket when it empties; missing levels do
  // nothing.
  asio::awaitable<void> remove_timestamp(std::string store, std::string keyspace, std::string name,
                                         std::int64_t instant, Key key);
  // Files `key` under the schema name, creating every missing level.
  asio::awaitable<void> add_schema(std::string store, std::string keyspace, std::string schema, Key key);
  // Takes `key` out of the schema's set; an emptied set stays; missing levels do nothing.
  asio::awaitable<void> remove_schema(std::string store, std::string keyspace, std::string schema, Key key);

  // After yielding once to the scheduler: the keys stamped strictly before `instant` (`before`) or at or
  // after it, buckets in ascending order, keys ascending within a bucket. Missing levels give no keys.
  asio::awaitable<std::vector<Key>> search_timestamps_before_or_after(std::string name, std::int64_t instant,
                                                                      std::string store, std::string keyspace,
                                                                      bool before) const;
  // The same for the instants t with lower <= t < upper (none when lower >= upper).
  asio::awaitable<std::vector<Key>> search_timestamps_by_range_in_index(std::string name, std::int64_t lower,
                                                                        std::int64_t upper, std::string store,
                                                                        std::string keyspace) const;

  // The keys filed under the schema, ascending: "Store {} not found", "Keyspace {} not found" or "Schema
  // not found: {}" for the level that is missing.
  asio::awaitable<Result<std::vector<Key>>> search_schema(std::string store, std::string keyspace,
                                                          std::string schema) const;
  // The schema names of the keyspace's sets (an emptied set included) together with the names the
  // registry enforces for it, and the enforced definitions. "Store {} not found" / "Keyspace {} not
  // found" when the level is missing here; a keyspace that enforces nothing is no error.
  asio::awaitable<Result<SchemaListing>> list_all_schemas(
      std::string store, std::string keyspace,
      system_structure::inmemory_structure::SystemStructureInmemory& registry) const;

  KvIndex index_kv;
  TimestampsIndex index_timestamps;
  SchemaIndex index_schema;
};

}  // namespace kestrova::root_inmemory_index
