// RootPersistent: every open persistent keyspace. Each keyspace has two engine databases in the
// persistent data directory, <store>/<keyspace> for its records (one tree per volume) and
// <store>/<keyspace>__index__ for its index trees (layout.hpp); the root holds them open in its maps
// (maps.hpp) together with the per-volume change channels.
//
// One shared instance, built empty at start-up and filled there from the persistent structure; every
// member may be called from any thread or task. Creating and removing stores and keyspaces is meant to be
// done one command at a time (the administration commands serialise it); everything else runs
// concurrently with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/keyspace_common/structure.hpp"
#include "src/root_inmemory/change_channels.hpp"
#include "src/root_inmemory/records.hpp"
#include "src/root_persistent/detached.hpp"
#include "src/root_persistent/pending_registrations.hpp"
#include "src/server/handles_fwd.hpp"
#include "src/traits/enforced_schemas/structure.hpp"
#include "vask/batch.hpp"

namespace kestrova::root_persistent {

struct PersistentMaps;

// How an index-tree write reaches the disk.
enum class IndexDurability {
  // Applied atomically and flushed before the write succeeds.
  Flushed,
  // Applied entry by entry and not flushed, for the indexer: its log holds the work until a later
  // flush_index_database has made the entries durable, and replays it (each entry write is idempotent)
  // after a crash. Unlike an atomic batch, the write never stops the single-key work of other trees.
  Deferred,
};
using keyspace_common::ValueOptions;

// What a record removal did, as for in-memory records.
using keyspace_common::Removal;

class RootPersistent {
 public:
  struct RecordCount {
    // Records of every volume tree, summed with saturation.
    std::uint64_t len = 0;
    // Volume trees less one.
    std::uint64_t volumes = 0;
  };

  // An empty root over `data_directory`, the absolute persistent data directory.
  explicit RootPersistent(std::filesystem::path data_directory);
  ~RootPersistent();
  RootPersistent(const RootPersistent&) = delete;
  RootPersistent& operator=(const RootPersistent&) = delete;

  const std::filesystem::path& data_directory() const { return data_directory_; }
  std::filesystem::path store_directory(const std::string& store) const { return data_directory_ / store; }
  // The data and the index database directory of a keyspace.
  std::pair<std::filesystem::path, std::filesystem::path> keyspace_directories(const std::string& store,
                                                                                const std::string& keyspace) const;

  // The open databases and trees.
  PersistentMaps& maps() const { return *maps_; }

  // A sender of the change channel of (store, keyspace, volume), created on first use; the channels of
  // the in-memory root's kind (256 messages, a slow receiver loses the oldest). Never removed.
  root_inmemory::ChangeChannel get_or_create_broadcast(const root_inmemory::SharedText& store,
                                                       const root_inmemory::SharedText& keyspace,
                                                       std::uint32_t volume);
  // The change channels; shared with the subscription listener.
  const std::shared_ptr<root_inmemory::ChangeChannels>& broadcasts() const { return broadcasts_; }

  // ---- Stores and keyspaces ----

  // Registers an empty store (replacing any store level a map holds) and creates its directory.
  // "Invalid store identifier: {}", "Store already exists" when both tree maps hold it, "Internal system
  // error" (logged) when the directory cannot be created; the store stays registered then.
  Result<void> add_new_store(const std::string& store);

  // Opens the keyspace's two databases (creating their directories) with the given cache capacity and
  // compression, the trees of `volumes` and of volume 0, and every index tree, "__kv__", "__schemas__" and
  // "__timestamps__" included, and registers them all. Errors: "Invalid {} identifier: {}" (a keyspace
  // name may hold at most 246 bytes, leaving room for its index directory's suffix), "Keyspace already
  // exists", "Internal system error" (the store in only one database map), "Store {} not found" /
  // "Keyspace {} not found"; a directory, database or tree that cannot be created or opened is logged and
  // gives "Internal system error", or "Value parsing error" for the directory of a store the maps did not
  // hold yet; a stored tree name that is not UTF-8 gives "Value parsing error" ("Internal system error"
  // for a new store). What was opened and registered before a failure stays.
  asio::awaitable<Result<void>> add_new_store_and_keyspace(std::string store, std::string keyspace,
                                                           std::vector<std::uint32_t> volumes,
                                                           std::uint64_t cache_bytes, bool compression);

