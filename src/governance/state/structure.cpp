/*
 * Decides whether an account may use a capability, makes the in-memory changes to principals,
 * creator revocations and audit events, and holds the process-wide handle. A decision turns the
 * user name into a principal id and then tries denials, keyspace ownership and grants in that
 * order; the first step that settles the matter returns. Rules and ownership records refer to
 * principals by id, so the name lookup has to come first. The state methods take no lock
 * themselves and rely on the caller's, while the installed handle has its own mutex.
 */
#include "src/governance/state/structure.hpp"

#include <algorithm>
#include <mutex>

#include "kestrova_external_utils/json/writer.hpp"
#include "src/governance/persist/functions.hpp"
#include "src/governance/state/functions.hpp"

namespace kestrova::governance::state {

namespace {

bool contains(const std::vector<Capability>& list, Capability capability) {
  return std::find(list.begin(), list.end(), capability) != list.end();
}

// Conditions a to d: the rule names the principal, the capability and the store, and either covers the
// whole store or names the requested keyspace.
bool rule_applies(const PolicyRule& rule, std::string_view principal_id, Capability capability,
                  std::string_view store, std::optional<std::string_view> keyspace) {
  if (rule.principal_id != principal_id || rule.capability != capability || rule.scope.store != store) return false;
  // A store-wide rule also covers requests that name a keyspace, but a rule for one keyspace does
  // not match a request without one.
  return !rule.scope.keyspace || (keyspace && *rule.scope.keyspace == *keyspace);
}

// The capabilities that owning a keyspace of this type can give.
bool ownership_gives(const KeyspaceGovernance& record, Capability capability) {
  switch (capability) {
    case Capability::RemoveKeyspace:
    case Capability::ManageSemantic:
    case Capability::ManageSchema:
      return true;
    case Capability::ManageSnapshots:
      // Owners of keyspaces of other types need an explicit grant for snapshots.
      return record.keyspace_type == KeyspaceType::Inmemory;
    default:
      return false;
  }
}

// Finds the first record where the principal owns the keyspace and ownership can give the
// capability. Being a template, it returns a mutable pointer for set_creator_revoked and a const
// one for creator_revocation_status. The pointer refers into the vector, so it must not be kept
// across a change to that vector.
template <typename Resources>
auto* applicable_record(Resources& resources, std::string_view principal_id, std::string_view store,
                        std::string_view keyspace, Capability capability) {
  for (auto& record : resources) {
    if (record.owner_principal_id == principal_id && record.store == store && record.keyspace == keyspace &&
        ownership_gives(record, capability)) {
      return &record;
    }
  }
  // With an auto* return type both returns must have the same type, so the null is cast to the
  // element pointer, const or not.
  return static_cast<decltype(&*resources.begin())>(nullptr);
}

std::mutex g_install_mutex;
GovernanceHandle g_governance;  // guarded by g_install_mutex

}  // namespace

PolicyDecision PolicyDecision::allow(std::string reason, std::string source) {
  return PolicyDecision{true, std::move(reason), std::move(source), std::nullopt, {}};
}

PolicyDecision PolicyDecision::deny(std::string reason, std::string source) {
  return PolicyDecision{false, std::move(reason), std::move(source), std::nullopt, {}};
}

PolicyDecision PolicyDecision::from_rule(bool allowed, std::string reason, std::string source,
                                         const PolicyRule& rule) {
  return PolicyDecision{allowed, std::move(reason), std::move(source), rule.id, rule.constraints};
}

json::Status write_json(std::string& out, const PolicyDecision& decision) {
  out.append("{\"allowed\":");
  json::write_bool(out, decision.allowed);
  out.append(",\"reason\":");
  json::write_string(out, decision.reason);
  out.append(",\"source\":");
  json::write_string(out, decision.source);
  out.append(",\"policy_id\":");
  if (decision.policy_id) {
    json::write_string(out, *decision.policy_id);
  } else {
    json::write_null(out);
  }
  out.append(",\"constraints\":");
  (void)governance::write_json(out, decision.constraints);
  out.push_back('}');
  return {};
}

const PrincipalRecord* GovernanceState::active_principal(std::string_view username) const {
  const auto found = document.principals.find(username);
  if (found == document.principals.end() || found->second.retired) return nullptr;
  return &found->second;
}

PolicyDecision GovernanceState::decide(std::string_view username, bool is_superowner, Capability capability,
                                       std::string_view store, std::optional<std::string_view> keyspace,
                                       std::optional<KeyspaceType> keyspace_type,
                                       std::optional<std::string_view> model) const {
  // Stands before the health check, so an unhealthy state does not lock out the superowner.
  if (is_superowner) return PolicyDecision::allow("superowner authority", "superowner");
  if (!healthy) {
    return PolicyDecision::deny("delegated governance is unavailable because policy state is unhealthy",
                                "fail-closed");
  }
  const PrincipalRecord* principal = active_principal(username);
  if (principal == nullptr) return PolicyDecision::deny("owner is not registered in governance", "default-deny");
  const std::string_view principal_id = principal->id;

  // A denial applies whatever keyspace type or model the request names.
  for (const auto& denial : document.denials) {
    // Checked before ownership and grants, so a denial beats both: a store-wide denial of
    // ManageSchema also stops the owner of a keyspace in that store.
    if (rule_applies(denial, principal_id, capability, store, keyspace)) {
      return PolicyDecision::from_rule(false, "explicit superowner denial", "explicit-denial", denial);
    }
  }

  if (keyspace) {
    const auto owned = std::find_if(document.resources.begin(), document.resources.end(), [&](const auto& record) {
      return record.store == store && record.keyspace == *keyspace && record.owner_principal_id == principal_id;
    });
    if (owned != document.resources.end()) {
      // A revoked right ends the decision here, so a grant of the same capability further down is
      // not consulted.
      if (contains(owned->creator_revocations, capability)) {
        return PolicyDecision::deny("automatic keyspace creator authority was revoked", "creator-revocation");
      }
      // Ownership gives this right only for models listed in the principal's store-wide
      // ProvisionKeyspace grants, which are gathered from all such grants. With grants listing m1
      // and m2, a request for m2 passes and one for m3 is refused. Without any listed model, every
      // request that names a model is refused.
      if (capability == Capability::ManageSemantic) {
        PolicyDecision decision = PolicyDecision::allow("automatic keyspace creator authority", "ownership");
        auto& models = decision.constraints.semantic_models;
        for (const auto& grant : document.grants) {
          if (grant.principal_id == principal_id && grant.capability == Capability::ProvisionKeyspace &&
              grant.scope.store == store && !grant.scope.keyspace) {
            models.insert(models.end(), grant.constraints.semantic_models.begin(),
                          grant.constraints.semantic_models.end());
          }
        }
        if (model && std::find(models.begin(), models.end(), *model) == models.end()) {
          return PolicyDecision::deny("semantic model is not allowed by the provisioning policy",
                                      "ownership-constraint");
        }
        // When the request names no model, the answer is still yes, and the gathered list travels
        // in the constraints for the caller to see.
        return decision;
      }
      // A capability that ownership does not give falls through to the grants, for example
      // ManageSnapshots on a keyspace that is not Inmemory.
      if (ownership_gives(*owned, capability)) {
        return PolicyDecision::allow("automatic keyspace creator authority", "ownership");
      }
    }
  }

  for (const auto& grant : document.grants) {
    if (!rule_applies(grant, principal_id, capability, store, keyspace)) continue;
    const auto& types = grant.constraints.keyspace_types;
    // A type or model that the request names must be listed in the grant, so an empty list matches
    // none; one that the request leaves out is not checked. A mismatch skips only this grant, and
    // a later one may still allow the request.
    if (keyspace_type && std::find(types.begin(), types.end(), *keyspace_type) == types.end()) continue;
    const auto& models = grant.constraints.semantic_models;
    if (model && std::find(models.begin(), models.end(), *model) == models.end()) continue;
    return PolicyDecision::from_rule(true, "explicit superowner grant", "explicit-grant", grant);
  }
  return PolicyDecision::deny("no applicable governance grant", "default-deny");
}

std::string GovernanceState::ensure_principal(std::string_view username) {
  if (const PrincipalRecord* principal = active_principal(username)) return principal->id;
  // The fresh id matters when a retired name returns: rules and ownership records that still carry
  // the old id do not apply to the new principal.
  PrincipalRecord record{new_id("principal"), std::string(username), false};
  // Copied before the record is moved into the map, which would leave its id unspecified.
  std::string id = record.id;
  document.principals.insert_or_assign(std::string(username), std::move(record));
  return id;
}

void GovernanceState::append_event(std::string_view actor, std::string_view action,
                                   std::optional<std::string> subject, std::optional<Capability> capability,
                                   std::optional<PolicyScope> scope, std::string_view outcome,
                                   std::string_view reason) {
  audit.events.push_back(GovernanceAuditEvent{new_id("event"), now(), std::string(actor), std::string(action),
                                              std::move(subject), capability, std::move(scope),
                                              std::string(outcome), std::string(reason)});
}

std::optional<bool> GovernanceState::set_creator_revoked(std::string_view principal_id, std::string_view store,
                                                         std::string_view keyspace, Capability capability,
                                                         bool revoked) {
  // The lookup also tests that ownership gives the capability, so None can mean either that the
  // principal does not own the keyspace or that the right does not come with owning it.
  KeyspaceGovernance* record = applicable_record(document.resources, principal_id, store, keyspace, capability);
  if (record == nullptr) return std::nullopt;
  auto& list = record->creator_revocations;
  if (revoked) {
    // Keeps each capability in the list at most once; revoking it again reports false, so a caller
    // can tell that nothing changed.
    if (contains(list, capability)) return false;
    list.push_back(capability);
    return true;
  }
  return std::erase(list, capability) != 0;
}

std::optional<bool> GovernanceState::creator_revocation_status(std::string_view principal_id,
                                                               std::string_view store, std::string_view keyspace,
                                                               Capability capability) const {
  const KeyspaceGovernance* record =
      applicable_record(document.resources, principal_id, store, keyspace, capability);
  if (record == nullptr) return std::nullopt;
  return contains(record->creator_revocations, capability);
}

asio::awaitable<functions::IoResult<void>> GovernanceState::persist(const persist::GovernanceFiles& files) const {
  co_return co_await persist::persist_documents(files, document, audit);
}

GovernanceHandle GOVERNANCE() {
  // The mutex covers only the copying of the shared pointer. The copy keeps the governance alive
  // for the caller, and access to the state inside goes through its own read/write lock.
  std::lock_guard lock(g_install_mutex);
  return g_governance;
}

bool install_governance(GovernanceHandle handle) {
  std::lock_guard lock(g_install_mutex);
  // Test and assignment happen under one lock, so of two racing installs exactly one returns true.
  if (g_governance) return false;
  g_governance = std::move(handle);
  return true;
}

}  // namespace kestrova::governance::state
