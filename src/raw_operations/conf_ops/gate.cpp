/*
 * Admits or refuses a caller before a configuration command does its work. superowner_authorized
 * compares the first two credential tokens with the stored superowner. snapshot_authorized asks
 * for the superowner first and, for another account, falls back to a governance decision on the
 * keyspace the request names. Both give an empty Result on admission and otherwise the error that
 * the caller turns into its failure reply.
 */
#include "src/raw_operations/conf_ops/gate.hpp"

#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/raw_operations/root_ops/admission.hpp"

namespace kestrova::raw_operations::conf_ops {

asio::awaitable<Result<void>> superowner_authorized(std::span<const std::string> credential_tokens,
                                                   credentials::SharedCredentials& credentials, GateKind kind) {
  // Must come first, since tokens 0 and 1 are indexed below without another check.
  if (credential_tokens.size() < 2) {
    co_return std::unexpected(CustomError(kind == GateKind::Superowner ? ErrorKind::SuperownerDoesNotExist
                                                                       : ErrorKind::InvalidRequest));
  }
  // Declared outside the block so the verdict outlives the read guard.
  bool matches = false;
  {
    auto guard = co_await credentials.read();
    const auto& superowner = guard->superowner;
    // Tested before comparing, because an unset name or password could otherwise match an empty
    // token.
    if (superowner.username.empty() || superowner.password.empty()) {
      co_return std::unexpected(CustomError(ErrorKind::SuperownerDoesNotExist));
    }
    // Both comparisons always run, so the time taken does not tell which of the two differed.
    const bool user = credentials::secrets_equal(credential_tokens[0], superowner.username);
    const bool password = credentials::secrets_equal(credential_tokens[1], superowner.password);
    matches = user && password;
  }
  if (!matches) co_return std::unexpected(CustomError(ErrorKind::InvalidSuperownerCredentials));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> snapshot_authorized(const protocol::RawRequest& request,
                                                  credentials::SharedCredentials& credentials,
                                                  governance::state::GovernanceHandle governance) {
  auto caller = root_ops::read_caller(request);
  if (!caller) co_return std::unexpected(CustomError(ErrorKind::SuperownerDoesNotExist));
  auto superowner = co_await root_ops::match_governed_caller(*caller, credentials);
  // Three outcomes: an error refuses, true is the superowner, and false is another account that
  // still needs the decision below.
  if (!superowner) co_return std::unexpected(std::move(superowner.error()));
  if (*superowner) co_return Result<void>{};
  // Read only after the superowner has left, so a superowner's request without names passes here
  // and the handler has to check them itself.
  auto names = main_server::connection::get_store_keyspace_info(request, false, false);
  if (!names) co_return std::unexpected(std::move(names.error()));
  root_ops::GovernedScope scope{governance::Capability::ManageSnapshots, std::move(names->store),
                                std::move(names->keyspace), std::nullopt, std::nullopt};
  auto decided = co_await root_ops::decide_governed(*caller, false, std::move(scope), std::move(governance));
  if (!decided) co_return std::unexpected(std::move(decided.error()));
  co_return Result<void>{};
}

}  // namespace kestrova::raw_operations::conf_ops