  // Takes a store (every keyspace of it) or one keyspace out of the maps so that nothing new can reach
  // it, waits a while for the engine to close the databases, and moves the directories aside in one
  // rename each, so the removal can still be undone (DetachedKeyspaces). "Store {} not found" when a map
  // lacks the store (nothing changes); when a directory cannot be moved everything is put back and the
  // result is the generic error "Failed to remove store directory" / "Failed to remove keyspace
  // directories". A missing directory has nothing to move.
  asio::awaitable<Result<DetachedKeyspaces>> detach_store(std::string store);
  asio::awaitable<Result<DetachedKeyspaces>> detach_keyspace(std::string store, std::string keyspace);

  // Takes the keyspace out of the maps without touching its directories, for a creation that failed
  // part-way.
  void forget_keyspace(const std::string& store, const std::string& keyspace);

  // ---- Volumes (volume accounting) ----

  // Opens (creating it) the volume's tree in the keyspace's data database and registers it. Success
  // without doing anything when the keyspace is not open; "Internal system error" (logged) when the tree
  // cannot be opened.
  asio::awaitable<Result<void>> open_volume(std::string store, std::string keyspace, std::uint32_t volume);
  // Drops the volume's tree when it is registered and holds no record; true when it was dropped. The
  // emptiness is tested while the volume is held exclusively, so a write made under the volume's shared
  // hold (maps.hpp) is never lost with it.
  asio::awaitable<bool> drop_volume_if_empty(std::string store, std::string keyspace, std::uint32_t volume);

  // Succeeds unless records are filed under `schema` in the keyspace's "__schemas__" tree (then "Some
  // keys belonging to the schema detected"); "Store {} not found" / "Keyspace {} not found" when the
  // keyspace's index trees are not registered. A keyspace without that tree has none filed.
  asio::awaitable<Result<void>> check_if_schema_empty(std::string store, std::string keyspace,
                                                      std::string schema) const;

  // Whether the keyspace's databases exist on disk: either of its directories holds anything.
  asio::awaitable<bool> databases_exist(std::string store, std::string keyspace) const;

  // ---- Start-up maintenance (before anything else uses the root) ----

  // Gives every volume of every keyspace of `registry` its two global-keys trees and sets the volume's
  // key counters in the registry. Where the trees are missing or marked for a rebuild and the volume
  // holds records, they are only emptied, marked, and counted (0, 0): the volume is returned, for
  // IndexRebuild to register its records in the background. A volume whose trees are missing, unmarked,
  // and named in `pending` is not rebuilt: none of its registrations was applied, and the replayed ones
  // about to be applied fill its trees (its counters start at 0). A volume whose trees cannot be read or
  // prepared is logged, gets no counters and stays marked for a rebuild at the next start. With
  // `clean_stop` (the last stop was orderly and recorded as clean), a volume takes the counts
  // store_volume_counts left instead of walking its trees; those counts are removed either way, and
  // missing or unreadable ones are walked for. Never fails.
  asio::awaitable<std::vector<VolumeName>> sync_index_metadata(
      system_structure::persistent_structure::SystemStructurePersisted& registry,
      const PendingRegistrations& pending = {}, bool clean_stop = false);
  // Drops the index trees of the per-field layout that came before "__kv__". Never fails.
  asio::awaitable<void> cleanup_legacy_indices();

  // ---- Shutdown ----

  // Stores every volume's key counters of `registry` in its keyspace's "__index_metadata__" tree, for the
  // next start after a clean stop. Call once nothing registers keys any more and before close_all, which
  // makes them durable. Failures are logged; the next start then walks the trees of what was not stored.
  asio::awaitable<void> store_volume_counts(
      const system_structure::persistent_structure::SystemStructurePersisted& registry);

