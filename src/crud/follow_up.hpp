// What the data commands hand on to other subsystems once the roots have stored or removed records: the
// semantic-search hooks and the vector store, the expiry registrations, volume accounting, and the
// secondary indexes (queued for the background indexer, or, for in-memory keyspaces with snapshots,
// applied at once), plus the wait for the indexers. The commands decide the order and the batching; a
// FollowUp only carries each step to the subsystem that owns it. Every step but the vector store reports
// nothing and never fails: once a record is stored or gone the command answers for that alone.
// Implementations may be shared by any number of concurrent commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_item/structure.hpp"
#include "src/server/requests/store/structure.hpp"
#include "src/value_types/index_value.hpp"

namespace kestrova::crud {

using root_inmemory::SharedText;

// volume -> bytes its removed records counted for (archive size plus the record overhead).
using VolumeSizes = std::map<std::uint32_t, std::uint64_t>;
// expiry second -> keys removed with that expiry; records without expiry count under second 0.
using ExpiryKeys = std::map<std::uint32_t, std::vector<Key>>;

// The records one delete (or one chunk of a bulk delete) took out, in the order of their keys.
struct RemovedRecords {
  std::vector<Key> keys;
  std::vector<value_types::IndexValue> values;
  std::vector<std::optional<std::string>> schemas;
  std::vector<std::optional<root_item::TimestampMap>> timestamps;
  VolumeSizes sizes;
  // Kept for in-memory records only: persistent records carry no expiry.
  ExpiryKeys expiries;

  void add(root_inmemory::RemoveOutcome removed, bool with_expiry);
  bool empty() const { return keys.empty(); }
};

// How much the records of one keyspace grew and shrank, per volume, as updates rewrote them.
struct SizeChanges {
  VolumeSizes grown;
  VolumeSizes shrunk;

  // One record of `volume` went from `before` to `after` bytes.
  void add(std::uint32_t volume, std::uint64_t before, std::uint64_t after);
};

// Index work of written records, entry i of each list belonging to key i: what the indexes forget
// (removed before anything is added, so a member whose value an update kept stays indexed) and what they
// learn. An absent entry, or one past the end of a shorter list, has nothing for that key.
struct IndexChanges {
  std::vector<Key> keys;
  std::vector<std::optional<value_types::IndexValue>> old_values;
  std::vector<std::optional<value_types::IndexValue>> new_values;
  std::vector<std::optional<root_item::TimestampMap>> old_timestamps;
  std::vector<std::optional<root_item::TimestampMap>> new_timestamps;
  // New records: queued, they always get one value and one timestamp item, even with nothing in them.
  bool new_records = false;
  // Persistent: the keys are registered in their volume's key positions.
  bool register_keys = false;
  // Every key is filed under this schema.
  std::optional<std::string> schema;

  // New records, all filed under `schema` when given; persistent ones get their key positions.
  static IndexChanges inserted(std::vector<Key> keys, std::vector<std::optional<value_types::IndexValue>> values,
                               std::vector<std::optional<root_item::TimestampMap>> timestamps,
                               std::optional<std::string> schema);
  // One new record.
  static IndexChanges inserted(Key key, std::optional<value_types::IndexValue> value,
                               std::optional<root_item::TimestampMap> timestamps, std::optional<std::string> schema);
};

class FollowUp {
 public:
  virtual ~FollowUp() = default;

  // Semantic search forgets the keys (the list may be empty).
  virtual asio::awaitable<void> embed_on_delete(std::string store, std::string keyspace, std::vector<Key> keys) = 0;

  // In memory: the keys leave the expiry buckets of their seconds.
  virtual asio::awaitable<void> remove_expiries(std::string store, std::string keyspace, ExpiryKeys expiries) = 0;

  // Volume accounting of the keyspace's side gives back the bytes.
  virtual asio::awaitable<void> decrease_counts(std::string store, std::string keyspace, bool persistent,
                                                VolumeSizes sizes) = 0;

  // Queues the removal of the records' value, schema and timestamp index entries (and, persistent, their
  // global-keys entries) for the background indexer of the side.
  virtual asio::awaitable<void> queue_index_removals(std::string store, std::string keyspace, bool persistent,
                                                     const RemovedRecords& removed) = 0;

  // In memory, for keyspaces with snapshots: takes the records' index entries out at once, so the indexes
  // are clean when the delete answers.
  virtual asio::awaitable<void> remove_index_entries_now(std::string store, std::string keyspace,
                                                         const RemovedRecords& removed) = 0;

  // Queues, for the in-memory indexer whatever the keyspace's side, the removal of `keys` from the value
  // index entries that `values` name (texts "member:value").
  virtual asio::awaitable<void> queue_stale_value_removal(std::string store, std::string keyspace,
                                                          std::vector<Key> keys,
                                                          std::vector<value_types::IndexValue> values) = 0;

  // Returns once the persistent index work and the embedding work queued before the call are applied.
  virtual asio::awaitable<void> wait_for_index() = 0;

  // ---- Writes. ----

  // Semantic search learns the keys' values (one per key, absent: nothing to embed). The lists are only
  // read; the caller keeps them until the step is done.
  virtual asio::awaitable<void> embed_on_write(SharedText store, SharedText keyspace, const std::vector<Key>& keys,
                                               const std::vector<std::optional<value_types::IndexValue>>& values) = 0;

  // Whether `embed_on_write` would take anything of the keyspace's writes now.
  virtual bool embeds_on_write(const std::string& store, const std::string& keyspace) const = 0;

  // Stores the request's `semantic_vectors` in the keyspace's vector index; the vector store's reply text.
  virtual asio::awaitable<std::string> upsert_vectors(server::requests::store::StoreRequest request) = 0;

  // Queues the index work for the background indexer of the side; may wait for room in the queues.
  virtual asio::awaitable<void> queue_index_changes(SharedText store, SharedText keyspace, bool persistent,
                                                    IndexChanges changes) = 0;

  // In memory, for keyspaces with snapshots: applies the same work to the indexes before returning.
  virtual asio::awaitable<void> apply_index_changes_now(SharedText store, SharedText keyspace,
                                                        IndexChanges changes) = 0;

  // In memory: registers the keys for expiry at `second`, moving them from `previous` when that is not 0.
  virtual asio::awaitable<void> register_expiry(SharedText store, SharedText keyspace, std::vector<Key> keys,
                                                std::uint32_t previous, std::uint32_t second) = 0;

  // In memory, for batches: hands the keys, grouped by their previous expiry second (0: none), to the
  // timer-queue manager, which moves them to `second` on its next cycle. Never waits.
  virtual void queue_expiry(SharedText store, SharedText keyspace, ExpiryKeys previous, std::uint32_t second) = 0;

  // Volume accounting of the side counts `size` more bytes in `volume`, the volume the records went to
  // (none: volume 0 for client keys, else the keyspace's current one). Records under client keys never
  // fill a volume up to a new one. Never waits.
  virtual void increase_counts(SharedText store, SharedText keyspace, bool persistent, std::uint64_t size,
                               bool custom_key, std::optional<std::uint32_t> volume) = 0;
};

// Hands the size changes of updated records to volume accounting: one increase per volume that grew, one
// decrease for those that shrank.
asio::awaitable<void> count_size_changes(FollowUp& follow_up, SharedText store, SharedText keyspace, bool persistent,
                                         SizeChanges changes);

}  // namespace kestrova::crud
