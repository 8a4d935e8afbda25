// The work items of the index queues: what one write, delete, expiry sweep or snapshot load asks the
// indexes to learn or forget about a list of records, and the numbering that puts them in order.
// Entry i of an item's per-key list belongs to key i of its key list. Plain value types, moved between
// tasks; the store and keyspace names are shared immutable strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_item/structure.hpp"
#include "src/value_types/index_value.hpp"

namespace kestrova::tasks::indexing {

using SharedText = std::shared_ptr<const std::string>;
using root_item::TimestampMap;
using value_types::IndexValue;

// Keys to file under (or take out of) the values of their records' top-level members. An absent value
// has nothing to index.
struct KvTask {
  SharedText store;
  SharedText keyspace;
  std::vector<std::optional<IndexValue>> values;
  std::vector<Key> keys;
};

// Keys to file under (or take out of) their records' timestamp fields.
struct TimestampTask {
  SharedText store;
  SharedText keyspace;
  std::vector<std::optional<TimestampMap>> timestamps;
  std::vector<Key> keys;
};

// Keys to file under a schema: one name per key, or a single name for every key.
struct SchemaAddTask {
  SharedText store;
  SharedText keyspace;
  std::vector<std::string> schemas;
  std::vector<Key> keys;
};

// Keys to take out of their schemas: one optional name per key (absent when the record had none).
struct SchemaRemoveTask {
  SharedText store;
  SharedText keyspace;
  std::vector<std::optional<std::string>> schemas;
  std::vector<Key> keys;
};

// Keys of a persistent keyspace to register in (or unregister from) its per-volume key positions.
struct GlobalKeysTask {
  SharedText store;
  SharedText keyspace;
  std::vector<Key> keys;
};

// An item with its place in the order of queued work. Persistent items carry their sequence number
// (shared by the eight persistent kinds, from 1, never reused in a run); in-memory items carry a number
// of their own series, which only orders additions against removals.
template <typename Item>
struct Numbered {
  std::uint64_t seq = 0;
  Item item;
};

// The persistent kinds. The number names the persistent queue, its applied watermark and its record file
// in the write-ahead log alike.
enum class PersistentKind : std::uint8_t {
  AddKv = 0,
  RemoveKv = 1,
  AddTimestamp = 2,
  RemoveTimestamp = 3,
  AddSchema = 4,
  RemoveSchema = 5,
  AddGlobalKeys = 6,
  RemoveGlobalKeys = 7,
};
inline constexpr std::size_t kPersistentKinds = 8;

constexpr std::size_t index_of(PersistentKind kind) { return static_cast<std::size_t>(kind); }

// One value per persistent kind, in kind order.
using Watermarks = std::array<std::uint64_t, kPersistentKinds>;

// The kind's record file in the write-ahead log ("add_kv.wal", ...).
std::string_view wal_file_name(PersistentKind kind);

}  // namespace kestrova::tasks::indexing
