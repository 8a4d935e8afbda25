#include "src/root_persistent/implementations/support.hpp"

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/writer.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/generic.hpp"

namespace kestrova::root_persistent::implementations {

CustomError engine_failure(std::string_view target, const vask::Error& error, ErrorKind kind) {
  LOG_ERROR(target, "{}", error.display());
  return CustomError(kind);
}

Result<nlohmann::json> parse_json_text(std::string_view text, std::string_view target) {
  auto value = traits::convert_string_to_json_value(text);
  if (!value) {
    LOG_ERROR(target, "{}", value.error().to_string());
    return std::unexpected(CustomError(ErrorKind::ValueParsingError));
  }
  return std::move(*value);
}

Result<std::string> write_json_text(const nlohmann::json& value, std::string_view target) {
  auto text = json::to_text(value);
  if (!text) {
    LOG_ERROR(target, "{}", text.error().to_string());
    return std::unexpected(CustomError(ErrorKind::ValueParsingError));
  }
  return std::move(*text);
}

}  // namespace kestrova::root_persistent::implementations