  // Flushes every open database, takes everything out of the maps and waits (a bounded while) until the
  // engine has closed the databases. True when every flush succeeded and every database closed in time.
  asio::awaitable<bool> close_all();

  // ---- Index trees (layout.hpp). Each applies the batch as `durability` says (by default atomically,
  // flushing the tree's database before it succeeds); engine failures give "Internal system error". ----

  // To any index tree; a tree not registered yet is opened (created) and registered. Logs nothing.
  asio::awaitable<Result<void>> push_to_index_kv(std::string store, std::string keyspace, std::string tree,
                                                 vask::Batch batch,
                                                 IndexDurability durability = IndexDurability::Flushed);
  // The same on the calling thread, for a caller on the blocking pool that must write while it holds a
  // lock of its own.
  Result<void> push_to_index_kv_blocking(const std::string& store, const std::string& keyspace,
                                         const std::string& tree, vask::Batch batch);
  // Removals from "__kv__"; "Internal system error" when it is not registered.
  asio::awaitable<Result<void>> remove_index_value(std::string store, std::string keyspace, vask::Batch batch,
                                                   IndexDurability durability = IndexDurability::Flushed);
  // Additions to "__schemas__" / "__timestamps__", opening a tree not registered yet.
  asio::awaitable<Result<void>> push_to_schema_value(std::string store, std::string keyspace, vask::Batch batch,
                                                     IndexDurability durability = IndexDurability::Flushed);
  asio::awaitable<Result<void>> push_timestamp_value(std::string store, std::string keyspace, vask::Batch batch,
                                                     IndexDurability durability = IndexDurability::Flushed);
  // Removals; a tree not registered gives "Keyspace {} not found" (schemas) or "Internal system error".
  asio::awaitable<Result<void>> remove_schema_value(std::string store, std::string keyspace, vask::Batch batch,
                                                    IndexDurability durability = IndexDurability::Flushed);
  asio::awaitable<Result<void>> remove_timestamp_value(std::string store, std::string keyspace, vask::Batch batch,
                                                       IndexDurability durability = IndexDurability::Flushed);
  // Makes every write to the keyspace's index database made so far durable; "Store {} not found" /
  // "Keyspace {} not found" when it is not open.
  asio::awaitable<Result<void>> flush_index_database(std::string store, std::string keyspace);
  // Makes every record written so far, in every open keyspace, durable. "Internal system error" after an
  // ERROR line for each data database the engine could not flush.
  asio::awaitable<Result<void>> flush_data_databases();
  // The two global-keys trees of a volume, in the order apply_registrations keeps (global_keys.hpp); each
  // opened and registered when missing.
  asio::awaitable<Result<void>> apply_batch_global_keys(std::string store, std::string keyspace,
                                                        std::uint32_t volume, vask::Batch forward,
                                                        vask::Batch reverse);

  // ---- Reads ----

  // The record count of the keyspace; walks every volume tree.
  Result<RecordCount> count_records_root_persistent(const std::string& store, const std::string& keyspace) const;

  // The record's JSON text: as stored without options, otherwise re-written compactly with pointers
  // replaced by the records they name (`with_pointers`; "Keyspace {} with corresponding pointer does not
  // exist", "Corresponding pointer {} not found" when one is gone), marked with their target
  // (`pointers_metadata`) and wrapped with the key (`key_included`). A stored text that is no JSON is
  // shaped as a JSON string. Never writes.
  Result<std::string> get_value_root_persistent(const std::string& store, const std::string& keyspace, Key key,
                                                ValueOptions options) const;

  // The record as it stands now, none when its volume does not hold it; an error when its store,
  // keyspace or volume is not open or the record cannot be read. Reads the engine: call it where blocking
  // is allowed.
  Result<std::optional<root_item::RootItem>> current_record_root_persistent(const std::string& store,
                                                                           const std::string& keyspace,
                                                                           Key key) const;

