/*
 * Raw text is parsed only when a field has to be looked up and otherwise passes through byte for
 * byte, while an already parsed value is written out anew. Both routes end in field_text when a
 * field is given, so the same member yields the same text from either form.
 */
#include "src/semantic/hooks/functions.hpp"

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/parse.hpp"
#include "kestrova_external_utils/json/writer.hpp"

namespace kestrova::semantic::hooks {
namespace {

std::optional<std::string> compact(const nlohmann::json& value) {
  auto text = json::to_text(value);
  if (!text) return std::nullopt;  // a number JSON cannot hold has no text to embed
  return std::move(*text);
}

}  // namespace

std::optional<std::string> extract_text_from_index_value(const std::optional<value_types::IndexValue>& value,
                                                         const std::optional<std::string>& field) {
  if (!value) return std::nullopt;
  if (const std::string* raw = value->raw_text()) return extract_text(*raw, field);
  // Reached only when raw_text() gave null; the dereference relies on the parsed form being
  // present then.
  const nlohmann::json& parsed = *value->parsed_value();
  if (field) return field_text(parsed, *field);
  return compact(parsed);
}

std::optional<std::string> extract_text(std::string_view text, const std::optional<std::string>& field) {
  if (!field) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return field_text(*parsed, *field);
}

std::optional<std::string> field_text(const nlohmann::json& value, std::string_view field) {
  if (!value.is_object()) return std::nullopt;
  const auto member = value.find(field);
  if (member == value.end() || member->is_null()) return std::nullopt;
  // The empty string falls through to compact and becomes its two quote characters, so {"a":""}
  // still yields a text, while {"a":"x"} yields x without quotes.
  if (member->is_string() && !member->get_ref<const std::string&>().empty()) return member->get<std::string>();
  return compact(*member);
}

}  // namespace kestrova::semantic::hooks
