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

#include "src/governance/resources/functions.hpp"
#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/raw_operations/root_ops/admission.hpp"
#include "src/raw_operations/root_ops/functions.hpp"
#include "src/raw_operations/root_ops/keyspace_class.hpp"
#include "src/raw_operations/root_ops/replies.hpp"

namespace kestrova::raw_operations::root_ops {
namespace {

// The token after the first "model"; none when there is no such token or it is the last one.
std::optional<std::string> model_named(const std::vector<std::string>& raw) {
  const auto model = std::find(raw.begin(), raw.end(), "model");
  if (model == raw.end() || model + 1 == raw.end()) return std::nullopt;
  return *(model + 1);
}

KeyspaceType keyspace_type(const StoreKeyspaceInfo& info) {
  if (*info.distributed) return KeyspaceType::Distributed;
  return keyspace_class(info).keyspace_type();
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

}  // namespace

asio::awaitable<std::string> create_keyspace_raw_processing(protocol::RawRequest request,
                                                            AdministrationHandles handles) {
  auto admitted = co_await admit(request, handles, true);
  if (!admitted) co_return failure(admitted.error());
  const StoreKeyspaceInfo& info = admitted->info;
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
  const KeyspaceClass& storage_class = keyspace_class(info);
  const KeyspaceClass& other = storage_class.other();
  if (traits::keyspace_record::find_record(other.registered(handles), info.store, info.keyspace).record != nullptr) {
    co_return failure_displayed(CustomError::generic("keyspace '" + info.keyspace + "' already exists in store '" +
                                                     info.store + "' as " + std::string(other.name()) +
                                                     ": keyspace names must be unique across storage classes "
                                                     "within a store"));
  }
  if (auto created = co_await storage_class.create_keyspace(handles, request, info); !created) {
    co_return failure(created.error());
  }

  if (handles.semantic) {
    co_await handles.semantic->auto_enroll_keyspace(info.store, info.keyspace, *info.persistent,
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

  const KeyspaceClass& storage_class = keyspace_class(info);
  if (auto refused = co_await storage_class.take_keyspace(removal, info)) co_return std::move(*refused);

  const bool recordable = co_await governance::resources::can_record(handles.governance);
  auto recorded = co_await governance::resources::record_keyspace_removed(handles.governance, info.store,
                                                                          info.keyspace, admitted->caller.username);
  if (!recorded && recordable) {
    std::string reply = failure("keyspace not removed: governance persistence failed: " + recorded.error());
    co_return co_await removal.abandon(std::move(reply));
  }

  co_await storage_class.drop_keyspace(removal, info);
  if (handles.semantic) co_await handles.semantic->unenroll_keyspace(info.store, info.keyspace);
  if (!recorded) co_return failure("keyspace removed but governance persistence failed: " + recorded.error());
  co_return success("Keyspace removed");
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace kestrova::raw_operations::root_ops
