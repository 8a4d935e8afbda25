// The superowner gate of the configuration commands: a command runs only for the exact superowner user
// name and password. The credentials read lock is held only for the comparison, so no command holds it
// while it touches a file. Callable from any task.
#pragma once

#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "src/credentials/shared.hpp"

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

}  // namespace kestrova::raw_operations::conf_ops
