/*
 * Checks a request's user name and password against the shared credentials record and turns the
 * outcome into a value or an error for the command to reply with. The superowner and account
 * checks each stand alone. The governed path takes two calls: match_governed_caller yields the
 * superowner flag, which is then passed to decide_governed. That second call never looks at the
 * password, so it must follow a successful match.
 */
#include "src/raw_operations/root_ops/admission.hpp"

#include <utility>

#include "src/governance/resources/functions.hpp"
#include "src/governance/state/functions.hpp"

namespace kestrova::raw_operations::root_ops {
namespace {

std::unexpected<CustomError> invalid_credentials() {
  return std::unexpected(CustomError(ErrorKind::InvalidCredentials));
}

}  // namespace

Result<Caller> read_caller(const protocol::RawRequest& request) {
  // Guards the two index reads below: a single entry would leave credentials[1] out of range.
  // Entries past the second are ignored.
  if (request.credentials.size() < 2) return std::unexpected(CustomError(ErrorKind::InvalidRequest));
  return Caller{request.credentials[0], request.credentials[1]};
}

asio::awaitable<Result<void>> admit_superowner(const Caller& caller, credentials::SharedCredentials& shared) {
  // The guard lives in this coroutine's frame, so the hold ends with the call and accounts may
  // change right after.
  auto held = co_await admit_superowner_holding(caller, shared);
  if (!held) co_return std::unexpected(std::move(held.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<credentials::SharedCredentials::ReadGuard>> admit_superowner_holding(
    const Caller& caller, credentials::SharedCredentials& shared) {
  auto record = co_await shared.read();
  if (!record->is_superowner(caller.username, caller.password)) co_return invalid_credentials();
  co_return std::move(record);
}

asio::awaitable<Result<void>> admit_account(const Caller& caller, credentials::SharedCredentials& shared) {
  auto record = co_await shared.read();
  if (!record->match_username_password(caller.username, caller.password)) co_return invalid_credentials();
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> match_governed_caller(const Caller& caller, credentials::SharedCredentials& shared) {
  auto record = co_await shared.read();
  // Read under the same hold as the match below, so both answers describe one state of the
  // accounts.
  const bool superowner = record->is_superowner(caller.username, caller.password);
  if (!record->match_username_password(caller.username, caller.password)) co_return invalid_credentials();
  co_return superowner;
}

asio::awaitable<Result<governance::state::PolicyDecision>> decide_governed(
    const Caller& caller, bool superowner, GovernedScope scope, governance::state::GovernanceHandle governance) {
  // The decision is asked with its own superowner flag cleared: an owner's constraints are what it reports.
  auto decision = co_await governance::resources::decide(std::move(governance), caller.username, false,
                                                         scope.capability, scope.store, scope.keyspace,
                                                         scope.keyspace_type, scope.model);
  // A superowner may get back a decision whose allowed is false, so success of this call, not that
  // field, means admission.
  if (superowner || decision.allowed) co_return decision;
  // Borrows from scope, which stays in the coroutine frame until the error is built.
  const auto keyspace = scope.keyspace ? std::optional<std::string_view>(*scope.keyspace) : std::nullopt;
  co_return std::unexpected(
      governance::state::permission_denied_error(scope.capability, scope.store, keyspace, decision.reason));
}

}  // namespace kestrova::raw_operations::root_ops
