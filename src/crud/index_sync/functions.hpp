// Index maintenance inside the request: what a write or delete changes in the in-memory indexes of a
// keyspace that takes part in snapshots is applied before the reply, instead of being queued for the
// indexer, so a snapshot written at any time after the reply agrees with the indexes. Each operation
// converts what the command holds, skips what is absent and applies one index call per key; none fails:
// a value that is not JSON is logged and left unindexed, and the command goes on. Callable from any task;
// the index must outlive the call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_item/structure.hpp"
#include "src/value_types/index_value.hpp"

namespace kestrova::root_inmemory_index {
class IndexInmemory;
}

namespace kestrova::crud::index_sync {

using root_inmemory_index::IndexInmemory;
using root_item::TimestampMap;
using value_types::IndexValue;

// The value as JSON; text that is not one JSON document is logged at ERROR (the reader's message) and
// gives nothing.
std::optional<nlohmann::json> to_serde(const IndexValue& value);

// Files `key` under each indexable member of an object value; other values do nothing.
void sync_kv_add(const std::string& store, const std::string& keyspace, Key key, IndexInmemory& index,
                 const IndexValue& value);
// Takes `key` out of the entries of an object value's members.
void sync_kv_remove(const std::string& store, const std::string& keyspace, Key key, IndexInmemory& index,
                    const IndexValue& value);
asio::awaitable<void> sync_timestamps_add(std::string store, std::string keyspace, Key key, IndexInmemory& index,
                                          TimestampMap timestamps);
asio::awaitable<void> sync_timestamps_remove(std::string store, std::string keyspace, Key key, IndexInmemory& index,
                                             TimestampMap timestamps);
asio::awaitable<void> sync_schema_add(std::string store, std::string keyspace, std::string schema, Key key,
                                      IndexInmemory& index);

// Batch forms: item i belongs to key i; they stop at the end of the shorter list and skip absent items.
void sync_kv_add_batch(IndexInmemory& index, const std::string& store, const std::string& keyspace,
                       const std::vector<Key>& keys, const std::vector<std::optional<IndexValue>>& values);
void sync_kv_remove_batch(IndexInmemory& index, const std::string& store, const std::string& keyspace,
                          const std::vector<Key>& keys, const std::vector<std::optional<IndexValue>>& values);
asio::awaitable<void> sync_timestamps_add_batch(IndexInmemory& index, std::string store, std::string keyspace,
                                                std::vector<Key> keys,
                                                std::vector<std::optional<TimestampMap>> timestamps);
asio::awaitable<void> sync_timestamps_remove_batch(IndexInmemory& index, std::string store, std::string keyspace,
                                                   std::vector<Key> keys,
                                                   std::vector<std::optional<TimestampMap>> timestamps);
asio::awaitable<void> sync_schema_remove_batch(IndexInmemory& index, std::string store, std::string keyspace,
                                               std::vector<Key> keys, std::vector<std::optional<std::string>> schemas);

}  // namespace kestrova::crud::index_sync
