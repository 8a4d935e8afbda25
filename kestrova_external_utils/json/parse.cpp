/*
 * Runs one TextCursor over the text and passes on its first error.
 */
#include "kestrova_external_utils/json/parse.hpp"

namespace kestrova::json {

Result<nlohmann::json> parse(std::string_view text, ParseOptions options) {
  TextCursor cursor(text, options.duplicates);
  auto value = cursor.read_value();
  if (!value) return value;
  // Without this step, `1 2` would be accepted as 1.
  if (auto status = cursor.finish(); !status) return std::unexpected(std::move(status.error()));
  return value;
}

}  // namespace kestrova::json
