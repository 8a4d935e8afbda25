// The enforced-schema registry: for each store and keyspace, the schema definitions that every record
// written under one of those schema names must match, and the check of one record against one definition.
// The whole map sits behind one asynchronous read/write lock, so waiting for it suspends the calling task
// and never blocks a thread; any task may call the operations. Each structure registry owns one instance
// and saves its map in its structure file; the owner reaches the map directly through table().
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "src/root_item/structure.hpp"

namespace kestrova::traits::enforced_schemas {

// Schema name -> definition, keyspace name -> those, store name -> those. Names compare byte for byte.
using SchemaDefinitions = std::unordered_map<std::string, nlohmann::json>;
using KeyspaceSchemas = std::unordered_map<std::string, SchemaDefinitions>;
using EnforcedSchemaMap = std::unordered_map<std::string, KeyspaceSchemas>;

// Names are taken by value so that an operation's frame owns them however late it is awaited. Pass
// std::string values, not string literals: g++ 12 cannot initialise them from character arrays inside a
// co_await expression.
class RootEnforcedSchemas {
 public:
  RootEnforcedSchemas() = default;
  // Starts with what the owner's structure file held.
  explicit RootEnforcedSchemas(EnforcedSchemaMap initial);
  RootEnforcedSchemas(const RootEnforcedSchemas&) = delete;
  RootEnforcedSchemas& operator=(const RootEnforcedSchemas&) = delete;

  // Removes the schema from the keyspace; false when the store, keyspace or schema is not there. Emptied
  // keyspace and store maps stay in place.
  asio::awaitable<bool> remove_schema(std::string store, std::string keyspace, std::string schema);

  // Stores `definition` (any JSON value, unvalidated) under the schema name, creating the store's and the
  // keyspace's maps when missing. False, keeping the stored definition, when the name is already there.
  asio::awaitable<bool> enforce_schema(std::string store, std::string keyspace, std::string schema,
                                       nlohmann::json definition);

  // A copy of the stored definition, or nothing; creates no map entries.
  asio::awaitable<std::optional<nlohmann::json>> is_schema_enforced(std::string store, std::string keyspace,
                                                                    std::string schema);

  // True when the keyspace's map exists and holds at least one schema.
  asio::awaitable<bool> has_enforced_schemas(std::string store, std::string keyspace);

  // A copy of every definition of the keyspace (none when it has no map).
  asio::awaitable<SchemaDefinitions> keyspace_schemas(std::string store, std::string keyspace);

  // Whether `record` matches `definition`. Every top-level member of the record, and every pointer field
  // even when the record has no such member, must be listed in the definition with its type name:
  // "Pointer" for pointer fields, "Timestamp" for timestamp fields (which wins over "Pointer"), else the
  // JSON kind ("Null", "Boolean", "Number", "String", "Array", "Object"); a null member also passes
  // against a definition entry whose second element is true. Only the maps' field names are used.
  // Touches no registry state; a record that is not an object fails.
  static bool check_schema_definition(const nlohmann::json& record, const nlohmann::json& definition,
                                      const std::optional<root_item::PointerMap>& pointers,
                                      const std::optional<root_item::TimestampMap>& timestamps);

  // The locked map itself, for the owner's loading, saving and listing.
  runtime::AsyncRwLocked<EnforcedSchemaMap>& table() { return table_; }

 private:
  runtime::AsyncRwLocked<EnforcedSchemaMap> table_;
};

}  // namespace kestrova::traits::enforced_schemas
