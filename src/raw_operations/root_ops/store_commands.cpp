// "create-store" and "remove-store": a store as a whole, in both storage classes at once.
//
// A removal changes nothing until every check has passed, and then changes things in an order that keeps
// the store either wholly there or wholly gone, whatever fails. First come the steps that can be undone:
// the store's persistent databases are closed and its directory moved aside in one rename (undone by
// moving it back and opening them again), then the in-memory registry and the persistent
// registry take the store out and save their files (each puts the store back itself when its save fails),
// then governance drops the ownership records of the store's keyspaces. A failure among them undoes the
// steps before it. Only when all of them succeeded come the steps that cannot fail or be undone: deleting
// the moved directory, dropping the in-memory records, expiry registry and indexes, and leaving semantic
// search. The persistent structure
// file changes after the in-memory one because start-up deletes the data directories it does not name.
#include <optional>
#include <utility>

#include "src/governance/resources/functions.hpp"
#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/raw_operations/root_ops/admission.hpp"
#include "src/raw_operations/root_ops/functions.hpp"
#include "src/raw_operations/root_ops/names.hpp"
#include "src/raw_operations/root_ops/removal.hpp"
#include "src/raw_operations/root_ops/replies.hpp"

namespace kestrova::raw_operations::root_ops {
namespace {

using system_structure::inmemory_structure::RemovedInmemoryStore;
using system_structure::persistent_structure::RemovedPersistentStore;

struct AdmittedStore {
  std::string store;
  Caller caller;
};

// The store argument (read before anything else), then superowner-only admission.
asio::awaitable<Result<AdmittedStore>> admit(const protocol::RawRequest& request,
                                             credentials::SharedCredentials& credentials) {
  auto store = main_server::connection::get_store_only(request);
  if (!store) co_return std::unexpected(store.error());
  auto caller = read_caller(request);
  if (!caller) co_return std::unexpected(caller.error());
  auto admitted = co_await admit_superowner(*caller, credentials);
  if (!admitted) co_return std::unexpected(admitted.error());
  co_return AdmittedStore{std::move(*store), std::move(*caller)};
}

using StoreRemoval = Removal<RemovedInmemoryStore, RemovedPersistentStore>;

}  // namespace

asio::awaitable<std::string> create_store_raw_processing(protocol::RawRequest request, AdministrationHandles handles) {
  auto admitted = co_await admit(request, *handles.server.credentials);
  if (!admitted) co_return failure(admitted.error());
  const std::string& store = admitted->store;
  if (auto valid = validate_store_name(store); !valid) co_return failure(valid.error());
  auto one_at_a_time = co_await structure_changes().write();

  auto persistent =
      co_await handles.server.root_persistent_system->add_new_store(store, handles.persistent_structure_file);
  if (!persistent) co_return failure(persistent.error());
  if (auto directory = handles.server.root_persistent->add_new_store(store); !directory) {
    co_return failure(directory.error());
  }
  auto inmemory = co_await handles.server.root_inmemory_system->add_new_store(store, *handles.server.configuration,
                                                                              handles.inmemory_structure_file);
  if (!inmemory) co_return failure(inmemory.error());
  if (auto records = handles.server.root_inmemory->add_new_store(store); !records) co_return failure(records.error());
  handles.server.timer_inmemory->add_new_store(store);
  handles.server.index_inmemory->add_new_store(store);
  co_return success("Store created");
}

asio::awaitable<std::string> remove_store_raw_processing(protocol::RawRequest request, AdministrationHandles handles) {
  auto admitted = co_await admit(request, *handles.server.credentials);
  if (!admitted) co_return failure(admitted.error());
  const std::string& store = admitted->store;
  auto one_at_a_time = co_await structure_changes().write();
  auto& persistent_registry = *handles.server.root_persistent_system;
  auto& inmemory_registry = *handles.server.root_inmemory_system;

  const bool registered = co_await persistent_registry.holds_store(store);
  if (!registered) co_return failure(CustomError::store_not_found(store));

  StoreRemoval removal{handles, store, std::nullopt, std::nullopt, std::nullopt};
  auto directory = co_await handles.server.root_persistent->detach_store(store);
  if (!directory) co_return failure_displayed(directory.error());
  removal.directories = std::move(*directory);
  // A store created only as persistent has no in-memory side to take out.
  if (inmemory_registry.root_inmemory_current.contains(store)) {
    auto inmemory = co_await inmemory_registry.remove_store(store, *handles.server.configuration,
                                                            handles.inmemory_structure_file);
    if (!inmemory) {
      std::string reply = failure(inmemory.error());
      co_return co_await removal.abandon(std::move(reply));
    }
    removal.inmemory = std::move(*inmemory);
  }
  auto persistent = co_await persistent_registry.remove_store(store, handles.persistent_structure_file);
  if (!persistent) {
    std::string reply = failure(persistent.error());
    co_return co_await removal.abandon(std::move(reply));
  }
  removal.persistent = std::move(*persistent);
  auto recorded = co_await governance::resources::record_store_removed(handles.governance, store,
                                                                       admitted->caller.username);
  if (!recorded) {
    std::string reply = failure("store not removed: governance persistence failed: " + recorded.error());
    co_return co_await removal.abandon(std::move(reply));
  }

  std::string what = "Failed to remove store directory";
  co_await removal.directories->discard(std::move(what));
  co_await remove_snapshot_files(handles, store, std::nullopt);
  // The registries no longer hold the store, so neither may the roots: where one never held it (as after
  // a restart that did not bring its keyspaces back) there is nothing to take out.
  (void)handles.server.root_inmemory->remove_store(store);
  handles.server.timer_inmemory->remove_store(store);
  handles.server.index_inmemory->remove_store(store);
  if (handles.semantic) co_await handles.semantic->unenroll_store(store);
  co_return success("Store removed");
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace kestrova::raw_operations::root_ops
