#include "src/root_persistent/implementations/support.hpp"

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::root_persistent::implementations {

CustomError engine_failure(std::string_view target, const vask::Error& error, ErrorKind kind) {
  LOG_ERROR(target, "{}", error.display());
  return CustomError(kind);
}


}  // namespace kestrova::root_persistent::implementations
