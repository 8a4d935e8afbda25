/*
 * Keeps the definitions in one nested map behind a single lock and tests records against them.
 * Lookups take the read lock and hand back copies, so a result stays usable after the lock is
 * released but may be out of date by then; changes take the write lock. The record check is static
 * and uses no lock: it gives each field exactly one type name, then asks field_passes about each
 * of them and stops at the first failure.
 */
#include "src/traits/enforced_schemas/structure.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

namespace kestrova::traits::enforced_schemas {
namespace {

// The views point at string literals, so they outlive `value`. The three number kinds share one
// name: 1, -1 and 1.5 are all "Number".
std::string_view type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "Null";
    case nlohmann::json::value_t::boolean:
      return "Boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "Number";
    case nlohmann::json::value_t::string:
      return "String";
    case nlohmann::json::value_t::array:
      return "Array";
    case nlohmann::json::value_t::object:
      return "Object";
    default:
      // Binary and discarded values never come from JSON text; a name no definition uses fails them.
      return "Unsupported";
  }
}

// An entry is an array: the type name first, then optionally a boolean that admits null. With
// {"age": ["Number", true]}, 5 and null pass and "5" fails; with ["Number"] null fails too. A name
// without an entry, or with one that is not an array, fails.
bool field_passes(const nlohmann::json& definition, const std::string& name, std::string_view type) {
  if (!definition.is_object()) return false;
  const auto entry = definition.find(name);
  if (entry == definition.end() || !entry->is_array()) return false;
  if (!entry->empty() && (*entry)[0].is_string() && (*entry)[0].get_ref<const std::string&>() == type) return true;
  // The size and kind tests must come first: indexing a const array past its end is undefined, and
  // get<bool> throws on a value of another kind.
  return type == "Null" && entry->size() > 1 && (*entry)[1].is_boolean() && (*entry)[1].get<bool>();
}

}  // namespace

RootEnforcedSchemas::RootEnforcedSchemas(EnforcedSchemaMap initial) : table_(std::move(initial)) {}

asio::awaitable<bool> RootEnforcedSchemas::remove_schema(std::string store, std::string keyspace,
                                                         std::string schema) {
  auto table = co_await table_.write();
  // Uses find rather than operator[], so that a request for an unknown name leaves no empty maps
  // behind.
  const auto store_entry = table->find(store);
  if (store_entry == table->end()) co_return false;
  const auto keyspace_entry = store_entry->second.find(keyspace);
  if (keyspace_entry == store_entry->second.end()) co_return false;
  co_return keyspace_entry->second.erase(schema) > 0;
}

asio::awaitable<bool> RootEnforcedSchemas::enforce_schema(std::string store, std::string keyspace,
                                                          std::string schema, nlohmann::json definition) {
  auto table = co_await table_.write();
  // operator[] makes the missing outer maps, while try_emplace never overwrites; its flag is the
  // result.
  co_return (*table)[std::move(store)][std::move(keyspace)].try_emplace(std::move(schema), std::move(definition)).second;
}

asio::awaitable<std::optional<nlohmann::json>> RootEnforcedSchemas::is_schema_enforced(std::string store,
                                                                                       std::string keyspace,
                                                                                       std::string schema) {
  auto table = co_await table_.read();
  const auto store_entry = table->find(store);
  if (store_entry == table->end()) co_return std::nullopt;
  const auto keyspace_entry = store_entry->second.find(keyspace);
  if (keyspace_entry == store_entry->second.end()) co_return std::nullopt;
  const auto definition = keyspace_entry->second.find(schema);
  if (definition == keyspace_entry->second.end()) co_return std::nullopt;
  co_return definition->second;
}

asio::awaitable<bool> RootEnforcedSchemas::has_enforced_schemas(std::string store, std::string keyspace) {
  auto table = co_await table_.read();
  const auto store_entry = table->find(store);
  if (store_entry == table->end()) co_return false;
  const auto keyspace_entry = store_entry->second.find(keyspace);
  // The emptiness test is needed because remove_schema leaves a keyspace's map in place after its
  // last schema goes.
  co_return keyspace_entry != store_entry->second.end() && !keyspace_entry->second.empty();
}

asio::awaitable<SchemaDefinitions> RootEnforcedSchemas::keyspace_schemas(std::string store, std::string keyspace) {
  auto table = co_await table_.read();
  const auto store_entry = table->find(store);
  if (store_entry == table->end()) co_return SchemaDefinitions{};
  const auto keyspace_entry = store_entry->second.find(keyspace);
  if (keyspace_entry == store_entry->second.end()) co_return SchemaDefinitions{};
  co_return keyspace_entry->second;
}

bool RootEnforcedSchemas::check_schema_definition(const nlohmann::json& record, const nlohmann::json& definition,
                                                  const std::optional<root_item::PointerMap>& pointers,
                                                  const std::optional<root_item::TimestampMap>& timestamps) {
  std::unordered_map<std::string, std::string_view> types;
  if (pointers) {
    // Pointer names go in before the record is read, so a pointer field the record lacks is still
    // checked, and one it has keeps "Pointer" instead of its JSON kind.
    for (const auto& [name, target] : *pointers) types[name] = "Pointer";
  }
  if (!record.is_object()) return false;
  // Borrows the names from `timestamps`, which must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> timestamp_fields;
  if (timestamps) {
    for (const auto& [name, instant] : *timestamps) timestamp_fields.insert(name);
  }
  for (const auto& [name, value] : record.items()) {
    // Assignment replaces an earlier "Pointer", whereas try_emplace below leaves a name that is
    // already typed. A timestamp field counts only when the record has that member.
    if (timestamp_fields.contains(name)) types[name] = "Timestamp";
    types.try_emplace(name, type_name(value));
  }
  // Runs over the typed fields, not over the definition, so a field that only the definition lists
  // is not demanded.
  for (const auto& [name, type] : types) {
    if (!field_passes(definition, name, type)) return false;
  }
  return true;
}

}  // namespace kestrova::traits::enforced_schemas
