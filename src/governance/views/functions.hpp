// The read-only views of governance that the policy commands answer with: the effective view (the whole
// document for the superowner, else one principal's rules and owned keyspaces with what the decision
// procedure currently allows there) and the audit history concerning a principal, store or keyspace.
// Both are generic JSON values. The pure forms read a state the caller holds under the read lock; the
// asynchronous forms hold the read lock of the given governance while they build the whole value.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/governance/state/structure.hpp"

namespace kestrova::governance::views {

using state::GovernanceHandle;
using state::GovernanceState;

// Who asks: an account's user name and whether it is the superowner.
struct CallerIdentity {
  std::string username;
  bool is_superowner = false;
};

// The superowner without an owner filter sees "version", "healthy", "principals" and the "grants",
// "denials" and "resources" of the store filter (all without one). Everyone else sees the account of
// their own user name (the superowner: the owner filter's): "version", "healthy", "subject", its
// "grants" and "denials" and its "owned_keyspaces", each narrowed by the store filter.
nlohmann::json effective_view(const GovernanceState& state, const CallerIdentity& caller,
                              const std::optional<std::string>& owner, const std::optional<std::string>& store);
// Without a governance: {"healthy":false}.
asio::awaitable<nlohmann::json> effective_view(GovernanceHandle governance, CallerIdentity caller,
                                               std::optional<std::string> owner, std::optional<std::string> store);

// The audit events, oldest first, that name the account as actor or subject (every event for the
// superowner without an owner filter) and whose scope matches the store and keyspace filters.
nlohmann::json history(const GovernanceAuditDocument& audit, const CallerIdentity& caller,
                       const std::optional<std::string>& owner, const std::optional<std::string>& store,
                       const std::optional<std::string>& keyspace);
// Without a governance: [].
asio::awaitable<nlohmann::json> history(GovernanceHandle governance, CallerIdentity caller,
                                        std::optional<std::string> owner, std::optional<std::string> store,
                                        std::optional<std::string> keyspace);

}  // namespace kestrova::governance::views
