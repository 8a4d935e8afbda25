// What the deletes and lookups hand on to other subsystems: the work that undoes what a removed record had
// set up outside its volume (its semantic-search entry, its expiry registration, its share of volume
// accounting, its secondary-index entries), the removal of index entries that a lookup found stale, and
// the wait for the background indexers. The commands decide the order and the batching; a FollowUp only
// carries each step to the subsystem that owns it. Every step reports nothing and never fails: once a
// record is gone the delete answers for the removal alone. Implementations may be shared by any number of
// concurrent commands.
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
#include "src/value_types/index_value.hpp"

namespace kestrova::crud {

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
};

// The follow-up of this server as it stands: the background queues, the expiry registrations of records,
// the index filing of writes, the indexer and semantic search are not part of it yet, so no record has set
// up anything there that a command would have to undo, and nothing is queued that a wait would await.
class PendingFollowUp final : public FollowUp {
 public:
  asio::awaitable<void> embed_on_delete(std::string, std::string, std::vector<Key>) override { co_return; }
  asio::awaitable<void> remove_expiries(std::string, std::string, ExpiryKeys) override { co_return; }
  asio::awaitable<void> decrease_counts(std::string, std::string, bool, VolumeSizes) override { co_return; }
  asio::awaitable<void> queue_index_removals(std::string, std::string, bool, const RemovedRecords&) override {
    co_return;
  }
  asio::awaitable<void> remove_index_entries_now(std::string, std::string, const RemovedRecords&) override {
    co_return;
  }
  asio::awaitable<void> queue_stale_value_removal(std::string, std::string, std::vector<Key>,
                                                  std::vector<value_types::IndexValue>) override {
    co_return;
  }
  asio::awaitable<void> wait_for_index() override { co_return; }
};

}  // namespace kestrova::crud
