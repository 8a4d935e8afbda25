// Saving and loading the two governance files ("governance.qzel" and "governance_audit.qzel", padded
// settings-file format). Saves are crash-safe (temporary sibling, sync, rename) and run on the blocking
// pool of the runtime the calling coroutine runs on; callers that save the live state hold its write lock.
// Start-up loading never fails: every problem is logged and shows in the state's health flag.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "kestrova_external_utils/functions/io_error.hpp"
#include "kestrova_external_utils/governance/structure.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/governance/persist/structure.hpp"

namespace kestrova::governance::state {
struct GovernanceState;
}

namespace kestrova::governance::persist {

inline constexpr std::string_view kLogTarget = "kestrova_bin::governance::persist";

// Writes one document as a padded settings file at `path`. On failure the previous file stays in place.
template <traits::PersistableRecord Document>
asio::awaitable<functions::IoResult<void>> save_atomic(const std::string& path, const Document& document,
                                                       std::size_t block_size) {
  co_return co_await runtime::run_blocking(
      [&]() { return traits::save_to_file(document, path, block_size); });
}

// The policy document, then (only when that succeeded) the audit log. The first error is returned.
asio::awaitable<functions::IoResult<void>> persist_documents(const GovernanceFiles& files,
                                                             const GovernanceDocument& document,
                                                             const GovernanceAuditDocument& audit);

// Success, or the text the calling command reports.
using ChangeResult = std::expected<void, std::string>;

// Applies `change` to the write-locked state and saves both files. When the save fails the change is
// undone in memory (document, audit log and health flag) and the policy file holds what it held before,
// so a change is in force exactly when it is on disk: a healthy state is what the file holds, and is
// written back from memory; the file of an unhealthy state could not be used, and is put back byte for
// byte. Callers hold the write lock across the call; `change` must outlive it.
asio::awaitable<ChangeResult> commit_change(const GovernanceFiles& files, state::GovernanceState& state,
                                            const std::function<void(state::GovernanceState&)>& change);

// Moves every provision-keyspace rule to store scope and merges rules of the same principal and store
// (union of their constraint lists, the first rule's identity kept). Returns the number of changes.
std::size_t normalize(std::vector<PolicyRule>& rules);
// normalize over the grants and then the denials; the sum of both counts.
std::size_t normalize_provisioning_rules(GovernanceDocument& document);

// The owner accounts' user names, in the order of the owner list, read under the credentials read lock.
// This is the seam to the credentials module: start-up passes a reader of the shared credentials.
using OwnerNamesSource = std::function<asio::awaitable<std::vector<std::string>>()>;

// Builds the state from the two files: a missing policy file gives the empty, healthy document; an
// unreadable one, a digest mismatch or a version other than 1 leaves the state unhealthy. An unreadable
// audit file is moved aside and a new log begun. Every owner gets a principal; a healthy state is saved
// at once, and a failed save leaves it unhealthy.
asio::awaitable<state::GovernanceState> load_governance(const GovernanceFiles& files,
                                                        const OwnerNamesSource& owner_names);

// load_governance from the default files, then installs the result as GOVERNANCE() (a state already
// installed stays). Run once at start-up, before any request is served.
asio::awaitable<void> initialize(const OwnerNamesSource& owner_names);

}  // namespace kestrova::governance::persist
