// RootPersistent: the persistent keyspaces as the data commands read, search and delete them. The storage
// engine does not serve persistent keyspaces yet, so this server holds no persistent store here: every
// operation answers as it does for a store that does not exist, after the checks that come before the
// store is looked up (the key range of a listing, the shape of the criteria). The engine-backed keyspaces
// fill in these operations behind the same interface. One shared instance; every member may be called
// from any thread or task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::system_structure::persistent_structure {
class SystemStructurePersisted;
}

namespace kestrova::root_persistent {

using root_inmemory::ValueOptions;

// What a record removal did, as for in-memory records.
using root_inmemory::Removal;

class RootPersistent {
 public:
  struct RecordCount {
    // Records of every volume tree, summed with saturation.
    std::uint64_t len = 0;
    // Volume trees less one.
    std::uint64_t volumes = 0;
  };

  RootPersistent() = default;
  RootPersistent(const RootPersistent&) = delete;
  RootPersistent& operator=(const RootPersistent&) = delete;

  // ---- Reads. ----

  Result<RecordCount> count_records_root_persistent(const std::string& store, const std::string& keyspace) const;

  // The record's JSON text, shaped by `options` as the in-memory read shapes it; never writes.
  Result<std::string> get_value_root_persistent(const std::string& store, const std::string& keyspace, Key key,
                                                ValueOptions options) const;

  // Positions [start, stop) (stop 0: to the end) of the keys of the selected volumes, volume by volume and
  // key by key in `order`; the keys as decimal texts, or with value options the values. "Invalid key range
  // provided" when stop is 0 and neither `volumes` nor `latest_volume` selects anything.
  Result<std::vector<std::string>> get_keys_root_persistent(
      const std::string& store, const std::string& keyspace, std::uint64_t start, std::uint64_t stop,
      server::requests::store::ResultOrder order, const std::vector<std::string>& volumes, bool latest_volume,
      std::optional<ValueOptions> value_options,
      const system_structure::persistent_structure::SystemStructurePersisted& registry) const;

  // keyspace name -> keys of the records that point to `key`, each keyspace's keys ascending. A key that
  // nothing points to, existing or not, has none.
  Result<std::map<std::string, std::vector<Key>>> list_depending_keys_root_persistent(const std::string& store,
                                                                                    const std::string& keyspace,
                                                                                    Key key) const;

  // Whether the keyspace has its index trees: "Store {} not found" / "Keyspace {} not found" when not.
  Result<void> find_index_keyspace(const std::string& store, const std::string& keyspace) const;

  // ---- Searches of the lookup planner. Names are taken by value so that a frame owns them however late
  // it is resumed. ----

  // Takes "pointers" out of `criteria` and yields the keys of the records of (store, keyspace) that point
  // to each named record through a pointer of that name. "Search Criteria parsing error" when `criteria`
  // or its "pointers" is not an object; "Invalid request" for a misshapen reference.
  asio::awaitable<Result<std::vector<Key>>> search_by_pointer(nlohmann::json& criteria, std::string store,
                                                              std::string keyspace) const;

  // The keys whose records hold every scalar member of `criteria`; none when it names no scalar member.
  asio::awaitable<Result<std::optional<std::vector<Key>>>> search_kv(const nlohmann::json& criteria,
                                                                     std::string store, std::string keyspace) const;

  // The keys filed under `schema`, or those of `candidates` that are; start and stop 0 take all.
  asio::awaitable<Result<std::vector<Key>>> search_schema(std::string store, std::string keyspace, std::string schema,
                                                          std::optional<std::vector<Key>> candidates,
                                                          std::uint64_t start, std::uint64_t stop) const;

  // The keys meeting any member's first timestamp condition ("after_timestamp", "before_timestamp",
  // "range_timestamp"). Criteria that are not an object give none; "Search Criteria parsing error" for
  // another nested name holding "timestamp"; the timestamp parser's errors as they come.
  asio::awaitable<Result<std::vector<Key>>> search_timestamp(const nlohmann::json& criteria, std::string store,
                                                             std::string keyspace) const;

  // ---- Writes. ----

  // Whether the keyspace's data is held here: "Store {} not found" / "Keyspace {} not found" when not.
  Result<void> find_data_keyspace(const std::string& store, const std::string& keyspace) const;

  // Stores a new record (under the client's key when `input` has one); the persistent structure registry
  // gives the enforced schemas. Nothing stays stored when it fails.
  Result<root_inmemory::InsertOutcome> insert_key_value_root_persistent(
      const root_inmemory::InsertInput& input,
      const system_structure::persistent_structure::SystemStructurePersisted& registry);

  // Merges the JSON update into the record of `key` as the in-memory update does (the expiry excepted).
  Result<root_inmemory::UpdateOutcome> update_key_value_root_persistent(const std::string& store,
                                                                       const std::string& keyspace, Key key,
                                                                       std::string_view update,
                                                                       bool allow_new_fields);

  // Replaces the values of the records of `entries` (key, JSON text), one batch per volume. The keys
  // whose record is missing or could not be rewritten are failed; a store, keyspace or volume that is
  // missing fails the whole call.
  struct BulkUpdate {
    std::vector<root_inmemory::UpdateOutcome> updated;
    std::vector<Key> failed;
  };
  Result<BulkUpdate> bulk_update_root_persistent(const std::string& store, const std::string& keyspace,
                                                 const std::vector<std::pair<Key, std::string>>& entries);

  // ---- Removal. ----

  // Deletes the record of `key`, unlinks it from the records it points to and announces the removal.
  Removal remove_key_root_persistent(const std::string& store, const std::string& keyspace, Key key);
};

}  // namespace kestrova::root_persistent
