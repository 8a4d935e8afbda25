// The identifier rule: a store or keyspace name must pass it before it names a directory of a persistent
// database. Pure function; callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "kestrova_external_utils/errors/custom_error.hpp"

namespace kestrova::functions {

inline constexpr std::size_t kMaxIdentifierBytes = 255;

// Checks `name` (kind is "store" or "keyspace", used in the error) against, in order: not empty, at most
// `max_length` bytes, not "." or "..", no "/" or "\", no control character (U+0000-U+001F, U+007F-U+009F).
// The first failing test decides the InvalidIdentifier reason.
Result<void> validate_identifier(std::string_view name, std::string_view kind, std::size_t max_length);

}  // namespace kestrova::functions
