// "create-keyspace" and "remove-keyspace": one keyspace of a store, in the storage class the request names.
//
// A removal changes nothing until every check has passed, and then keeps the keyspace either wholly there
// or wholly gone, whatever fails. First come the steps that can be undone: a persistent keyspace's
// databases are closed and its two directories moved aside in one rename each (undone by moving them
// back and opening the databases again), the registry takes the keyspace out and saves its
// structure file (putting it back itself when the save fails), and governance drops the keyspace's
// ownership record. A failure among them undoes the steps before it. Only then come the steps that cannot
// fail or be undone: deleting the moved directories, dropping the in-memory records, expiry registry and
// indexes, and leaving semantic search. Governance that is missing or unhealthy cannot record anything;
// the keyspace is still removed and the reply says that governance could not record it.
#include <algorithm>
#include <optional>
#include <utility>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/migrations/persistent_index/functions.hpp"
#include "src/governance/resources/functions.hpp"
#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/raw_operations/root_ops/admission.hpp"
#include "src/raw_operations/root_ops/functions.hpp"
#include "src/raw_operations/root_ops/names.hpp"
#include "src/raw_operations/root_ops/removal.hpp"
#include "src/raw_operations/root_ops/replies.hpp"

namespace kestrova::raw_operations::root_ops {
namespace {

using main_server::connection::StoreKeyspaceInfo;
using system_structure::inmemory_structure::RemovedInmemoryKeyspace;
using system_structure::persistent_structure::RemovedPersistentKeyspace;

// The token after the first "model"; none when there is no such token or it is the last one.
std::optional<std::string> model_named(const std::vector<std::string>& raw) {
  const auto model = std::find(raw.begin(), raw.end(), "model");
  if (model == raw.end() || model + 1 == raw.end()) return std::nullopt;
  return *(model + 1);
}

KeyspaceType keyspace_type(const StoreKeyspaceInfo& info) {
  if (*info.distributed) return KeyspaceType::Distributed;
  return *info.persistent ? KeyspaceType::Persistent : KeyspaceType::Inmemory;
}

// Whether the keyspace name is taken in the store of the other storage class.
bool conflicts_with_other_storage_class(const std::string& store, const std::string& keyspace, bool persistent,
                                        const AdministrationHandles& handles) {
  const auto& other = persistent ? handles.server.root_inmemory_system->root_inmemory_current
                                 : handles.server.root_persistent_system->root_persistent_current;
  return traits::keyspace_record::find_record(other, store, keyspace).record != nullptr;
}

Result<void> validate_names(const StoreKeyspaceInfo& info) {
  if (auto valid = validate_store_name(info.store); !valid) return valid;
  return validate_keyspace_name(info.keyspace, *info.persistent);
}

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

// The arguments, read before anything else, then the credentials match and the governance decision.
struct AdmittedKeyspace {
  StoreKeyspaceInfo info;
  Caller caller;
  bool superowner = false;
  governance::state::PolicyDecision decision;
};

asio::awaitable<Result<AdmittedKeyspace>> admit(const protocol::RawRequest& request,
                                                const AdministrationHandles& handles, bool creating) {
  auto info = main_server::connection::get_store_keyspace_info(request, true, creating);
  if (!info) co_return std::unexpected(info.error());
  auto caller = read_caller(request);
  if (!caller) co_return std::unexpected(caller.error());
  auto superowner = co_await match_governed_caller(*caller, *handles.server.credentials);
  if (!superowner) co_return std::unexpected(superowner.error());
  GovernedScope scope = creating ? GovernedScope{Capability::ProvisionKeyspace, info->store, std::nullopt,
                                                 keyspace_type(*info), model_named(request.raw)}
                                 : GovernedScope{Capability::RemoveKeyspace, info->store, info->keyspace,
                                                 std::nullopt, std::nullopt};
  auto decision = co_await decide_governed(*caller, *superowner, std::move(scope), handles.governance);
  if (!decision) co_return std::unexpected(decision.error());
  co_return AdmittedKeyspace{std::move(*info), std::move(*caller), *superowner, std::move(*decision)};
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

using KeyspaceRemoval = Removal<RemovedInmemoryKeyspace, RemovedPersistentKeyspace>;

}  // namespace

asio::awaitable<std::string> create_keyspace_raw_processing(protocol::RawRequest request,
                                                            AdministrationHandles handles) {
  auto admitted = co_await admit(request, handles, true);
  if (!admitted) co_return failure(admitted.error());
  const StoreKeyspaceInfo& info = admitted->info;
  const bool persistent = *info.persistent;
  // Only semantic enrolment reads these; an owner's are bound by its grant.
  std::vector<std::string> enrolment_arguments =
      admitted->superowner ? request.raw
                           : owner_semantic_arguments(request.raw, model_named(request.raw).has_value(),
                                                      admitted->decision.constraints.semantic_models);
  auto one_at_a_time = co_await structure_changes().write();

  if (!admitted->superowner && !handles.server.root_inmemory_system->root_inmemory_current.contains(info.store) &&
      !handles.server.root_persistent_system->root_persistent_current.contains(info.store)) {
    co_return failure(CustomError::store_not_found(info.store));
  }
  if (conflicts_with_other_storage_class(info.store, info.keyspace, persistent, handles)) {
    co_return failure_displayed(CustomError::generic("keyspace '" + info.keyspace + "' already exists in store '" +
                                                     info.store + "' as " + (persistent ? "in-memory" : "persistent") +
                                                     ": keyspace names must be unique across storage classes "
                                                     "within a store"));
  }

  if (persistent) {
    auto settings = main_server::connection::get_cache_and_compression(request);
    if (!settings) co_return failure(settings.error());
    if (auto valid = validate_names(info); !valid) co_return failure(valid.error());
    auto volume = co_await handles.server.root_persistent_system->add_new_store_and_keyspace(
        info.store, info.keyspace, *info.distributed, settings->cache_bytes, settings->compression,
        handles.persistent_structure_file);
    if (!volume) co_return failure(volume.error());
    auto opened = co_await open_persistent_keyspace(handles, info, *volume, settings->cache_bytes,
                                                    settings->compression);
    if (!opened) co_return failure(opened.error());
  } else {
    if (auto valid = validate_names(info); !valid) co_return failure(valid.error());
    auto volume = co_await handles.server.root_inmemory_system->add_new_store_and_keyspace(
        info.store, info.keyspace, *info.distributed, *handles.server.configuration, handles.inmemory_structure_file);
    if (!volume) co_return failure(volume.error());
    auto records = handles.server.root_inmemory->add_new_store_and_keyspace(info.store, info.keyspace, {*volume}, true);
    if (!records) co_return failure(records.error());
    handles.server.timer_inmemory->add_new_store_and_keyspace(info.store, info.keyspace);
    handles.server.index_inmemory->add_new_store_and_keyspace(info.store, info.keyspace);
  }

  if (handles.semantic) {
    co_await handles.semantic->auto_enroll_keyspace(info.store, info.keyspace, persistent,
                                                    std::move(enrolment_arguments));
  }
  auto recorded = co_await governance::resources::record_keyspace_created(
      handles.governance, admitted->caller.username, admitted->superowner, info.store, info.keyspace,
      keyspace_type(info));
  if (!recorded) co_return failure("keyspace created but governance persistence failed: " + recorded.error());
  co_return success("Keyspace created");
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

asio::awaitable<std::string> remove_keyspace_raw_processing(protocol::RawRequest request,
                                                            AdministrationHandles handles) {
  auto admitted = co_await admit(request, handles, false);
  if (!admitted) co_return failure(admitted.error());
  const StoreKeyspaceInfo& info = admitted->info;
  auto one_at_a_time = co_await structure_changes().write();
  KeyspaceRemoval removal{handles, info.store + "/" + info.keyspace, std::nullopt, std::nullopt, std::nullopt};

  if (*info.persistent) {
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
  } else {
    auto& registry = *handles.server.root_inmemory_system;
    auto removed = co_await registry.remove_keyspace(info.store, info.keyspace, *handles.server.configuration,
                                                     handles.inmemory_structure_file);
    if (!removed) co_return failure(removed.error());
    removal.inmemory = std::move(*removed);
  }

  const bool recordable = co_await governance::resources::can_record(handles.governance);
  auto recorded = co_await governance::resources::record_keyspace_removed(handles.governance, info.store,
                                                                          info.keyspace, admitted->caller.username);
  if (!recorded && recordable) {
    std::string reply = failure("keyspace not removed: governance persistence failed: " + recorded.error());
    co_return co_await removal.abandon(std::move(reply));
  }

  if (*info.persistent) {
    std::string what = "Failed to remove keyspace directories";
    co_await removal.directories->discard(std::move(what));
  } else {
    // The registry no longer holds the keyspace, so neither may the roots: where one never held it (as
    // after a restart that did not bring it back) there is nothing to take out. Its snapshot files go
    // too, or the next start would bring its records back.
    co_await remove_snapshot_files(handles, info.store, info.keyspace);
    (void)handles.server.root_inmemory->remove_keyspace(info.store, info.keyspace);
    handles.server.timer_inmemory->remove_keyspace(info.store, info.keyspace);
    handles.server.index_inmemory->remove_keyspace(info.store, info.keyspace);
  }
  if (handles.semantic) co_await handles.semantic->unenroll_keyspace(info.store, info.keyspace);
  if (!recorded) co_return failure("keyspace removed but governance persistence failed: " + recorded.error());
  co_return success("Keyspace removed");
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace kestrova::raw_operations::root_ops
