/*
 * Adds missing levels to a table of store, keyspace, schema name and definition, and copies a
 * whole table, level by level, between its live form and the saved one.
 */
#include "src/system_structure/schema_table/functions.hpp"

namespace kestrova::system_structure::schema_table {

void ensure_store(SchemaMap& table, const std::string& store) { table.try_emplace(store); }

void ensure_keyspace(SchemaMap& table, const std::string& store, const std::string& keyspace) {
  // Indexing creates a missing store, so ensure_store need not run first; try_emplace leaves an
  // existing keyspace and its schemas alone.
  table[store].try_emplace(keyspace);
}

structure_file::SavedSchemaTable to_saved(const SchemaMap& table) {
  structure_file::SavedSchemaTable saved;
  for (const auto& [store, keyspaces] : table) {
    // Taken before the inner loop so that a store without keyspaces still gets an entry.
    auto& saved_store = saved[store];
    for (const auto& [keyspace, schemas] : keyspaces) {
      auto& saved_keyspace = saved_store[keyspace];
      for (const auto& [name, definition] : schemas) saved_keyspace.emplace(name, definition);
    }
  }
  return saved;
}

SchemaMap from_saved(const structure_file::SavedSchemaTable& saved) {
  SchemaMap table;
  for (const auto& [store, keyspaces] : saved) {
    auto& store_entry = table[store];
    for (const auto& [keyspace, schemas] : keyspaces) {
      auto& keyspace_entry = store_entry[keyspace];
      for (const auto& [name, definition] : schemas) keyspace_entry.emplace(name, definition);
    }
  }
  return table;
}

}  // namespace kestrova::system_structure::schema_table
