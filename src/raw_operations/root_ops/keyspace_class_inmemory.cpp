// The in-memory class: a keyspace is its registry entry and, behind it, its records, expiry registry and
// indexes in the in-memory roots, with snapshot files where snapshots are kept. The structure file keeps
// usage only while snapshots are on.
#include <utility>

#include "kestrova_external_utils/functions/identifier.hpp"
#include "src/raw_operations/root_ops/keyspace_class.hpp"
#include "src/raw_operations/root_ops/replies.hpp"

namespace kestrova::raw_operations::root_ops {
namespace {

class InmemoryClass final : public KeyspaceClass {
 public:
  InmemoryClass() : KeyspaceClass("in-memory", KeyspaceType::Inmemory, functions::kMaxIdentifierBytes) {}

  const traits::keyspace_record::StructureMap& registered(const AdministrationHandles& handles) const override {
    return handles.server.root_inmemory_system->root_inmemory_current;
  }

  traits::enforced_schemas::RootEnforcedSchemas& enforced_schemas(const AdministrationHandles& handles) const override {
    return handles.server.root_inmemory_system->enforced_schemas;
  }

  asio::awaitable<Result<void>> save_structure(const AdministrationHandles& handles) const override {
    return handles.server.root_inmemory_system->save_with_configured_flag(*handles.server.configuration,
                                                                          handles.inmemory_structure_file);
  }

  asio::awaitable<Result<void>> create_keyspace(const AdministrationHandles& handles, const protocol::RawRequest&,
                                                const StoreKeyspaceInfo& info) const override {
    if (auto valid = validate_names(info); !valid) co_return valid;
    auto volume = co_await handles.server.root_inmemory_system->add_new_store_and_keyspace(
        info.store, info.keyspace, *info.distributed, *handles.server.configuration, handles.inmemory_structure_file);
    if (!volume) co_return std::unexpected(volume.error());
    auto records = handles.server.root_inmemory->add_new_store_and_keyspace(info.store, info.keyspace, {*volume}, true);
    if (!records) co_return std::unexpected(records.error());
    handles.server.timer_inmemory->add_new_store_and_keyspace(info.store, info.keyspace);
    handles.server.index_inmemory->add_new_store_and_keyspace(info.store, info.keyspace);
    co_return Result<void>{};
  }

  // Only the registry entry: the records stay until the removal can no longer be undone.
  asio::awaitable<std::optional<std::string>> take_keyspace(KeyspaceRemoval& removal,
                                                            const StoreKeyspaceInfo& info) const override {
    const AdministrationHandles& handles = removal.handles;
    auto removed = co_await handles.server.root_inmemory_system->remove_keyspace(
        info.store, info.keyspace, *handles.server.configuration, handles.inmemory_structure_file);
    if (!removed) co_return failure(removed.error());
    removal.inmemory = std::move(*removed);
    co_return std::nullopt;
  }

  // The registry no longer holds the keyspace, so neither may the roots: where one never held it (as after
  // a restart that did not bring it back) there is nothing to take out. Its snapshot files go too, or the
  // next start would bring its records back.
  asio::awaitable<void> drop_keyspace(KeyspaceRemoval& removal, const StoreKeyspaceInfo& info) const override {
    const AdministrationHandles& handles = removal.handles;
    co_await remove_snapshot_files(handles, info.store, info.keyspace);
    (void)handles.server.root_inmemory->remove_keyspace(info.store, info.keyspace);
    handles.server.timer_inmemory->remove_keyspace(info.store, info.keyspace);
    handles.server.index_inmemory->remove_keyspace(info.store, info.keyspace);
  }

  // Looked for in the keyspace's schema index.
  asio::awaitable<Result<void>> check_no_records(const AdministrationHandles& handles, const StoreKeyspaceInfo& info,
                                                 const std::string& schema, bool must_exist) const override {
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

  const KeyspaceClass& other() const override { return persistent_class(); }
};

}  // namespace

const KeyspaceClass& inmemory_class() {
  static const InmemoryClass keyspace_class;
  return keyspace_class;
}

}  // namespace kestrova::raw_operations::root_ops
