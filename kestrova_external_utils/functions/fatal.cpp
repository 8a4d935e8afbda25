#include "kestrova_external_utils/functions/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::functions {

void exit_with(std::string_view target, const FatalStartupError& error) {
  LOG_ERROR(target, "{}", error.message);
  if (error.to_stderr) std::fprintf(stderr, "%s\n", error.message.c_str());
  // std::exit unwinds no stack, so the log writer's owner never ends it: its last lines are written here.
  logging::drain();
  std::exit(1);
}

}  // namespace kestrova::functions
