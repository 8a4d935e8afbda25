// Stamps for governance records (identifiers and Unix seconds) and the refusal text of a denied decision.
// Pure or thread-local; callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/governance/structure.hpp"

namespace kestrova::governance::state {

// "{prefix}-" followed by a fresh random 128-bit value as exactly 32 lowercase hexadecimal digits. The value
// comes from the operating system's cryptographically strong generator; nothing checks uniqueness.
std::string new_id(std::string_view prefix);
// The id text for a given value; new_id uses it.
std::string format_id(std::string_view prefix, unsigned __int128 value);

// The current system time in whole Unix seconds, 0 when the clock reads earlier than 1970.
std::uint64_t now();
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

// CustomError "Governance permission denied: capability '{}' on {} ({})", the scope written
// "store '{}'" or "store '{}', keyspace '{}'".
CustomError permission_denied_error(Capability capability, std::string_view store,
                                    std::optional<std::string_view> keyspace, std::string_view reason);

}  // namespace kestrova::governance::state
