#include "kestrova_external_utils/functions/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::functions {

void exit_with(std::string_view target, const FatalStartupError& error) {
  LOG_ERROR(target, "{}", error.message);
  if (error.to_stderr) std::fprintf(stderr, "%s\n", error.message.c_str());
  // The process ends without unwinding: the log writer's owner never ends it, so its last lines are
  // written here. Static destructors are not run either (_Exit), because other threads, such as a model
  // still loading on the blocking pool, may be using those objects at this moment.
  logging::drain();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace kestrova::functions
