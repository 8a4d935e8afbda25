/*
 * Turns manifest rules, which name owners, into stored rules tied to principal ids, and edits the
 * stored grants and denials. Plain functions compare and edit a state the caller holds; the
 * coroutines around them take the lock, turn away bad input and hand the edit as a closure to
 * persist::commit_change. Refusals come before that hand-over, so a refused request changes
 * neither memory nor disk. A manifest replaces both lists whole, while a single-rule change works
 * on what same_rule matches and may also edit the owner's own rights over a keyspace. preview
 * repeats the single-rule logic without writing, so it and apply_mutation must change together.
 */
#include "src/governance/policy/functions.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "src/governance/persist/functions.hpp"
#include "src/governance/state/functions.hpp"

namespace kestrova::governance::policy {

namespace {

constexpr std::string_view kNotInitialized = "governance not initialized";

// A missing principal and a retired one give this same text, so the caller cannot tell them apart.
std::string not_registered(std::string_view owner) { return fmt::format("owner {} is not registered", owner); }

}  // namespace

Outcome<PolicyRule> materialize_rule(const GovernanceDocument& document, const PolicyManifestRule& rule,
                                     std::string_view actor) {
  // Principals are keyed by owner name, and a retired entry counts as absent. The stored rule
  // keeps both the principal id, by which same_rule matches it later, and the subject name, which
  // to_manifest_rules needs to turn it back into a manifest rule.
  const auto found = document.principals.find(rule.subject);
  if (found == document.principals.end() || found->second.retired) {
    return std::unexpected(not_registered(rule.subject));
  }
  return PolicyRule{state::new_id("policy"), found->second.id, rule.subject,  rule.capability,
                    rule.scope,              rule.constraints,  state::now(), std::string(actor)};
}

Outcome<std::vector<PolicyRule>> materialize_rules(const GovernanceDocument& document,
                                                   const std::vector<PolicyManifestRule>& rules,
                                                   std::string_view actor) {
  std::vector<PolicyRule> made;
  made.reserve(rules.size());
  for (const auto& rule : rules) {
    auto stored = materialize_rule(document, rule, actor);
    // Returning here drops the rules made so far, so the caller gets the full list or an error,
    // never a shortened list.
    if (!stored) return std::unexpected(std::move(stored.error()));
    made.push_back(std::move(*stored));
  }
  return made;
}

// The id, principal id, time and maker of a stored rule have no place in a manifest rule and are
// dropped. That lets plan compare stored rules with those of a manifest by ==.
std::vector<PolicyManifestRule> to_manifest_rules(const std::vector<PolicyRule>& rules) {
  std::vector<PolicyManifestRule> manifest_rules;
  manifest_rules.reserve(rules.size());
  for (const auto& rule : rules) {
    manifest_rules.push_back(PolicyManifestRule{rule.subject, rule.capability, rule.scope, rule.constraints});
  }
  return manifest_rules;
}

// Searches the whole second list for each rule of the first, so the cost grows with the product of
// the two sizes. Presence counts, not how often: [A, A, B] against [B] gives [A, A], while [A, A]
// against [A] gives nothing.
std::vector<PolicyManifestRule> rules_not_in(const std::vector<PolicyManifestRule>& from,
                                             const std::vector<PolicyManifestRule>& other) {
  std::vector<PolicyManifestRule> missing;
  for (const auto& rule : from) {
    if (std::find(other.begin(), other.end(), rule) == other.end()) missing.push_back(rule);
  }
  return missing;
}

// Order and repeats of the words are kept, and no words at all give an empty list rather than an
// error.
Outcome<std::vector<KeyspaceType>> parse_keyspace_types(std::span<const std::string> words) {
  std::vector<KeyspaceType> types;
  types.reserve(words.size());
  for (const auto& word : words) {
    auto type = keyspace_type_from_str(word);
    if (!type) return std::unexpected(std::move(type.error()));
    types.push_back(*type);
  }
  return types;
}

// Constraints are not compared, so granting the same capability on the same scope with other
// constraints replaces the stored rule instead of adding a second one. The principal is matched by
// id, not by the subject name stored beside it.
bool same_rule(const PolicyRule& rule, std::string_view principal_id, Capability capability,
               const PolicyScope& scope) {
  return rule.principal_id == principal_id && rule.capability == capability && rule.scope == scope;
}

void remove_matching_rules(std::vector<PolicyRule>& rules, std::string_view principal_id, Capability capability,
                           const PolicyScope& scope) {
  std::erase_if(rules, [&](const PolicyRule& rule) { return same_rule(rule, principal_id, capability, scope); });
}

// Gives the refusal text, or nothing when the manifest passes. The version is tested first:
// version 2 is answered with "unsupported manifest version 2" whatever the rules hold. After that
// the first offending rule is reported, grants before denials.
std::optional<std::string> check_manifest(const PolicyManifest& manifest) {
  if (manifest.version != 1) return fmt::format("unsupported manifest version {}", manifest.version);
  for (const auto* rules : {&manifest.grants, &manifest.denials}) {
    for (const auto& rule : *rules) {
      if (rule.capability == Capability::ProvisionKeyspace && rule.scope.keyspace) {
        return fmt::format("provision-keyspace must use store scope (owner {}, store {})", rule.subject,
                           rule.scope.store);
      }
    }
  }
  return std::nullopt;
}

Outcome<nlohmann::json> plan(const GovernanceState& state, const PolicyManifest& manifest) {
  // All subjects of the manifest are checked before anything is compared, so one unregistered
  // owner, even in the last denial, gives an error and no partial plan. Subjects of the stored
  // rules are not checked.
  for (const auto* rules : {&manifest.grants, &manifest.denials}) {
    for (const auto& rule : *rules) {
      if (state.active_principal(rule.subject) == nullptr) return std::unexpected(not_registered(rule.subject));
    }
  }
  const auto grants = to_manifest_rules(state.document.grants);
  const auto denials = to_manifest_rules(state.document.denials);
  // Each difference is taken both ways: with stored grants [A, B] and manifest grants [B, C], C is
  // to be added and A removed. A rule changed in a way that == notices shows up on both sides.
  // "valid" is a constant because a refused manifest has already left through the error.
  return nlohmann::json::object({{"grants_to_add", to_value(rules_not_in(manifest.grants, grants))},
                                 {"grants_to_remove", to_value(rules_not_in(grants, manifest.grants))},
                                 {"denials_to_add", to_value(rules_not_in(manifest.denials, denials))},
                                 {"denials_to_remove", to_value(rules_not_in(denials, manifest.denials))},
                                 {"valid", true}});
}

asio::awaitable<Outcome<nlohmann::json>> plan_manifest(GovernanceHandle governance, PolicyManifest manifest) {
  if (auto refused = check_manifest(manifest)) co_return std::unexpected(std::move(*refused));
  if (!governance) co_return std::unexpected(std::string(kNotInitialized));
  // The guard lives until plan has built its result, so all four lists describe the same moment of
  // the state.
  auto guard = co_await governance->state.read();
  co_return plan(*guard, manifest);
}

asio::awaitable<Outcome<AppliedManifest>> apply_manifest(GovernanceHandle governance, std::string actor,
                                                         PolicyManifest manifest) {
  // The checks that need no state come before the wait for the lock, so a malformed manifest is
  // refused with its own message even where there is no governance.
  if (auto refused = check_manifest(manifest)) co_return std::unexpected(std::move(*refused));
  if (!governance) co_return std::unexpected(std::string(kNotInitialized));
  auto guard = co_await governance->state.write();
  // Both lists are made before either replaces the stored one: one unregistered owner anywhere in the
  // manifest leaves every stored rule as it was.
  auto grants = materialize_rules(guard->document, manifest.grants, actor);
  if (!grants) co_return std::unexpected(std::move(grants.error()));
  auto denials = materialize_rules(guard->document, manifest.denials, actor);
  if (!denials) co_return std::unexpected(std::move(denials.error()));

  // The closure moves both lists out of this coroutine, so it is good for one run only.
  const std::function<void(GovernanceState&)> change = [&](GovernanceState& state) {
    state.document.grants = std::move(*grants);
    state.document.denials = std::move(*denials);
    // Set inside the change, so that a failed save takes the flag back together with the rules.
    state.healthy = true;
    state.append_event(actor, "manifest-apply", std::nullopt, std::nullopt, std::nullopt, "success",
                       "governance manifest replaced grants and denials");
  };
  auto committed = co_await persist::commit_change(governance->files, *guard, change);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  // The counts are read from the state because the local lists have been moved from. The write
  // lock is still held, so they are the numbers this manifest stored.
  co_return AppliedManifest{guard->document.grants.size(), guard->document.denials.size()};
}

asio::awaitable<PolicyManifest> export_manifest(GovernanceHandle governance) {
  PolicyManifest manifest;
  if (!governance) co_return manifest;
  auto guard = co_await governance->state.read();
  manifest.grants = to_manifest_rules(guard->document.grants);
  manifest.denials = to_manifest_rules(guard->document.denials);
  co_return manifest;
}

Mutation apply_mutation(GovernanceState& state, std::string_view principal_id, std::string_view actor,
                        std::string_view action, const RuleTarget& target, bool add, bool denials) {
  Mutation outcome;
  // Owning a keyspace gives the owner rights that no grant holds; granting or revoking them edits the
  // ownership record's withdrawn rights.
  if (!denials && target.scope.keyspace) {
    // The last argument is the wanted withdrawn state, hence the negation: a grant passes false, a
    // revoke true. An empty answer leaves creator_authority false, and the rule list alone is
    // edited.
    if (auto changed = state.set_creator_revoked(principal_id, target.scope.store, *target.scope.keyspace,
                                                 target.capability, !add)) {
      outcome.creator_authority = true;
      outcome.changed = *changed;
    }
  }
  auto& rules = denials ? state.document.denials : state.document.grants;
  if (add) {
    // A grant answered by the owner's own authority adds no rule. Otherwise the old rule goes
    // first, so the scope ends with one matching rule; the new one has a new id and time, and
    // counts as a change even when its constraints are the same.
    if (!outcome.creator_authority) {
      remove_matching_rules(rules, principal_id, target.capability, target.scope);
      rules.push_back(PolicyRule{state::new_id("policy"), std::string(principal_id), target.owner, target.capability,
                                 target.scope, target.constraints, state::now(), std::string(actor)});
      outcome.changed = true;
    }
  } else {
    // The removal reports nothing itself, so the sizes tell whether a rule went. The flag is only
    // ever raised here: a revoke that withdrew the owner's right but found no stored rule stays
    // marked as changed.
    const std::size_t before = rules.size();
    remove_matching_rules(rules, principal_id, target.capability, target.scope);
    if (rules.size() != before) outcome.changed = true;
  }
  // An event is recorded even when nothing changed; only its closing text tells the two cases
  // apart.
  state.append_event(actor, action, target.owner, target.capability, target.scope, "success",
                     outcome.changed ? "policy changed" : "no matching policy or creator authority");
  return outcome;
}

asio::awaitable<Outcome<Mutation>> mutate_rule(GovernanceHandle governance, std::string actor, std::string action,
                                               RuleTarget target, bool add, bool denials) {
  if (!governance) co_return std::unexpected(std::string(kNotInitialized));
  auto guard = co_await governance->state.write();
  if (!guard->healthy) {
    co_return std::unexpected(std::string("governance state is unhealthy; recover it with policy-apply"));
  }
  const PrincipalRecord* principal = guard->active_principal(target.owner);
  if (principal == nullptr) co_return std::unexpected(not_registered(target.owner));
  // Copied because the pointer leads into the state that the change edits and a failed save
  // restores.
  const std::string principal_id = principal->id;

  Mutation outcome;
  // The outcome is filled while commit_change runs the closure, and is returned only once the save
  // has succeeded.
  const std::function<void(GovernanceState&)> change = [&](GovernanceState& state) {
    outcome = apply_mutation(state, principal_id, actor, action, target, add, denials);
  };
  auto committed = co_await persist::commit_change(governance->files, *guard, change);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return outcome;
}

Outcome<nlohmann::json> preview(const GovernanceState& state, const RuleTarget& target, bool add, bool denials) {
  const PrincipalRecord* principal = state.active_principal(target.owner);
  if (principal == nullptr) return std::unexpected(not_registered(target.owner));
  const auto& rules = denials ? state.document.denials : state.document.grants;
  // Finds the first match only, for its id; apply_mutation would remove every match.
  const auto existing = std::find_if(rules.begin(), rules.end(), [&](const PolicyRule& rule) {
    return same_rule(rule, principal->id, target.capability, target.scope);
  });
  // Has three meanings: empty when the owner's own authority plays no part, false when the right
  // is in force, true when it is withdrawn. With false, a grant changes nothing and a revoke does,
  // even without a stored rule. With true, a grant changes something, and a revoke does so only if
  // a stored rule exists.
  std::optional<bool> revoked;
  if (!denials && target.scope.keyspace) {
    revoked = state.creator_revocation_status(principal->id, target.scope.store, *target.scope.keyspace,
                                              target.capability);
  }
  // As apply_mutation: adding changes the rules unless the owner's own authority answers the grant, and
  // then only a withdrawn right changes; removing changes a stored rule or a right not yet withdrawn.
  const bool would_change = add ? (!revoked || *revoked) : (existing != rules.end() || (revoked && !*revoked));
  return nlohmann::json::object({
      {"capability", to_value(target.capability)},
      {"constraints", to_value(target.constraints)},
      {"creator_authority", revoked.has_value()},
      {"creator_authority_revoked", revoked ? nlohmann::json(*revoked) : nlohmann::json(nullptr)},
      {"existing_policy_id", existing != rules.end() ? nlohmann::json(existing->id) : nlohmann::json(nullptr)},
      {"operation", add ? "add-or-replace" : "remove"},
      {"preview", true},
      {"rule_kind", denials ? "denial" : "grant"},
      {"scope", to_value(target.scope)},
      {"subject", target.owner},
      {"would_change", would_change},
  });
}

asio::awaitable<Outcome<nlohmann::json>> preview_rule(GovernanceHandle governance, RuleTarget target, bool add,
                                                      bool denials) {
  if (!governance) co_return std::unexpected(std::string(kNotInitialized));
  auto guard = co_await governance->state.read();
  co_return preview(*guard, target, add, denials);
}

}  // namespace kestrova::governance::policy
