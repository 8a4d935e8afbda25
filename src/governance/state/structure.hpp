// The live governance state (policy document, audit log, health flag), the decision procedure that says
// whether a caller may exercise a capability on a store or keyspace, and the small in-memory changes the
// rest of the system makes to the state. One process-wide instance, `GOVERNANCE()`, is installed once at
// start-up behind an asynchronous read/write lock: readers (decisions, views) hold the read lock while they
// look; every change holds the write lock from its in-memory change until both files are saved. Lock order:
// the credentials lock may be held while the governance lock is taken, never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "kestrova_external_utils/functions/io_error.hpp"
#include "kestrova_external_utils/governance/structure.hpp"
#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "src/governance/persist/structure.hpp"

namespace kestrova::governance::state {

// The outcome of a decision; `source` names the step that decided.
struct PolicyDecision {
  bool allowed = false;
  std::string reason;
  std::string source;
  std::optional<std::string> policy_id;  // the deciding rule's id, when a rule decided
  PolicyConstraints constraints;
  bool operator==(const PolicyDecision&) const = default;

  static PolicyDecision allow(std::string reason, std::string source);
  static PolicyDecision deny(std::string reason, std::string source);
  // Carries a copy of the rule's id and constraints.
  static PolicyDecision from_rule(bool allowed, std::string reason, std::string source, const PolicyRule& rule);
};

// Compact JSON, keys in declared order, "policy_id" null when none, empty constraint lists left out.
json::Status write_json(std::string& out, const PolicyDecision& decision);

struct GovernanceState {
  GovernanceDocument document;
  GovernanceAuditDocument audit;
  bool healthy = true;  // false: every caller but the superowner is refused

  // The principal registered under `username` and not retired, or null.
  const PrincipalRecord* active_principal(std::string_view username) const;

  // Whether the caller may exercise `capability` on the store (and keyspace). Pure: never fails, never
  // waits, changes nothing. Callers hold at least the read lock.
  PolicyDecision decide(std::string_view username, bool is_superowner, Capability capability, std::string_view store,
                        std::optional<std::string_view> keyspace, std::optional<KeyspaceType> keyspace_type,
                        std::optional<std::string_view> model) const;

  // The id of the user name's active principal, registering a fresh principal (new id, replacing a
  // retired record of the same name) when there is none.
  std::string ensure_principal(std::string_view username);

  // Appends one event stamped with a new "event" id and the current Unix second.
  void append_event(std::string_view actor, std::string_view action, std::optional<std::string> subject,
                    std::optional<Capability> capability, std::optional<PolicyScope> scope,
                    std::string_view outcome, std::string_view reason);

  // Withdraws (revoked true) or restores a right that ownership of the keyspace gives the principal.
  // None when no ownership record applies; otherwise whether the record's revocation list changed.
  std::optional<bool> set_creator_revoked(std::string_view principal_id, std::string_view store,
                                          std::string_view keyspace, Capability capability, bool revoked);
  // None when no ownership record applies; otherwise whether the right is withdrawn.
  std::optional<bool> creator_revocation_status(std::string_view principal_id, std::string_view store,
                                                std::string_view keyspace, Capability capability) const;

  // Writes the policy document and then, only when that succeeded, the audit log, each crash-safe, on
  // the blocking pool of the runtime the caller runs on. Changes nothing in memory and logs nothing.
  // Callers hold the write lock across the call so that saves never overlap.
  asio::awaitable<functions::IoResult<void>> persist(const persist::GovernanceFiles& files) const;
};

// The process-wide governance: the state behind its lock and the files it is saved to.
struct SharedGovernance {
  SharedGovernance(persist::GovernanceFiles files, GovernanceState state)
      : files(std::move(files)), state(std::move(state)) {}

  const persist::GovernanceFiles files;
  runtime::AsyncRwLocked<GovernanceState> state;
};
using GovernanceHandle = std::shared_ptr<SharedGovernance>;

// The installed governance, or null before start-up installs it. Callable from any thread.
GovernanceHandle GOVERNANCE();
// Installs `handle` unless one is installed already (then the new one is discarded and false returned).
bool install_governance(GovernanceHandle handle);

}  // namespace kestrova::governance::state
