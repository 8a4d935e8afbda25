/*
 * Turns the values, timestamp maps and schema names of written or removed records into calls on
 * the in-memory index. The value functions are plain calls that parse through `to_serde` first,
 * while the timestamp and schema functions are coroutines that await the index. The batch
 * functions pair their lists by position and hand each present item to the single-key function,
 * except for schema removal, which calls the index itself. Nothing is kept between calls: the
 * effects land in the `IndexInmemory` the caller passes.
 */
#include "src/crud/index_sync/functions.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_inmemory_index/structure.hpp"

namespace kestrova::crud::index_sync {
namespace {

constexpr std::string_view kTarget = "kestrova_bin::crud::index_sync";

}  // namespace

std::optional<nlohmann::json> to_serde(const IndexValue& value) {
  auto json = value.value();
  if (!json) {
    LOG_ERROR(kTarget, "{}", json.error().to_string());
    return std::nullopt;
  }
  return std::move(*json);
}

void sync_kv_add(const std::string& store, const std::string& keyspace, Key key, IndexInmemory& index,
                 const IndexValue& value) {
  const auto json = to_serde(value);
  // The first test keeps an empty optional from being dereferenced, the second keeps out documents
  // without member names: {"a":1} is passed on whole in one call, [1,2] or 7 makes none.
  if (json && json->is_object()) index.index_value(store, keyspace, key, *json);
}

void sync_kv_remove(const std::string& store, const std::string& keyspace, Key key, IndexInmemory& index,
                    const IndexValue& value) {
  const auto json = to_serde(value);
  // What to clear is taken from the value passed in, so this must be the value the key was indexed
  // with, not the one that replaced it.
  if (json && json->is_object()) index.remove_index_value(store, keyspace, key, *json);
}

asio::awaitable<void> sync_timestamps_add(std::string store, std::string keyspace, Key key, IndexInmemory& index,
                                          TimestampMap timestamps) {
  // The names are needed again in each round and so are not moved. Entries are awaited one after
  // another: three timestamps make three index calls, an empty map none.
  for (const auto& [name, instant] : timestamps) co_await index.add_timestamp(store, keyspace, name, instant, key);
}

asio::awaitable<void> sync_timestamps_remove(std::string store, std::string keyspace, Key key, IndexInmemory& index,
                                             TimestampMap timestamps) {
  for (const auto& [name, instant] : timestamps) co_await index.remove_timestamp(store, keyspace, name, instant, key);
}

asio::awaitable<void> sync_schema_add(std::string store, std::string keyspace, std::string schema, Key key,
                                      IndexInmemory& index) {
  // This one call is the last use of the strings, so they can be moved, unlike in the loops above.
  co_await index.add_schema(std::move(store), std::move(keyspace), std::move(schema), key);
}

void sync_kv_add_batch(IndexInmemory& index, const std::string& store, const std::string& keyspace,
                       const std::vector<Key>& keys, const std::vector<std::optional<IndexValue>>& values) {
  // With 3 keys and 2 values n is 2: the third key is left alone and neither list is read past its
  // end.
  const std::size_t n = std::min(keys.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i]) sync_kv_add(store, keyspace, keys[i], index, *values[i]);
  }
}

void sync_kv_remove_batch(IndexInmemory& index, const std::string& store, const std::string& keyspace,
                          const std::vector<Key>& keys, const std::vector<std::optional<IndexValue>>& values) {
  const std::size_t n = std::min(keys.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i]) sync_kv_remove(store, keyspace, keys[i], index, *values[i]);
  }
}

asio::awaitable<void> sync_timestamps_add_batch(IndexInmemory& index, std::string store, std::string keyspace,
                                                std::vector<Key> keys,
                                                std::vector<std::optional<TimestampMap>> timestamps) {
  const std::size_t n = std::min(keys.size(), timestamps.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Each map is used once and can be moved out of its list. The await completes key i before key
    // i + 1 starts.
    if (timestamps[i]) co_await sync_timestamps_add(store, keyspace, keys[i], index, std::move(*timestamps[i]));
  }
}

asio::awaitable<void> sync_timestamps_remove_batch(IndexInmemory& index, std::string store, std::string keyspace,
                                                   std::vector<Key> keys,
                                                   std::vector<std::optional<TimestampMap>> timestamps) {
  const std::size_t n = std::min(keys.size(), timestamps.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (timestamps[i]) co_await sync_timestamps_remove(store, keyspace, keys[i], index, std::move(*timestamps[i]));
  }
}

asio::awaitable<void> sync_schema_remove_batch(IndexInmemory& index, std::string store, std::string keyspace,
                                               std::vector<Key> keys, std::vector<std::optional<std::string>> schemas) {
  const std::size_t n = std::min(keys.size(), schemas.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Only an absent schema is skipped; a present but empty text still reaches the index.
    if (schemas[i]) co_await index.remove_schema(store, keyspace, *schemas[i], keys[i]);
  }
}

}  // namespace kestrova::crud::index_sync
