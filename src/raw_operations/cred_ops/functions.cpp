/*
 * These handlers turn owner-account requests into changes of the shared credentials and, for
 * creation and removal, of the governance principals. Apart from the first superowner's creation,
 * each starts with check_superowner and stops at the first failing step, whose error becomes the
 * reply. Credentials are changed before governance, so a rejected account change leaves governance
 * as it was. Granting and revoking run through one shared coroutine and differ in the action word,
 * the store check and the reply text. The overloads without a governance argument pass on the
 * installed one.
 */
#include "src/raw_operations/cred_ops/functions.hpp"

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/protocol/responses.hpp"
#include "src/governance/resources/functions.hpp"
#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"

namespace kestrova::raw_operations::cred_ops {
namespace {

using main_server::connection::matcher;
using protocol::RawRequest;

// Every reply of these handlers is built by these helpers, except the owner list, whose payload is
// JSON rather than a string.
std::string success(std::string_view text) { return protocol::ServerResponse<std::string>::success(std::string(text)); }
std::string failure(std::string text) { return protocol::ServerResponse<>::failure(std::nullopt, std::move(text)); }
std::string failure(const CustomError& error) { return failure(error.stringify()); }

// The caller must be the superowner. The read lock is held only while comparing.
asio::awaitable<Result<void>> check_superowner(const RawRequest& request, credentials::SharedCredentials& shared) {
  // Name and password are read by index below, so a shorter credentials list is refused as a
  // malformed request, not as wrong credentials.
  if (request.credentials.size() < 2) co_return std::unexpected(CustomError(ErrorKind::InvalidRequest));
  const bool superowner = co_await credentials::is_superowner(shared, request.credentials[0], request.credentials[1]);
  if (!superowner) {
    co_return std::unexpected(CustomError(ErrorKind::InvalidSuperownerCredentials));
  }
  co_return Result<void>{};
}

// ("username", name, "password", password) at positions 1 to 4.
bool has_username_password(const RawRequest& request) {
  // For example "create-owner", "username", "ann", "password", "pw" has five tokens, with the name
  // at index 2 and the password at index 4. Callers may index both once this returns true.
  return request.raw.size() >= 5 && matcher({1, 3}, {"username", "password"}, request.raw);
}

// True when governance still holds an active principal for a name that has no account: the principal of an
// earlier account of that name whose retirement did not complete.
asio::awaitable<bool> has_leftover_principal(const GovernanceHandle& governance, const std::string& username) {
  // With no governance handle there are no principals to find, so creation goes on without the
  // retirement step.
  if (!governance) co_return false;
  // The state's read lock lasts until this coroutine returns. The pointer from active_principal is
  // only compared with null and never leaves the lock.
  auto state = co_await governance->state.read();
  co_return state->active_principal(username) != nullptr;
}

}  // namespace

// No caller check is made here, since there may be no superowner yet to check against. An empty
// name or password is refused before the credentials are touched.
asio::awaitable<std::string> setup_superowner_credentials_raw_processing(RawRequest request,
                                                                         SharedCredentials& credentials) {
  if (!has_username_password(request) || request.raw[2].empty() || request.raw[4].empty()) {
    co_return failure(CustomError(ErrorKind::InvalidRequest));
  }
  auto created = co_await credentials::create_superowner(credentials, request.raw[2], request.raw[4]);
  co_return created ? success("Superowner created") : failure(created.error());
}

asio::awaitable<std::string> setup_owner_credentials_raw_processing(RawRequest request, SharedCredentials& credentials,
                                                                    GovernanceHandle governance) {
  const auto allowed = co_await check_superowner(request, credentials);
  if (!allowed) co_return failure(allowed.error());
  if (!has_username_password(request)) co_return failure(CustomError(ErrorKind::InvalidRequest));
  const std::string username = request.raw[2];
  // This comes before all governance work: when it fails, the leftover check is never reached, so
  // a request that names an account it cannot add does not retire that name's principal.
  auto added = co_await credentials::add_new_owner(credentials, username, request.raw[4]);
  if (!added) co_return failure(added.error());
  // The credentials lock is released here; governance steps come after it, never under it. A principal
  // left active by an earlier account of this name is retired first, so the new account starts with a new
  // principal and none of the old one's keyspaces or rules.
  const bool leftover = co_await has_leftover_principal(governance, username);
  // Retirement has to come before registration. In the other order the principal just registered
  // would be the active one that retire_owner is given by name. If retirement fails, nothing is
  // registered.
  if (leftover) {
    const auto retired = co_await governance::resources::retire_owner(governance, username);
    if (!retired) co_return failure(retired.error());
  }
  auto registered = co_await governance::resources::register_owner(governance, username);
  co_return registered ? success("Owner created") : failure(registered.error());
}

// The two-argument form takes the installed governance at the time of the call, while the
// three-argument form lets a caller supply its own handle.
asio::awaitable<std::string> setup_owner_credentials_raw_processing(RawRequest request,
                                                                    SharedCredentials& credentials) {
  co_return co_await setup_owner_credentials_raw_processing(std::move(request), credentials,
                                                            governance::state::GOVERNANCE());
}

asio::awaitable<std::string> remove_owner_raw_processing(RawRequest request, SharedCredentials& credentials) {
  co_return co_await remove_owner_raw_processing(std::move(request), credentials, governance::state::GOVERNANCE());
}

asio::awaitable<std::string> remove_owner_raw_processing(RawRequest request, SharedCredentials& credentials,
                                                         GovernanceHandle governance) {
  const auto allowed = co_await check_superowner(request, credentials);
  if (!allowed) co_return failure(allowed.error());
  // Only the name is needed: "username" at index 1 and its value at index 2, hence at least three
  // tokens.
  if (request.raw.size() < 3 || !matcher({1}, {"username"}, request.raw)) {
    co_return failure(CustomError(ErrorKind::InvalidRequest));
  }
  const std::string username = request.raw[2];
  // The account goes first, so the owner can no longer log in while the governance side is being
  // retired. A name the credentials refuse to remove ends here with governance unchanged.
  auto removed = co_await credentials::remove_owner(credentials, username);
  if (!removed) co_return failure(removed.error());
  // If this fails, the reply is a failure although the account is already gone. The principal left
  // behind is the case has_leftover_principal looks for when an account of the same name is
  // created again.
  auto retired = co_await governance::resources::retire_owner(governance, username);
  co_return retired ? success("Owner removed") : failure(retired.error());
}

namespace {

// The action word, "grant_to" or "revoke_from", is handed on to modify_permissions and also picks
// the reply text. An empty store_known means that the store is not looked up.
asio::awaitable<std::string> change_permission(RawRequest request, credentials::SharedCredentials& shared,
                                               std::string action, std::function<bool(const std::string&)> store_known) {
  const auto allowed = co_await check_superowner(request, shared);
  if (!allowed) co_return failure(allowed.error());
  auto args = main_server::connection::get_owner_permission_store_keyspace_optional(request);
  if (!args) co_return failure(args.error());
  // One owned copy serves the lookup and the error message, and is then moved into the permission
  // change, so it must not be used after that call.
  std::string store(args->store);
  if (store_known && !store_known(store)) co_return failure(CustomError::store_not_found(store));
  // Worked out before action is moved into the call below, because the moved-from string can no
  // longer tell a grant from a revocation.
  const bool grant = action == "grant_to";
  auto changed = co_await credentials::modify_permissions(shared, std::string(args->owner), std::move(store),
                                                          std::move(args->keyspaces), std::string(args->permission),
                                                          std::move(action));
  if (!changed) co_return failure(changed.error());
  co_return success(grant ? "Permission granted" : "Permission revoked");
}

}  // namespace

asio::awaitable<std::string> grant_permission_to_raw_processing(
    RawRequest request, SharedCredentials& credentials,
    std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory> root_inmemory_system,
    std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> root_persistent_system) {
  // Named before the co_await: g++ 12 mishandles temporaries built inside an awaited call.
  std::function<bool(const std::string&)> store_known = [root_inmemory_system,
                                                         root_persistent_system](const std::string& store) {
    // Either registry is enough. The lambda holds shared ownership of both, so they stay alive as
    // long as it does, and a null pointer is skipped before it is followed.
    return (root_inmemory_system && root_inmemory_system->root_inmemory_current.contains(store)) ||
           (root_persistent_system && root_persistent_system->root_persistent_current.contains(store));
  };
  std::string action = "grant_to";
  auto change = change_permission(std::move(request), credentials, std::move(action), std::move(store_known));
  co_return co_await std::move(change);
}

asio::awaitable<std::string> revoke_permission_from_raw_processing(RawRequest request, SharedCredentials& credentials) {
  std::string action = "revoke_from";
  // An empty std::function tests as false, which makes change_permission skip the store lookup.
  std::function<bool(const std::string&)> no_store_check;
  auto change = change_permission(std::move(request), credentials, std::move(action), std::move(no_store_check));
  co_return co_await std::move(change);
}

asio::awaitable<std::string> list_owners_raw_processing(RawRequest request, SharedCredentials& credentials) {
  const auto allowed = co_await check_superowner(request, credentials);
  if (!allowed) co_return failure(allowed.error());
  const auto owners = co_await credentials::list_owners(credentials);
  // nlohmann's objects are key-sorted: "all", "read", "write", and the stores by name.
  nlohmann::json payload = nlohmann::json::array();
  // The reply is an array with one single-key object per owner, in the order list_owners gives
  // them: owners ann and bob yield [{"ann": {...}}, {"bob": {...}}].
  for (const auto& owner : owners) {
    nlohmann::json rights = nlohmann::json::object();
    rights["all"] = owner.all;
    // Both objects are set before the loops so that an owner without such rights still shows
    // "read" and "write" as {}. Otherwise the keys would be missing, because the loops add them
    // only for existing entries.
    rights["read"] = nlohmann::json::object();
    rights["write"] = nlohmann::json::object();
    for (const auto& [store, names] : owner.read) rights["read"][store] = names;
    for (const auto& [store, names] : owner.write) rights["write"][store] = names;
    nlohmann::json entry = nlohmann::json::object();
    entry[owner.username] = std::move(rights);
    payload.push_back(std::move(entry));
  }
  co_return protocol::ServerResponse<nlohmann::json>::success(payload);
}

}  // namespace kestrova::raw_operations::cred_ops
