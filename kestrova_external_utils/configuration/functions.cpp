/*
 * Turns the file on disk into the configuration a server starts with. The path is linear: lock,
 * read, create defaults if nothing usable was read, otherwise migrate the expiration, lay the
 * environment over the record and re-split the permits. The file is written back only where a step
 * changed something worth keeping, and the order matters because each step works on the result of
 * the one before.
 */
#include "kestrova_external_utils/configuration/functions.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"

namespace kestrova::configuration {
namespace {

constexpr std::string_view kLogTarget = "kestrova_external_utils::configuration";
constexpr std::size_t kBlock = static_values_global::PAGE_SIZE;

// The false flag sets a failed save apart from the integrity failure below, which passes true.
functions::FatalStartupError save_failure(const functions::IoError& error) { return {error.message, false}; }

// The first position both lists have where they differ decides; a different length alone does not.
bool split_differs(const std::vector<std::uint64_t>& stored, const std::vector<std::uint64_t>& computed) {
  // With stored {7, 2, 5} and computed {7, 2} only the first two are compared, so nothing differs;
  // an empty stored list never differs either.
  const std::size_t common = std::min(stored.size(), computed.size());
  return !std::equal(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(common), computed.begin());
}

}  // namespace

namespace migrations {
std::optional<std::uint64_t> migrate_expiration_to_seconds(std::uint64_t expiration) {
  if (expiration < kMillisecondEraExpiration) return std::nullopt;
  // Adding 500 before the division rounds to the nearest second, and the test against the maximum
  // keeps that addition from wrapping. 300000 becomes 300, 900 becomes 1, and 899500 would be 900
  // but is capped at 899, below the threshold, so a migrated value is not migrated again.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t rounded = (expiration > max - 500 ? max : expiration + 500) / 1000;
  return std::min<std::uint64_t>(rounded, 899);
}
}  // namespace migrations

std::expected<Configuration, functions::FatalStartupError> load_configuration(const std::string& path,
                                                                              const std::vector<bool>& servers_flag) {
  // Held until return, so the read and whichever save follows are one step to other holders of
  // this lock, such as Configuration::update_file.
  auto lock = functions::lock_file(path);
  auto loaded = traits::read_from_file<Configuration>(path);
  if (!loaded) {
    if (traits::is_integrity_failure(loaded.error())) {
      const auto name = std::filesystem::path(path).filename().string();
      return std::unexpected(
          functions::FatalStartupError{"Data integrity check failed: " + errors::debug_quoted(name), true});
    }
    // Reached by every read failure other than an integrity failure. The new record already has
    // the environment applied, so the steps below are not needed for it.
    Configuration fresh = Configuration::new_default(servers_flag);
    if (auto saved = traits::save_to_file(fresh, path, kBlock); !saved) {
      return std::unexpected(save_failure(saved.error()));
    }
    return fresh;
  }

  Configuration config = std::move(*loaded);
  // Only a file that does not mark its expiration as seconds can hold milliseconds: every file this
  // version saves with a value in that range carries the mark.
  const auto seconds = config.expiration_in_seconds
                           ? std::nullopt
                           : migrations::migrate_expiration_to_seconds(config.expiration);
  if (seconds) {
    LOG_WARN(kLogTarget, "config migration: expiration {} (millisecond-era) -> {}s", config.expiration, *seconds);
    config.expiration = *seconds;
    // A failed save is only logged here: the converted value is already in memory, and the next
    // start can convert the old one again.
    if (auto saved = traits::save_to_file(config, path, kBlock); !saved) {
      LOG_ERROR(kLogTarget, "config migration save failed: {}", saved.error().message);
    }
  }
  // Comes after the migration so that an expiration given in the environment is taken as it is,
  // never divided. A save further down writes these overrides to the file too.
  config.apply_environment();
  // A manual record keeps its own permits, whatever the flags or the total now say.
  if (!config.manual) {
    const std::uint64_t total = static_values_global::DEFAULT_PERMITS();
    auto computed = Configuration::get_servers_permits(servers_flag, total);
    if (split_differs(config.servers_permits, computed)) {
      config.servers_permits = std::move(computed);
      // The three pools follow the same total, but are refreshed only together with a changed
      // split.
      config.default_index_operations_permits = Configuration::pool_permits(total);
      config.default_timer_operations_permits = config.default_index_operations_permits;
      config.default_bulk_operations_permits = config.default_index_operations_permits;
      if (auto saved = traits::save_to_file(config, path, kBlock); !saved) {
        return std::unexpected(save_failure(saved.error()));
      }
    }
  }
  return config;
}

}  // namespace kestrova::configuration
