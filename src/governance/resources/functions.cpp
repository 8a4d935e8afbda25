/*
 * Keeps the ownership records of keyspaces and the list of principals in step with owners,
 * keyspaces and stores as they come and go, and answers access questions from them. Questions take
 * the read lock and treat a missing governance as a refusal. Changes take the write lock, test the
 * health flag, and pass a closure to persist::commit_change, holding the lock until it returns.
 * Ownership is tied to a principal id rather than a user name, with the literal id "superowner"
 * standing for the superowner. A record is found by store and keyspace name; the keyspace kind is
 * not part of the key.
 */
#include "src/governance/resources/functions.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/governance/persist/functions.hpp"
#include "src/governance/state/functions.hpp"

namespace kestrova::governance::resources {

namespace {

using state::GovernanceState;

constexpr std::string_view kNotInitialized = "governance not initialized";

// Names are matched exactly, so the mix of underscores and hyphens matters. The array size must
// equal the number of entries: a larger one would compile and leave empty names at the end, which
// an empty command would then match.
constexpr std::array<std::string_view, 22> kCreatorDataCommands = {
    "get_len",         "get_value",          "get_keys",           "get_bulk",
    "lookup_keys",     "lookup_values",      "list_all_depending_keys", "list_all_schemas_in_keyspace",
    "insert_value",    "insert_custom_key",  "insert_custom_key_value", "insert_bulk",
    "update_value",    "update_bulk",        "delete_key",         "delete_bulk",
    "semantic_search", "keyword_search",     "hybrid_search",      "semantic_upsert_vectors",
    "subscribe",       "get-structure-available",
};

}  // namespace

bool is_creator_data_command(std::string_view command) {
  return std::find(kCreatorDataCommands.begin(), kCreatorDataCommands.end(), command) != kCreatorDataCommands.end();
}

asio::awaitable<bool> creator_data_allowed(GovernanceHandle governance, std::string username, std::string store,
                                           std::string keyspace, std::string command) {
  // Tested before the lock is awaited, so a command outside the list is answered at once and never
  // waits for a writer.
  if (!is_creator_data_command(command) || !governance) co_return false;
  auto guard = co_await governance->state.read();
  const PrincipalRecord* principal = guard->active_principal(username);
  if (principal == nullptr) co_return false;
  const auto& resources = guard->document.resources;
  // The record must carry the id of the user's active principal. A keyspace handed to "superowner"
  // by retire_owner therefore stops matching its former owner.
  co_return std::any_of(resources.begin(), resources.end(), [&](const KeyspaceGovernance& record) {
    return record.store == store && record.keyspace == keyspace && record.owner_principal_id == principal->id;
  });
}

// The same check against the installed governance; the arguments are moved on because the other
// overload keeps its own copies.
asio::awaitable<bool> creator_data_allowed(std::string username, std::string store, std::string keyspace,
                                           std::string command) {
  co_return co_await creator_data_allowed(state::GOVERNANCE(), std::move(username), std::move(store),
                                          std::move(keyspace), std::move(command));
}

asio::awaitable<PolicyDecision> decide(GovernanceHandle governance, std::string username, bool is_superowner,
                                       Capability capability, std::string store, std::optional<std::string> keyspace,
                                       std::optional<KeyspaceType> keyspace_type, std::optional<std::string> model) {
  // Without a governance nothing can be looked up, so the answer is a denial, for a superowner
  // too.
  if (!governance) co_return PolicyDecision::deny(std::string(kNotInitialized), "fail-closed");
  // Provision-keyspace rules are held at store scope, so a keyspace name given with the question
  // is dropped before the rules are consulted.
  if (capability == Capability::ProvisionKeyspace) keyspace.reset();
  auto guard = co_await governance->state.read();
  // The views point into this coroutine's own parameters, which outlive the call. An absent
  // keyspace or model is passed on as absent, not as an empty name.
  co_return guard->decide(username, is_superowner, capability, store,
                          keyspace ? std::optional<std::string_view>(*keyspace) : std::nullopt, keyspace_type,
                          model ? std::optional<std::string_view>(*model) : std::nullopt);
}

// Every successful call appends an event and saves, also for a name that was registered before.
asio::awaitable<ChangeResult> register_owner(GovernanceHandle governance, std::string username) {
  if (!governance) co_return std::unexpected(std::string(kNotInitialized));
  auto guard = co_await governance->state.write();
  if (!guard->healthy) co_return std::unexpected(std::string("governance state is unhealthy; recover it with policy-apply"));
  const std::function<void(GovernanceState&)> change = [&](GovernanceState& state) {
    state.ensure_principal(username);
    state.append_event("superowner", "principal-register", username, std::nullopt, std::nullopt, "success",
                       "owner registered");
  };
  co_return co_await persist::commit_change(governance->files, *guard, change);
}

asio::awaitable<ChangeResult> retire_owner(GovernanceHandle governance, std::string username) {
  if (!governance) co_return std::unexpected(std::string(kNotInitialized));
  auto guard = co_await governance->state.write();
  if (!guard->healthy) co_return std::unexpected(std::string("governance state is unhealthy; owner retirement denied"));
  const PrincipalRecord* principal = guard->active_principal(username);
  // An owner without an active principal is already in the wanted end state, so this is a success
  // with no event and no save. Retiring the same owner twice is therefore harmless. The health
  // test comes first, so an unhealthy state gives an error even for an unknown name.
  if (principal == nullptr) co_return ChangeResult{};
  // The id is copied because the pointer leads into the state that the change below edits.
  const std::string principal_id = principal->id;
  // An owner with two keyspaces and three grants ends with both keyspaces owned by "superowner",
  // no grants, and a principal entry that remains but is marked retired. All of it is one commit,
  // so a failed save leaves no half-retired owner.
  const std::function<void(GovernanceState&)> change = [&](GovernanceState& state) {
    for (auto& record : state.document.resources) {
      if (record.owner_principal_id != principal_id) continue;
      record.owner_principal_id = "superowner";
      // The withdrawn rights were those of the former owner and must not carry over to the new
      // one.
      record.creator_revocations.clear();
    }
    remove_principal_rules(state.document.grants, principal_id);
    remove_principal_rules(state.document.denials, principal_id);
    // The lookup needs no test for a missing entry: active_principal found this name above and the
    // write lock has been held since. The entry is marked rather than erased, and
    // policy::materialize_rule refuses new rules for a retired owner.
    state.document.principals.find(username)->second.retired = true;
    state.append_event("superowner", "principal-retire", username, std::nullopt, std::nullopt, "success",
                       "resources transferred to superowner");
  };
  co_return co_await persist::commit_change(governance->files, *guard, change);
}

asio::awaitable<ChangeResult> record_keyspace_created(GovernanceHandle governance, std::string username,
                                                      bool is_superowner, std::string store, std::string keyspace,
                                                      KeyspaceType keyspace_type) {
  if (!governance) co_return std::unexpected(std::string(kNotInitialized));
  auto guard = co_await governance->state.write();
  if (!guard->healthy) {
    co_return std::unexpected(std::string("governance state is unhealthy; keyspace ownership cannot be recorded"));
  }
  const std::function<void(GovernanceState&)> change = [&](GovernanceState& state) {
    // A superowner is recorded under the fixed id and gets no principal entry here. Any other
    // creator gets one if needed, inside the change, so a failed save undoes it along with the
    // record.
    const std::string principal = is_superowner ? std::string("superowner") : state.ensure_principal(username);
    // Older records of this store and name go first, whatever their kind, so that one record per
    // keyspace name remains and a former owner keeps no claim on a keyspace created anew.
    remove_keyspace_records(state.document.resources, store, keyspace);
    state.document.resources.push_back(
        KeyspaceGovernance{store, keyspace, keyspace_type, principal, principal, state::now(), {}});
    state.append_event(username, "keyspace-create", username, Capability::ProvisionKeyspace,
                       PolicyScope{store, keyspace}, "success", "keyspace governance recorded");
  };
  co_return co_await persist::commit_change(governance->files, *guard, change);
}

asio::awaitable<ChangeResult> record_keyspace_removed(GovernanceHandle governance, std::string store,
                                                      std::string keyspace, std::string username) {
  if (!governance) co_return std::unexpected(std::string(kNotInitialized));
  auto guard = co_await governance->state.write();
  if (!guard->healthy) {
    co_return std::unexpected(std::string("governance state is unhealthy; keyspace removal cannot be recorded"));
  }
  // Removing a keyspace that has no record still appends the event and saves.
  const std::function<void(GovernanceState&)> change = [&](GovernanceState& state) {
    remove_keyspace_records(state.document.resources, store, keyspace);
    state.append_event(username, "keyspace-remove", username, Capability::RemoveKeyspace,
                       PolicyScope{store, keyspace}, "success", "keyspace governance removed");
  };
  co_return co_await persist::commit_change(governance->files, *guard, change);
}

asio::awaitable<ChangeResult> record_store_removed(GovernanceHandle governance, std::string store,
                                                   std::string username) {
  // Unlike the changes to single keyspaces, this one reports success when there is no governance,
  // when the state is unhealthy or when the store has no records. In those cases nothing is
  // written.
  if (!governance) co_return ChangeResult{};
  auto guard = co_await governance->state.write();
  const auto& resources = guard->document.resources;
  const bool owned = std::any_of(resources.begin(), resources.end(),
                                 [&](const KeyspaceGovernance& record) { return record.store == store; });
  if (!guard->healthy || !owned) co_return ChangeResult{};
  const std::function<void(GovernanceState&)> change = [&](GovernanceState& state) {
    auto& records = state.document.resources;
    // Records to keep move to the front in their old order and those of the store gather at the
    // end. With records in stores a, b, a and a removal of a, the b record stays and two events
    // follow.
    const auto removed = std::stable_partition(records.begin(), records.end(), [&](const KeyspaceGovernance& record) {
      return record.store != store;
    });
    // The events are written before the erase because they take the keyspace names from the
    // records about to go.
    for (auto it = removed; it != records.end(); ++it) {
      state.append_event(username, "keyspace-remove", username, Capability::RemoveKeyspace,
                         PolicyScope{store, it->keyspace}, "success", "keyspace governance removed");
    }
    records.erase(removed, records.end());
  };
  co_return co_await persist::commit_change(governance->files, *guard, change);
}

// Gives keyspaces that have no ownership record to "superowner" and leaves existing records alone.
// A second run with the same list finds nothing missing and does not save. Unlike the other
// changes here, it appends no event.
asio::awaitable<ChangeResult> register_legacy_resources(GovernanceHandle governance,
                                                        std::vector<ListedKeyspace> keyspaces) {
  if (!governance) co_return std::unexpected(std::string(kNotInitialized));
  auto guard = co_await governance->state.write();
  if (!guard->healthy) co_return std::unexpected(std::string("governance state is unhealthy; legacy registration skipped"));
  std::vector<KeyspaceGovernance> missing;
  // The keys are views into the keyspaces parameter, which must stay unchanged while the map is in
  // use.
  std::map<std::pair<std::string_view, std::string_view>, KeyspaceType> seen;  // (store, keyspace) -> first kind
  const auto& resources = guard->document.resources;
  const std::uint64_t now = state::now();
  for (const ListedKeyspace& listed : keyspaces) {
    // An existing entry is left as it is, so the first kind listed wins. A name listed again with
    // the same kind is skipped silently; with another kind it is logged and skipped, and the call
    // still succeeds.
    const auto [first, inserted] = seen.try_emplace({listed.store, listed.keyspace}, listed.keyspace_type);
    if (!inserted) {
      if (first->second != listed.keyspace_type) {
        LOG_ERROR("kestrova_bin::governance::resources",
                  "keyspace '{}' exists in store '{}' as both {} and {}; permissions and governance ownership key "
                  "on the keyspace name alone, so the two collide — rename one of them",
                  listed.keyspace, listed.store, debug_name(first->second), debug_name(listed.keyspace_type));
      }
      continue;
    }
    const bool owned = std::any_of(resources.begin(), resources.end(), [&](const KeyspaceGovernance& record) {
      return record.store == listed.store && record.keyspace == listed.keyspace;
    });
    if (!owned) {
      missing.push_back(KeyspaceGovernance{listed.store, listed.keyspace, listed.keyspace_type, "superowner",
                                           "superowner", now, {}});
    }
  }
  // With nothing to add, the save is skipped.
  if (missing.empty()) co_return ChangeResult{};
  const std::function<void(GovernanceState&)> change = [&](GovernanceState& state) {
    state.document.resources.insert(state.document.resources.end(), missing.begin(), missing.end());
  };
  co_return co_await persist::commit_change(governance->files, *guard, change);
}

// The lock is released on return, so the answer may be out of date by the time it is used. The
// recording functions test the health flag again under the write lock.
asio::awaitable<bool> can_record(GovernanceHandle governance) {
  if (!governance) co_return false;
  auto guard = co_await governance->state.read();
  co_return guard->healthy;
}

// Matches by principal id, not by subject name. It works on one list, so retire_owner calls it for
// the grants and again for the denials.
void remove_principal_rules(std::vector<PolicyRule>& rules, std::string_view principal_id) {
  std::erase_if(rules, [&](const PolicyRule& rule) { return rule.principal_id == principal_id; });
}

// The kind of the keyspace is not compared, so records of every kind under this store and name go.
// Finding none is not an error.
void remove_keyspace_records(std::vector<KeyspaceGovernance>& resources, std::string_view store,
                             std::string_view keyspace) {
  std::erase_if(resources, [&](const KeyspaceGovernance& record) {
    return record.store == store && record.keyspace == keyspace;
  });
}

}  // namespace kestrova::governance::resources
