// "enforce-schema" and "remove-enforced-schema": a named schema definition of one keyspace, in the table of
// the storage class the request names. A schema never changes while records are filed under its name.
// The change is saved in that class's structure file, so it lasts across a restart; when that save fails
// the reply is the save's error and the change stays in memory until the next save of the file.
#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/raw_operations/root_ops/admission.hpp"
#include "src/raw_operations/root_ops/functions.hpp"
#include "src/raw_operations/root_ops/keyspace_class.hpp"
#include "src/raw_operations/root_ops/replies.hpp"

namespace kestrova::raw_operations::root_ops {
namespace {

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

}  // namespace

asio::awaitable<std::string> enforce_schema_raw_processing(protocol::RawRequest request,
                                                          AdministrationHandles handles) {
  auto info = co_await admit(request, handles);
  if (!info) co_return failure(info.error());
  auto schema = main_server::connection::get_schema_name_and_definition(request);
  if (!schema) co_return failure(schema.error());
  const KeyspaceClass& storage_class = keyspace_class(*info);
  auto& table = storage_class.enforced_schemas(handles);

  auto enforced = co_await table.is_schema_enforced(info->store, info->keyspace, schema->name);
  if (enforced) co_return failure(CustomError(ErrorKind::SchemaAlreadyEnforced));
  auto empty = co_await storage_class.check_no_records(handles, *info, schema->name, true);
  if (!empty) co_return failure(empty.error());
  const bool added = co_await table.enforce_schema(info->store, info->keyspace, schema->name,
                                                   std::move(schema->definition));
  if (!added) co_return failure(CustomError(ErrorKind::SchemaAlreadyEnforced));
  auto saved = co_await storage_class.save_structure(handles);
  if (!saved) co_return failure(saved.error());
  co_return success("Schema enforced");
}

asio::awaitable<std::string> remove_enforced_schema_raw_processing(protocol::RawRequest request,
                                                                   AdministrationHandles handles) {
  auto info = co_await admit(request, handles);
  if (!info) co_return failure(info.error());
  auto schema = main_server::connection::get_schema_name(request);
  if (!schema) co_return failure(schema.error());
  const KeyspaceClass& storage_class = keyspace_class(*info);

  // Persistent keyspaces are always looked for; in memory only filed records stop a removal.
  auto empty = co_await storage_class.check_no_records(handles, *info, *schema, false);
  if (!empty) co_return failure(empty.error());
  const bool removed =
      co_await storage_class.enforced_schemas(handles).remove_schema(info->store, info->keyspace, *schema);
  if (!removed) co_return failure(CustomError::schema_not_found(*schema));
  auto saved = co_await storage_class.save_structure(handles);
  if (!saved) co_return failure(saved.error());
  co_return success("Enforced schema removed");
}

}  // namespace kestrova::raw_operations::root_ops
