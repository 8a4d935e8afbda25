// Caller admission of the store administration commands, in its three forms: superowner only, any account,
// and governed (the superowner, or an owner whom the governance decision allows a capability on a scope).
// Every form first reads the caller from the request's "credentials" and answers fewer than two entries
// with "Invalid request". The credentials lock is held shared only while comparing (the holding variant
// excepted); the governance decision takes its own read hold with no credentials hold taken. Any task may
// call these at any time.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/governance/structure.hpp"
#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/credentials/shared.hpp"
#include "src/governance/state/structure.hpp"

namespace kestrova::raw_operations::root_ops {

using governance::Capability;
using governance::KeyspaceType;

struct Caller {
  std::string username;
  std::string password;
};

// Entries 0 and 1 of "credentials", unchanged; "Invalid request" when there are fewer than two.
Result<Caller> read_caller(const protocol::RawRequest& request);

// "Invalid credentials" unless the caller is the superowner (who never matches while none exists).
asio::awaitable<Result<void>> admit_superowner(const Caller& caller, credentials::SharedCredentials& shared);
// The same, keeping the shared hold for the caller, who releases it once the reply is built.
asio::awaitable<Result<credentials::SharedCredentials::ReadGuard>> admit_superowner_holding(
    const Caller& caller, credentials::SharedCredentials& shared);

// "Invalid credentials" unless the caller is the superowner or an owner with exactly these credentials.
asio::awaitable<Result<void>> admit_account(const Caller& caller, credentials::SharedCredentials& shared);

// The governed form's first half: "Invalid credentials" unless some account matches; yields whether the
// caller is the superowner.
asio::awaitable<Result<bool>> match_governed_caller(const Caller& caller, credentials::SharedCredentials& shared);

// What the governed form asks governance about.
struct GovernedScope {
  Capability capability;
  std::string store;
  std::optional<std::string> keyspace;
  std::optional<KeyspaceType> keyspace_type;
  std::optional<std::string> model;
};

// The governed form's second half: the superowner is admitted whatever governance says (also when it is
// missing or unhealthy); an owner only when the decision allows, else "Governance permission denied:
// capability '{}' on {} ({})" with the decision's reason. Yields the decision, whose constraints the
// keyspace creation reads.
asio::awaitable<Result<governance::state::PolicyDecision>> decide_governed(
    const Caller& caller, bool superowner, GovernedScope scope, governance::state::GovernanceHandle governance);

}  // namespace kestrova::raw_operations::root_ops
