/*
 * Bridges the start-up load and the running server: a failed load ends the process, so the shared
 * instance is built only from a complete record.
 */
#include "kestrova_external_utils/configuration/shared.hpp"

#include "kestrova_external_utils/configuration/functions.hpp"

namespace kestrova::configuration {

std::shared_ptr<SharedConfiguration> initialize(const std::vector<bool>& servers_flag) {
  auto config = load_configuration(static_values_global::DEFAULT_FILEPATH_CONFIGURATION(), servers_flag);
  if (!config) functions::exit_with("kestrova_external_utils::configuration", config.error());
  return std::make_shared<SharedConfiguration>(std::move(*config));
}

}  // namespace kestrova::configuration
