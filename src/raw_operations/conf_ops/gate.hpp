// The gates of the configuration commands: the superowner gate (a command runs only for the exact
// superowner user name and password) and the snapshot gate (the superowner, or an owner whom governance
// grants "manage-snapshots" on the named keyspace). The credentials read lock is held only for the
// comparison, so no command holds it while it touches a file or asks governance. Callable from any task.
#pragma once

#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/credentials/shared.hpp"
#include "src/governance/state/structure.hpp"

namespace kestrova::raw_operations::conf_ops {

enum class GateKind {
  Superowner,        // fewer than two credential tokens: "Superowner does not exist"
  SuperownerStrict,  // fewer than two credential tokens: "Invalid request"
};

// Passes when tokens 0 and 1 equal the superowner's user name and password (compared in constant time;
// further tokens are ignored). Refuses with SuperownerDoesNotExist when no superowner is set up (its
// user name or password empty) and InvalidSuperownerCredentials on a mismatch.
asio::awaitable<Result<void>> superowner_authorized(std::span<const std::string> credential_tokens,
                                                   credentials::SharedCredentials& credentials, GateKind kind);

// The snapshot gate. The superowner passes at once (nothing else is read). Any other account passes when
// the request names a store and a keyspace ("store" at position 1, "keyspace" at position 3) and the
// governance decision allows it "manage-snapshots" there. Refusals: fewer than two credentials
// "Superowner does not exist"; a pair of no account "Invalid credentials"; an owner's request without
// the two names "Invalid request"; a governance refusal "Governance permission denied: ..." with the
// decision's reason.
asio::awaitable<Result<void>> snapshot_authorized(const protocol::RawRequest& request,
                                                  credentials::SharedCredentials& credentials,
                                                  governance::state::GovernanceHandle governance);

}  // namespace kestrova::raw_operations::conf_ops
