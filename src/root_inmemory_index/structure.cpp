#include "src/root_inmemory_index/structure.hpp"

namespace kestrova::root_inmemory_index {

using root_inmemory::ensure_keyspace_level;
using root_inmemory::ensure_store_level;
using root_inmemory::remove_keyspace_level;

IndexInmemory::IndexInmemory() = default;

void IndexInmemory::add_new_store(const std::string& store) {
  ensure_store_level(index_kv, store);
  ensure_store_level(index_timestamps, store);
  ensure_store_level(index_schema, store);
}

void IndexInmemory::add_new_store_and_keyspace(const std::string& store, const std::string& keyspace) {
  ensure_keyspace_level(index_kv, store, keyspace, [] { return std::make_shared<EntryMap>(); });
  ensure_keyspace_level(index_timestamps, store, keyspace, [] { return std::make_shared<TimestampNameMap>(); });
  ensure_keyspace_level(index_schema, store, keyspace, [] { return std::make_shared<SchemaNameMap>(); });
}

void IndexInmemory::remove_store(const std::string& store) {
  index_kv.erase(store);
  index_timestamps.erase(store);
  index_schema.erase(store);
}

void IndexInmemory::remove_keyspace(const std::string& store, const std::string& keyspace) {
  remove_keyspace_level(index_kv, store, keyspace);
  remove_keyspace_level(index_timestamps, store, keyspace);
  remove_keyspace_level(index_schema, store, keyspace);
}

}  // namespace kestrova::root_inmemory_index