  // Positions [start, stop) (both 0: all) of the keys of the selected volumes (those of `volumes` the
  // keyspace has, and its highest with `latest_volume`; when none, every volume but 0), volume by volume
  // and key by key in `order` (absent: descending); the keys as decimal texts, or with value options the
  // values (an entry that cannot be read is left out but takes its place). "Invalid key range provided"
  // when stop is 0 and neither `volumes` nor `latest_volume` is given. Walks the trees: run it on the
  // blocking pool.
  Result<std::vector<std::string>> get_keys_root_persistent(
      const std::string& store, const std::string& keyspace, std::uint64_t start, std::uint64_t stop,
      keyspace_common::ResultOrder order, const std::vector<std::string>& volumes, bool latest_volume,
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

  // Stores a new record: lifts the members of "timestamps" and takes "pointers" out of the value (parsed
  // only when its text names either), checks an enforced schema, and stores it under a new ordered key of
  // the current volume, or under the client's key in the volume that key names ("Internal volume not
  // found {}" when the keyspace lacks it). Every pointer's target record is checked before the record is
  // written, and a depending-key record is written into the target keyspace for each; when one cannot be
  // written the record and its depending-key records are taken out again. Announced once it stands.
  // Nothing stays stored when it fails.
  asio::awaitable<Result<keyspace_common::InsertOutcome>> insert_key_value_root_persistent(
      keyspace_common::InsertInput input, monotonic_counter::MonotonicCounter& counter,
      system_structure::persistent_structure::SystemStructurePersisted& registry);

  // What a chunk of a bulk insert stored: the keys with their index values and timestamps (in value
  // order), the summed record sizes, and the value texts refused.
  struct BulkInsert {
    std::vector<Key> keys;
    std::vector<std::optional<value_types::IndexValue>> values;
    std::vector<std::optional<root_item::TimestampMap>> timestamps;
    std::vector<std::string> failed;
    std::uint64_t size = 0;
    std::uint32_t volume = 0;
  };
  // Stores the values under new ordered keys of `volume` in one engine batch, shaped and checked as the
  // single insert does, except that a text naming "pointers" or "timestamps" that is no JSON is stored as
  // it came. Values refused (extraction, enforced schema, pointer target, depending-key record) are
  // listed as failed; with `all_or_nothing` one refusal fails every value and nothing stays stored. The
  // stored records are announced. A missing store, keyspace or volume, a key that cannot be taken or a
  // failed batch fails the chunk with nothing stored.
  asio::awaitable<Result<BulkInsert>> bulk_insert_root_persistent(
      std::vector<std::string> values, root_inmemory::SharedText store, root_inmemory::SharedText keyspace,
      std::optional<std::string> schema, std::uint32_t volume, bool all_or_nothing,
      monotonic_counter::MonotonicCounter& counter,
      system_structure::persistent_structure::SystemStructurePersisted& registry);

  // ---- Taking the special members out of a record value (`value` is the parsed `text`). ----

  // The timestamps of a record, and their field names in ascending order.
  struct Timestamps {
    root_item::TimestampMap map;
    std::vector<std::string> fields;
  };
  // Lifts the members of an object under "timestamps" to the top level and reads the instants of those
  // that are recognised timestamp texts, rewriting `text` compactly; none without such an object.
  // "Timestamp parsing error" when none is recognised or one does not parse.
  static Result<std::optional<Timestamps>> process_timestamps_map_for_index(std::string& text,
                                                                            nlohmann::json& value);
  // Takes "pointers" out of an object value: each member holding a pair of texts (keyspace, key) becomes
  // a pointer, other members are dropped. Rewrites `text` compactly; none when the value is no object.
  // "Invalid request" for a pair that is not two texts, "Pointing key parsing error {}" (logged) for a
  // key that does not parse.
  static Result<std::optional<root_item::PointerMap>> process_pointers(nlohmann::json& value, std::string& text);

  // Merges the JSON object `update` into the record of `key` on the blocking pool: members naming one of
  // its timestamp fields (also inside a "timestamps" object) move that timestamp, members naming one of
  // its pointers re-point it, other members replace or add top-level fields (adding only with
  // `allow_new_fields`). The record is rewritten with a compare-and-swap from the bytes read, the merge
  // worked out again whenever another writer came first. A re-pointed pointer's target is checked before
  // anything is written ("Keyspace {} with corresponding pointer does not exist", "Internal volume not
  // found {}", "Corresponding pointer {} not found"); after the write the new depending-key records are
  // added, then the old ones removed, and when that fails the record and its depending-key records are
  // put back as they were (unless another update landed meanwhile, which is kept). A merge that refuses
  // the update (a timestamp text that does not parse, a malformed pointer key, a new field not allowed,
  // a stored record that cannot be read) writes nothing and answers `failed`. The outcome's values are
  // the record's whole value before and after, without its timestamp fields, present only when it
  // changed; its timestamps only those that moved. Announced once it stands, when it changed. Errors:
  // "Store {} not found", "Keyspace {} not found", "Internal volume not found {}", "Value parsing error"
  // (logged), "Key not found: {}", "Unable to update the value" (engine, logged), the pointer errors
  // above and those of moving depending-key records.
  asio::awaitable<Result<keyspace_common::UpdateOutcome>> update_key_value_root_persistent(
      root_inmemory::SharedText store, root_inmemory::SharedText keyspace, Key key, std::string update,
      bool allow_new_fields);

  // Replaces the values of the records of `entries` (key, JSON text) on the blocking pool: each record's
  // pointers and timestamps are taken from its new text (timestamp fields it keeps at the top level stay
  // timestamps), its other parts kept. Each record is rewritten with a compare-and-swap from the bytes
  // read (retried on what another writer left), its pointers maintained as the single update maintains
  // them, and announced once it stands. A key is failed when its record or its volume is missing or
  // unreadable, its new text is refused by the extractions, by the enforced schema it is filed under
  // (`enforced`: the keyspace's definitions) or by a missing pointer target, or its write fails. A
  // record whose text is already the new one is unchanged and not written. Timestamps equal before and
  // after are left out of both maps. "Store {} not found" / "Keyspace {} not found" fail the whole call,
  // with nothing written.
  struct BulkUpdate {
    std::vector<keyspace_common::UpdateOutcome> updated;
    std::vector<Key> failed;
  };
  asio::awaitable<Result<BulkUpdate>> bulk_update_root_persistent(
      root_inmemory::SharedText store, root_inmemory::SharedText keyspace,
      std::vector<std::pair<Key, std::string>> entries,
      std::shared_ptr<const traits::enforced_schemas::SchemaDefinitions> enforced);

  // ---- Removal. ----

  // Deletes the record of `key`. Once it is taken out of its volume the delete stands: its depending-key
  // records are removed (a pointed keyspace that is gone counts as unlinked; a failure is logged), the
  // removal is announced, and the outcome describes it (a record whose bytes do not decode comes with
  // an empty value). Errors only when nothing was removed: "Store {} not found", "Keyspace {} not
  // found", "Internal volume not found {}", "Unable to remove the key" (logged), "Key not found: {}".
  Removal remove_key_root_persistent(const root_inmemory::SharedText& store, const root_inmemory::SharedText& keyspace,
                                     Key key);

 private:
  friend class DetachedKeyspaces;

  // Takes the named keyspaces (all of the store's when `keyspace` is none) out of the four maps and
  // describes how to open them again.
  DetachedKeyspaces take_out(const std::string& store, const std::optional<std::string>& keyspace);

  std::filesystem::path data_directory_;
  std::unique_ptr<PersistentMaps> maps_;
  std::shared_ptr<root_inmemory::ChangeChannels> broadcasts_;
};

}  // namespace kestrova::root_persistent
