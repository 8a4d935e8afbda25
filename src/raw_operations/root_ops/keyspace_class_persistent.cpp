// The persistent class: a keyspace is its registry entry and, behind it, its two databases in their
// directories under the data directory, opened with the cache and compression its creation names.
#include <cstdint>
#include <utility>
#include <vector>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/migrations/persistent_index/functions.hpp"
#include "src/raw_operations/root_ops/keyspace_class.hpp"
#include "src/raw_operations/root_ops/replies.hpp"
#include "src/root_persistent/layout.hpp"

namespace kestrova::raw_operations::root_ops {
namespace {

// Opens the new keyspace's databases. When they cannot be opened, the keyspace is taken out of the
// registry again (its file saved): a keyspace recorded there whose databases cannot open would stop the
// next start.
asio::awaitable<Result<void>> open_persistent_keyspace(const AdministrationHandles& handles,
                                                       const StoreKeyspaceInfo& info, std::uint32_t volume,
                                                       std::uint64_t cache_bytes, bool compression) {
  std::vector<std::uint32_t> volumes{volume};
  auto opened = co_await handles.server.root_persistent->add_new_store_and_keyspace(info.store, info.keyspace,
                                                                                    std::move(volumes), cache_bytes,
                                                                                    compression);
  if (opened) {
    // A failure is logged and only costs a migration of the keyspace at the next start.
    (void)co_await runtime::run_blocking([&] {
      return migrations::persistent_index::mark_current(*handles.server.root_persistent, info.store, info.keyspace);
    });
    co_return opened;
  }
  handles.server.root_persistent->forget_keyspace(info.store, info.keyspace);
  auto removed = co_await handles.server.root_persistent_system->remove_keyspace(info.store, info.keyspace,
                                                                                 handles.persistent_structure_file);
  if (!removed) {
    LOG_ERROR(kLogTarget, "{}/{} could not be opened and stays recorded: {}", info.store, info.keyspace,
              removed.error().stringify());
  }
  co_return opened;
}

class PersistentClass final : public KeyspaceClass {
 public:
  PersistentClass()
      : KeyspaceClass("persistent", KeyspaceType::Persistent, root_persistent::layout::kMaxKeyspaceNameBytes) {}

  const traits::keyspace_record::StructureMap& registered(const AdministrationHandles& handles) const override {
    return handles.server.root_persistent_system->root_persistent_current;
  }

  traits::enforced_schemas::RootEnforcedSchemas& enforced_schemas(const AdministrationHandles& handles) const override {
    return handles.server.root_persistent_system->enforced_schemas;
  }

  asio::awaitable<Result<void>> save_structure(const AdministrationHandles& handles) const override {
    return handles.server.root_persistent_system->save_to_file(handles.persistent_structure_file);
  }

  // The cache and compression settings are read before the names are checked.
  asio::awaitable<Result<void>> create_keyspace(const AdministrationHandles& handles,
                                                const protocol::RawRequest& request,
                                                const StoreKeyspaceInfo& info) const override {
    auto settings = main_server::connection::get_cache_and_compression(request);
    if (!settings) co_return std::unexpected(settings.error());
    if (auto valid = validate_names(info); !valid) co_return valid;
    auto volume = co_await handles.server.root_persistent_system->add_new_store_and_keyspace(
        info.store, info.keyspace, *info.distributed, settings->cache_bytes, settings->compression,
        handles.persistent_structure_file);
    if (!volume) co_return std::unexpected(volume.error());
    co_return co_await open_persistent_keyspace(handles, info, *volume, settings->cache_bytes, settings->compression);
  }

  // The databases are closed and their directories moved aside before the registry lets the keyspace go.
  asio::awaitable<std::optional<std::string>> take_keyspace(KeyspaceRemoval& removal,
                                                            const StoreKeyspaceInfo& info) const override {
    const AdministrationHandles& handles = removal.handles;
    auto& registry = *handles.server.root_persistent_system;
    const bool registered = co_await registry.holds_keyspace(info.store, info.keyspace);
    if (!registered) co_return failure(CustomError::keyspace_not_found(info.keyspace));
    auto directories = co_await handles.server.root_persistent->detach_keyspace(info.store, info.keyspace);
    if (!directories) co_return failure_displayed(directories.error());
    removal.directories = std::move(*directories);
    auto removed = co_await registry.remove_keyspace(info.store, info.keyspace, handles.persistent_structure_file);
    if (!removed) {
      std::string reply = failure(removed.error());
      co_return co_await removal.abandon(std::move(reply));
    }
    removal.persistent = std::move(*removed);
    co_return std::nullopt;
  }

  asio::awaitable<void> drop_keyspace(KeyspaceRemoval& removal, const StoreKeyspaceInfo&) const override {
    std::string what = "Failed to remove keyspace directories";
    co_await removal.directories->discard(std::move(what));
  }

  // Persistent keyspaces are always looked for.
  asio::awaitable<Result<void>> check_no_records(const AdministrationHandles& handles, const StoreKeyspaceInfo& info,
                                                 const std::string& schema, bool) const override {
    return handles.server.root_persistent->check_if_schema_empty(info.store, info.keyspace, schema);
  }

  const KeyspaceClass& other() const override { return inmemory_class(); }
};

}  // namespace

const KeyspaceClass& persistent_class() {
  static const PersistentClass keyspace_class;
  return keyspace_class;
}

}  // namespace kestrova::raw_operations::root_ops
