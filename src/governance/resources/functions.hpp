// The governance entries that request handling and the account and keyspace commands call: the creator
// data check, the capability decision, owner registration and retirement, and the ownership records of
// created and removed keyspaces. Each takes the governance handle explicitly (tests pass their own); the
// overloads without one use the installed GOVERNANCE(). Readers hold the read lock only for their lookup;
// every change holds the write lock from its in-memory change until both files are saved, and a change
// whose save fails is undone in memory, so decisions never rely on a change that is not on disk.
// Lock order: callers may hold the credentials lock when they call these, never take it from inside.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "kestrova_external_utils/governance/structure.hpp"
#include "src/governance/persist/functions.hpp"
#include "src/governance/state/structure.hpp"

namespace kestrova::governance::resources {

using state::GovernanceHandle;
using state::PolicyDecision;

using persist::ChangeResult;

// The 22 data command words for which owning a keyspace gives access to its data.
bool is_creator_data_command(std::string_view command);

// True when the command is a creator data command and the keyspace's ownership record names the active
// principal of `username` as owner. Knows nothing of passwords: callers first check that the user name and
// password belong to an account. Works whether or not the state is healthy; false when none is installed.
asio::awaitable<bool> creator_data_allowed(GovernanceHandle governance, std::string username, std::string store,
                                           std::string keyspace, std::string command);
asio::awaitable<bool> creator_data_allowed(std::string username, std::string store, std::string keyspace,
                                           std::string command);

// GovernanceState::decide under the read lock; provision-keyspace is judged for the store alone. Without an
// installed state: denied, "governance not initialized", "fail-closed" (also for the superowner).
asio::awaitable<PolicyDecision> decide(GovernanceHandle governance, std::string username, bool is_superowner,
                                       Capability capability, std::string store, std::optional<std::string> keyspace,
                                       std::optional<KeyspaceType> keyspace_type, std::optional<std::string> model);

// Gives the new owner account a principal (keeping an active one), records "principal-register", saves.
asio::awaitable<ChangeResult> register_owner(GovernanceHandle governance, std::string username);

// Hands the owner's keyspaces to "superowner" (creator revocations cleared), drops its grants and denials,
// retires its principal, records "principal-retire", saves. A name without an active principal succeeds
// without any change.
asio::awaitable<ChangeResult> retire_owner(GovernanceHandle governance, std::string username);

// Makes the creator ("superowner" for the superowner, else its principal) the owner of the new keyspace,
// replacing earlier records of the same store and keyspace; records "keyspace-create" and saves.
asio::awaitable<ChangeResult> record_keyspace_created(GovernanceHandle governance, std::string username,
                                                      bool is_superowner, std::string store, std::string keyspace,
                                                      KeyspaceType keyspace_type);

// Removes the keyspace's ownership records, records "keyspace-remove" and saves.
asio::awaitable<ChangeResult> record_keyspace_removed(GovernanceHandle governance, std::string store,
                                                      std::string keyspace, std::string username);

// Removes the ownership records of every keyspace of the store, recording one "keyspace-remove" for each,
// and saves. A store without records, or a state that is missing or unhealthy and so cannot change, is
// left as it is.
asio::awaitable<ChangeResult> record_store_removed(GovernanceHandle governance, std::string store,
                                                   std::string username);

// A keyspace as a structure registry lists it, for the registration of keyspaces made before governance.
struct ListedKeyspace {
  std::string store;
  std::string keyspace;
  KeyspaceType keyspace_type = KeyspaceType::Inmemory;
};

// Start-up: every listed keyspace without an ownership record gets one owned by "superowner", created now,
// and the documents are saved when that added any. A name listed in one store under two kinds is logged
// at ERROR (both kinds share its ownership record, which the first listing decides). Fails with
// "governance not initialized", "governance state is unhealthy; legacy registration skipped", or the
// save's I/O error text (the records are then not added).
asio::awaitable<ChangeResult> register_legacy_resources(GovernanceHandle governance,
                                                        std::vector<ListedKeyspace> keyspaces);

// Whether a change can be recorded now: a state is installed and healthy.
asio::awaitable<bool> can_record(GovernanceHandle governance);

// Removes every rule of the principal; the others keep their order.
void remove_principal_rules(std::vector<PolicyRule>& rules, std::string_view principal_id);
// Removes every ownership record of the store and keyspace, whatever its type or owner.
void remove_keyspace_records(std::vector<KeyspaceGovernance>& resources, std::string_view store,
                             std::string_view keyspace);

}  // namespace kestrova::governance::resources
