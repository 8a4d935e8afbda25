/*
 * Builds the JSON that shows an account its governance rights and its audit history, or shows the
 * superowner everything. Each view comes as a pair: a coroutine that takes the read lock and a
 * plain function that does the work on state it is given. The caller's identity picks the account
 * whose data is shown, and the optional filters then narrow the result. Nothing here changes the
 * state; effective rights come from the same decide procedure that judges requests.
 */
#include "src/governance/views/functions.hpp"

#include <array>

namespace kestrova::governance::views {

namespace {

// The rights that owning a keyspace can give, in the order the view lists them.
constexpr std::array<Capability, 4> kOwnershipCapabilities = {Capability::RemoveKeyspace, Capability::ManageSnapshots,
                                                              Capability::ManageSemantic, Capability::ManageSchema};

// An absent filter lets every store through.
bool store_passes(const std::optional<std::string>& filter, const std::string& store) {
  return !filter || *filter == store;
}

// Both filters are optional and combine; rules keep their document order. A rule limited to one
// keyspace passes on its store alone.
nlohmann::json rules_passing(const std::vector<PolicyRule>& rules, const std::optional<std::string>& principal_id,
                             const std::optional<std::string>& store) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& rule : rules) {
    if (principal_id && rule.principal_id != *principal_id) continue;
    if (store_passes(store, rule.scope.store)) array.push_back(to_value(rule));
  }
  return array;
}

nlohmann::json full_view(const GovernanceState& state, const std::optional<std::string>& store) {
  nlohmann::json resources = nlohmann::json::array();
  for (const auto& record : state.document.resources) {
    if (store_passes(store, record.store)) resources.push_back(to_value(record));
  }
  // The store filter narrows grants, denials and resources, but principals belong to no store and
  // are listed in full.
  return nlohmann::json::object({{"version", state.document.version},
                                 {"healthy", state.healthy},
                                 {"principals", to_value(state.document.principals)},
                                 {"grants", rules_passing(state.document.grants, std::nullopt, store)},
                                 {"denials", rules_passing(state.document.denials, std::nullopt, store)},
                                 {"resources", std::move(resources)}});
}

nlohmann::json owned_keyspace_row(const GovernanceState& state, const std::string& username,
                                  const KeyspaceGovernance& record) {
  nlohmann::json effective = nlohmann::json::array();
  // Asking decide, rather than subtracting the revocations, makes denials and the health flag
  // count as well. An owner with ManageSchema revoked sees it among the revoked rights and not
  // among the effective ones; in an unhealthy state the effective list is empty while the revoked
  // list still shows. An explicit grant can also put a right here that ownership does not give,
  // such as ManageSnapshots on another keyspace type.
  for (Capability capability : kOwnershipCapabilities) {
    // Decided as the viewed account would be, also when the superowner is looking.
    if (state.decide(username, false, capability, record.store, record.keyspace, std::nullopt, std::nullopt).allowed) {
      effective.push_back(to_value(capability));
    }
  }
  return nlohmann::json::object({{"store", record.store},
                                 {"keyspace", record.keyspace},
                                 {"keyspace_type", to_value(record.keyspace_type)},
                                 {"original_creator_principal_id", record.original_creator_principal_id},
                                 {"revoked_creator_capabilities", to_value(record.creator_revocations)},
                                 {"effective_creator_capabilities", std::move(effective)}});
}

nlohmann::json principal_view(const GovernanceState& state, const std::string& username,
                              const std::optional<std::string>& store) {
  nlohmann::json grants = nlohmann::json::array();
  nlohmann::json denials = nlohmann::json::array();
  nlohmann::json owned = nlohmann::json::array();
  // An unknown or retired name gives the same object with three empty lists, not an error.
  if (const PrincipalRecord* principal = state.active_principal(username)) {
    grants = rules_passing(state.document.grants, principal->id, store);
    denials = rules_passing(state.document.denials, principal->id, store);
    for (const auto& record : state.document.resources) {
      // Ownership is matched by principal id, so records left under an earlier id of the same user
      // name do not appear.
      if (record.owner_principal_id == principal->id && store_passes(store, record.store)) {
        owned.push_back(owned_keyspace_row(state, username, record));
      }
    }
  }
  return nlohmann::json::object({{"version", state.document.version},
                                 {"healthy", state.healthy},
                                 {"subject", username},
                                 {"grants", std::move(grants)},
                                 {"denials", std::move(denials)},
                                 {"owned_keyspaces", std::move(owned)}});
}

}  // namespace

nlohmann::json effective_view(const GovernanceState& state, const CallerIdentity& caller,
                              const std::optional<std::string>& owner, const std::optional<std::string>& store) {
  // After this return a superowner always has an owner set, which the dereference below relies on.
  if (caller.is_superowner && !owner) return full_view(state, store);
  // Only the superowner may look at another account.
  return principal_view(state, caller.is_superowner ? *owner : caller.username, store);
}

asio::awaitable<nlohmann::json> effective_view(GovernanceHandle governance, CallerIdentity caller,
                                               std::optional<std::string> owner, std::optional<std::string> store) {
  // Without an installed state the reply holds only "healthy": false, so readers must not expect
  // the other keys.
  if (!governance) co_return nlohmann::json::object({{"healthy", false}});
  // The guard lives until the coroutine ends, so the whole view is built from one consistent
  // state. The parameters are taken by value because the coroutine may be suspended here after its
  // caller's arguments are gone.
  auto guard = co_await governance->state.read();
  co_return effective_view(*guard, caller, owner, store);
}

nlohmann::json history(const GovernanceAuditDocument& audit, const CallerIdentity& caller,
                       const std::optional<std::string>& owner, const std::optional<std::string>& store,
                       const std::optional<std::string>& keyspace) {
  // The superowner without an owner filter sees every event; anyone else only their own.
  std::optional<std::string> account;
  // The owner filter is ignored for ordinary callers, who get their own events whatever name they
  // ask for.
  if (!caller.is_superowner) {
    account = caller.username;
  } else if (owner) {
    account = *owner;
  }
  nlohmann::json events = nlohmann::json::array();
  for (const auto& event : audit.events) {
    // Either role is enough: an event with the superowner as actor and "ana" as subject shows up
    // in ana's history. An event without a subject can match only by its actor.
    if (account && event.actor != *account && event.subject != *account) continue;
    if (store && (!event.scope || event.scope->store != *store)) continue;
    // An event scoped to a whole store names no keyspace, so a keyspace filter drops it, as it
    // drops events without a scope.
    if (keyspace && (!event.scope || event.scope->keyspace != *keyspace)) continue;
    events.push_back(to_value(event));
  }
  return events;
}

asio::awaitable<nlohmann::json> history(GovernanceHandle governance, CallerIdentity caller,
                                        std::optional<std::string> owner, std::optional<std::string> store,
                                        std::optional<std::string> keyspace) {
  // With nothing installed the reply is an empty array, the same shape as a history without
  // matching events.
  if (!governance) co_return nlohmann::json::array();
  auto guard = co_await governance->state.read();
  co_return history(guard->audit, caller, owner, store, keyspace);
}

}  // namespace kestrova::governance::views
