// "enforce-schema" and "remove-enforced-schema": a named schema definition of one keyspace, in the table of
// the storage class the request names. A schema never changes while records are filed under its name.
// The change is saved in that class's structure file, so it lasts across a restart; when that save fails
// the reply is the save's error and the change stays in memory until the next save of the file.
#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/raw_operations/root_ops/admission.hpp"
#include "src/raw_operations/root_ops/functions.hpp"
#include "src/raw_operations/root_ops/replies.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"

namespace kestrova::raw_operations::root_ops {
namespace {

using main_server::connection::StoreKeyspaceInfo;

// The credentials match, then the store arguments, then the governance decision.
asio::awaitable<Result<StoreKeyspaceInfo>> admit(const protocol::RawRequest& request,
                                                 const AdministrationHandles& handles) {
  auto caller = read_caller(request);
  if (!caller) co_return std::unexpected(caller.error());
  auto superowner = co_await match_governed_caller(*caller, *handles.server.credentials);
  if (!superowner) co_return std::unexpected(superowner.error());
  auto info = main_server::connection::get_store_keyspace_info(request, true, false);
  if (!info) co_return std::unexpected(info.error());
  GovernedScope scope{Capability::ManageSchema, info->store, info->keyspace, std::nullopt, std::nullopt};
  auto decision = co_await decide_governed(*caller, *superowner, std::move(scope), handles.governance);
  if (!decision) co_return std::unexpected(decision.error());
  co_return std::move(*info);
}

traits::enforced_schemas::RootEnforcedSchemas& table_of(const AdministrationHandles& handles, bool persistent) {
  return persistent ? handles.server.root_persistent_system->enforced_schemas
                    : handles.server.root_inmemory_system->enforced_schemas;
}

asio::awaitable<Result<void>> save(const AdministrationHandles& handles, bool persistent) {
  if (persistent) {
    co_return co_await handles.server.root_persistent_system->save_to_file(handles.persistent_structure_file);
  }
  co_return co_await handles.server.root_inmemory_system->save_with_configured_flag(*handles.server.configuration,
                                                                                    handles.inmemory_structure_file);
}

// The in-memory keyspace's schema index: "Store {} not found" / "Keyspace {} not found" when `must_exist`
// and the index has no such store or keyspace, "Some keys belonging to the schema detected" when keys are
// filed under the name.
asio::awaitable<Result<void>> inmemory_schema_empty(const AdministrationHandles& handles,
                                                    const StoreKeyspaceInfo& info, const std::string& schema,
                                                    bool must_exist) {
  const auto keyspaces = root_inmemory::find_level(handles.server.index_inmemory->index_schema, info.store);
  if (!keyspaces) {
    if (must_exist) co_return std::unexpected(CustomError::store_not_found(info.store));
    co_return Result<void>{};
  }
  const auto names = root_inmemory::find_level(*keyspaces, info.keyspace);
  if (!names) {
    if (must_exist) co_return std::unexpected(CustomError::keyspace_not_found(info.keyspace));
    co_return Result<void>{};
  }
  const auto keys = root_inmemory::find_level(*names, schema);
  if (!keys) co_return Result<void>{};
  auto filed = co_await keys->read();
  if (!filed->empty()) co_return std::unexpected(CustomError(ErrorKind::SchemaKeysDetected));
  co_return Result<void>{};
}

// "Store {} not found" / "Keyspace {} not found" when the keyspace's schema index is missing, "Some keys
// belonging to the schema detected" when records are filed under the name. `must_exist` false lets a
// missing in-memory store or keyspace through (a removal looks only for filed records there).
asio::awaitable<Result<void>> check_no_records(const AdministrationHandles& handles, const StoreKeyspaceInfo& info,
                                               const std::string& schema, bool must_exist) {
  if (*info.persistent) {
    co_return co_await handles.server.root_persistent->check_if_schema_empty(info.store, info.keyspace, schema);
  }
  co_return co_await inmemory_schema_empty(handles, info, schema, must_exist);
}

}  // namespace

asio::awaitable<std::string> enforce_schema_raw_processing(protocol::RawRequest request,
                                                          AdministrationHandles handles) {
  auto info = co_await admit(request, handles);
  if (!info) co_return failure(info.error());
  auto schema = main_server::connection::get_schema_name_and_definition(request);
  if (!schema) co_return failure(schema.error());
  const bool persistent = *info->persistent;
  auto& table = table_of(handles, persistent);

  auto enforced = co_await table.is_schema_enforced(info->store, info->keyspace, schema->name);
  if (enforced) co_return failure(CustomError(ErrorKind::SchemaAlreadyEnforced));
  auto empty = co_await check_no_records(handles, *info, schema->name, true);
  if (!empty) co_return failure(empty.error());
  const bool added = co_await table.enforce_schema(info->store, info->keyspace, schema->name,
                                                   std::move(schema->definition));
  if (!added) co_return failure(CustomError(ErrorKind::SchemaAlreadyEnforced));
  auto saved = co_await save(handles, persistent);
  if (!saved) co_return failure(saved.error());
  co_return success("Schema enforced");
}

asio::awaitable<std::string> remove_enforced_schema_raw_processing(protocol::RawRequest request,
                                                                   AdministrationHandles handles) {
  auto info = co_await admit(request, handles);
  if (!info) co_return failure(info.error());
  auto schema = main_server::connection::get_schema_name(request);
  if (!schema) co_return failure(schema.error());
  const bool persistent = *info->persistent;

  // Persistent keyspaces are always looked for; in memory only filed records stop a removal.
  auto empty = co_await check_no_records(handles, *info, *schema, false);
  if (!empty) co_return failure(empty.error());
  const bool removed = co_await table_of(handles, persistent).remove_schema(info->store, info->keyspace, *schema);
  if (!removed) co_return failure(CustomError::schema_not_found(*schema));
  auto saved = co_await save(handles, persistent);
  if (!saved) co_return failure(saved.error());
  co_return success("Enforced schema removed");
}

}  // namespace kestrova::raw_operations::root_ops
