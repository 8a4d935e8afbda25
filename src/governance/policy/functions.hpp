// The policy layer over the stored grants and denials: manifest rules made into stored rules and back,
// the plan of a manifest against the stored rules, the replacement of every rule by a manifest, and the
// change and preview of one rule. The pure functions work on a document or state that the caller holds
// under the governance lock. The asynchronous ones take the lock of the governance they are given: plan,
// export and preview the read lock; apply and mutate the write lock, held from their change until both
// files are saved, and a change whose save fails is undone (in memory and on disk).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/governance/manifest.hpp"
#include "src/governance/state/structure.hpp"

namespace kestrova::governance::policy {

using state::GovernanceHandle;
using state::GovernanceState;

// A result, or the text the calling command answers with.
template <typename T>
using Outcome = std::expected<T, std::string>;

// ---- Rules between their two forms ----

// A new stored rule ("policy" id, the current second, `actor` as its maker) for the active principal of
// the rule's subject; "owner {subject} is not registered" when there is none. Nothing else is checked.
Outcome<PolicyRule> materialize_rule(const GovernanceDocument& document, const PolicyManifestRule& rule,
                                     std::string_view actor);
// Every rule in order, or the message of the first that fails (nothing of the others is kept).
Outcome<std::vector<PolicyRule>> materialize_rules(const GovernanceDocument& document,
                                                   const std::vector<PolicyManifestRule>& rules, std::string_view actor);
// The stored rules as manifest rules, with the subject each rule stored.
std::vector<PolicyManifestRule> to_manifest_rules(const std::vector<PolicyRule>& rules);
// The rules of `from` that `other` holds no equal of, in the order of `from`, repeats kept.
std::vector<PolicyManifestRule> rules_not_in(const std::vector<PolicyManifestRule>& from,
                                             const std::vector<PolicyManifestRule>& other);

// Keyspace-type words of a command ("in-memory" also names inmemory); the first word that is none fails
// with "unknown keyspace type: {word}".
Outcome<std::vector<KeyspaceType>> parse_keyspace_types(std::span<const std::string> words);

// The same rule: the principal, the capability, the store and the keyspace (both absent or equal).
bool same_rule(const PolicyRule& rule, std::string_view principal_id, Capability capability,
               const PolicyScope& scope);
// Removes every same rule; the others keep their order.
void remove_matching_rules(std::vector<PolicyRule>& rules, std::string_view principal_id, Capability capability,
                           const PolicyScope& scope);

// ---- Manifests ----

// What a manifest must be whatever the state: version 1, provision-keyspace rules scoped to a whole store.
std::optional<std::string> check_manifest(const PolicyManifest& manifest);
// The plan object of a checked manifest against the state: "grants_to_add", "grants_to_remove",
// "denials_to_add", "denials_to_remove" (manifest rules) and "valid" true. Every subject must have an
// active principal ("owner {} is not registered").
Outcome<nlohmann::json> plan(const GovernanceState& state, const PolicyManifest& manifest);

// check_manifest, then plan under the read lock ("governance not initialized" without a governance).
asio::awaitable<Outcome<nlohmann::json>> plan_manifest(GovernanceHandle governance, PolicyManifest manifest);

struct AppliedManifest {
  std::size_t grants = 0;
  std::size_t denials = 0;
};
// check_manifest; then, under the write lock, replaces the grants and the denials with the manifest's
// rules (every rule made anew), marks the state healthy, records "manifest-apply" and saves. The one
// change an unhealthy state accepts. Gives the numbers of rules now stored.
asio::awaitable<Outcome<AppliedManifest>> apply_manifest(GovernanceHandle governance, std::string actor,
                                                         PolicyManifest manifest);

// The stored rules as a version 1 manifest; an empty one without a governance.
asio::awaitable<PolicyManifest> export_manifest(GovernanceHandle governance);

// ---- Single rules ----

// One rule as a command names it. A provision-keyspace target never carries a keyspace.
struct RuleTarget {
  std::string owner;
  Capability capability = Capability::ProvisionKeyspace;
  PolicyScope scope;
  PolicyConstraints constraints;
};

struct Mutation {
  bool changed = false;
  bool creator_authority = false;  // the owner's own authority over its keyspace was what the change touched
};

// The change of one rule in the grants or (`denials`) the denials of a state, for the active principal
// `principal_id` of the target's owner: `add` replaces every same rule by a new one, otherwise every same
// rule goes. A grant or revoke on a keyspace the owner owns restores or withdraws the owner's own
// authority instead of (grant) or beside (revoke) the rule change. Records the event `action`.
Mutation apply_mutation(GovernanceState& state, std::string_view principal_id, std::string_view actor,
                        std::string_view action, const RuleTarget& target, bool add, bool denials);

// apply_mutation under the write lock, saved. Refused without a governance, on an unhealthy state and for
// an owner without an active principal.
asio::awaitable<Outcome<Mutation>> mutate_rule(GovernanceHandle governance, std::string actor, std::string action,
                                               RuleTarget target, bool add, bool denials);

// What apply_mutation would do, as the preview object; "would_change" is the "changed" it would give.
Outcome<nlohmann::json> preview(const GovernanceState& state, const RuleTarget& target, bool add, bool denials);
// preview under the read lock; works on an unhealthy state too.
asio::awaitable<Outcome<nlohmann::json>> preview_rule(GovernanceHandle governance, RuleTarget target, bool add,
                                                      bool denials);

}  // namespace kestrova::governance::policy
