#include "src/raw_operations/conf_ops/gate.hpp"

namespace kestrova::raw_operations::conf_ops {

asio::awaitable<Result<void>> superowner_authorized(std::span<const std::string> credential_tokens,
                                                   credentials::SharedCredentials& credentials, GateKind kind) {
  if (credential_tokens.size() < 2) {
    co_return std::unexpected(CustomError(kind == GateKind::Superowner ? ErrorKind::SuperownerDoesNotExist
                                                                       : ErrorKind::InvalidRequest));
  }
  bool matches = false;
  {
    auto guard = co_await credentials.read();
    const auto& superowner = guard->superowner;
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

}  // namespace kestrova::raw_operations::conf_ops
