// The registries' side of their enforced-schema tables: creating and dropping the store and keyspace
// levels that registrations and removals need, and converting a whole table to and from the form the
// structure files save. Callers hold the table's lock for the duration of each call.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "src/system_structure/structure_file/format.hpp"
#include "src/traits/enforced_schemas/structure.hpp"

namespace kestrova::system_structure::schema_table {

using SchemaMap = traits::enforced_schemas::EnforcedSchemaMap;
using EnforcedSchemas = traits::enforced_schemas::RootEnforcedSchemas;

// Gives the store an empty schema map when it has none.
void ensure_store(SchemaMap& table, const std::string& store);
// Gives the store and, under it, the keyspace an empty schema map where they have none.
void ensure_keyspace(SchemaMap& table, const std::string& store, const std::string& keyspace);

structure_file::SavedSchemaTable to_saved(const SchemaMap& table);
SchemaMap from_saved(const structure_file::SavedSchemaTable& saved);

}  // namespace kestrova::system_structure::schema_table
