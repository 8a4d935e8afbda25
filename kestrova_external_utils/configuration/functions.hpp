// Loading the configuration at start-up: read "config.qzel" or create it from the defaults, migrate a
// millisecond-era expiry, apply the environment and recompute the permit split. Blocking file I/O; runs
// once in the start-up sequence before any other task exists.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_external_utils/configuration/structure.hpp"
#include "kestrova_external_utils/functions/fatal.hpp"

namespace kestrova::configuration {

namespace migrations {
// An expiration of 900 or more in a file without the seconds mark was written in milliseconds by an older
// version: the value in seconds, rounded, at most 899. Below 900 nothing applies.
std::optional<std::uint64_t> migrate_expiration_to_seconds(std::uint64_t expiration);
}  // namespace migrations

// The start-up load of the file at `path` with the enabled-listener list of the loaded flags; a marked
// file's expiration is never migrated. Fails only
// on what ends the process: a digest failure, or a save of a new or re-split record that fails.
std::expected<Configuration, functions::FatalStartupError> load_configuration(const std::string& path,
                                                                              const std::vector<bool>& servers_flag);

}  // namespace kestrova::configuration
