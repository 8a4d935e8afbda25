/*
 * Converts a record's value between parsed JSON and text, doing the work only when the other form
 * is held. Text read back from the log is not checked, so malformed JSON shows up later, when
 * value() parses it.
 */
#include "src/value_types/index_value.hpp"

#include "kestrova_external_utils/json/parse.hpp"
#include "kestrova_external_utils/json/writer.hpp"
#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::value_types {

json::Result<nlohmann::json> IndexValue::value() const {
  if (const nlohmann::json* parsed = parsed_value()) return *parsed;
  return json::parse(*raw_text());
}

Result<std::optional<std::string>> index_value_to_text(const std::optional<IndexValue>& value) {
  if (!value) return std::nullopt;
  if (const std::string* raw = value->raw_text()) return *raw;
  // The value is neither absent nor Raw here, so parsed_value() is not null.
  auto text = json::to_text(*value->parsed_value());
  if (!text) {
    LOG_ERROR("kestrova_bin::value_types::index_value", "{}", text.error().to_string());
    return std::unexpected(CustomError(ErrorKind::ValueParsingError));
  }
  return std::move(*text);
}

std::optional<IndexValue> index_value_from_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return IndexValue::raw(std::move(*text));
}

}  // namespace kestrova::value_types
