/*
 * Moves record values between text and JSON and reshapes them for storing, indexing and reading.
 * No state is kept between calls. The flattened value and the map of instants that lift_timestamps
 * yields are in the form satisfies_schema and indexed_value take. Functions given a non-const
 * reference edit it in place, and may already have done so when they return an error.
 */
#include "src/keyspace_common/functions.hpp"

#include "kestrova_external_utils/json/writer.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/generic.hpp"
#include "src/time_parser/functions.hpp"
#include "src/traits/enforced_schemas/structure.hpp"

namespace kestrova::keyspace_common {

Result<nlohmann::json> parse_json_text(std::string_view text, std::string_view log_target) {
  auto value = traits::convert_string_to_json_value(text);
  if (!value) {
    LOG_ERROR(log_target, "{}", value.error().to_string());
    return std::unexpected(CustomError(ErrorKind::ValueParsingError));
  }
  return std::move(*value);
}

Result<std::string> write_json_text(const nlohmann::json& value, std::string_view log_target) {
  auto text = json::to_text(value);
  if (!text) {
    LOG_ERROR(log_target, "{}", text.error().to_string());
    return std::unexpected(CustomError(ErrorKind::ValueParsingError));
  }
  return std::move(*text);
}

// With {"a":1,"timestamps":{"t":T,"n":5}}, where T is a recognised timestamp, the value becomes
// {"a":1,"n":5,"t":T} and the map holds t alone: a member that is no timestamp is still lifted. An
// error leaves `text` as it was, but `value` has by then lost "timestamps".
Result<std::optional<root_item::TimestampMap>> lift_timestamps(nlohmann::json& value, std::string& text,
                                                               std::string_view log_target) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find("timestamps");
  if (found == value.end() || !found->is_object()) return std::nullopt;
  nlohmann::json fields = std::move(*found);
  // Erased before the members are lifted, so that a lifted member itself named "timestamps"
  // survives.
  value.erase(found);
  root_item::TimestampMap instants;
  for (const auto& [name, field] : fields.items()) {
    if (!field.is_string()) continue;
    auto instant = time_parser::functions::recognise_and_convert(field.get_ref<const std::string&>());
    // An empty optional means the text is no timestamp and is skipped; one holding an error fails
    // the whole call.
    if (!instant) continue;
    if (!*instant) return std::unexpected(instant->error());
    instants.emplace(name, **instant);
  }
  if (instants.empty()) return std::unexpected(CustomError(ErrorKind::TimestampParsingError));
  for (auto& [name, field] : fields.items()) value[name] = std::move(field);
  auto rewritten = write_json_text(value, log_target);
  if (!rewritten) return std::unexpected(rewritten.error());
  text = std::move(*rewritten);
  return instants;
}

bool satisfies_schema(const std::optional<nlohmann::json>& parsed, std::string_view text,
                      const nlohmann::json& definition, const std::optional<root_item::PointerMap>& pointers,
                      const std::optional<root_item::TimestampMap>& timestamps, std::string_view log_target) {
  using traits::enforced_schemas::RootEnforcedSchemas;
  if (parsed) return RootEnforcedSchemas::check_schema_definition(*parsed, definition, pointers, timestamps);
  auto value = parse_json_text(text, log_target);
  // Raw text has had nothing taken out of it, so there are no pointers or timestamps to pass.
  return value && RootEnforcedSchemas::check_schema_definition(*value, definition, std::nullopt, std::nullopt);
}

value_types::IndexValue indexed_value(nlohmann::json parsed, const root_item::TimestampMap* timestamps) {
  if (timestamps && parsed.is_object()) {
    for (const auto& [name, instant] : *timestamps) parsed.erase(name);
  }
  return value_types::IndexValue::parsed(std::move(parsed));
}

nlohmann::json with_pointer_metadata(std::optional<nlohmann::json> shown, const std::string& keyspace, Key key) {
  // A missing value, or one such as 5 or [1], becomes {}, since assigning by member name needs an
  // object.
  if (!shown || !shown->is_object()) shown = nlohmann::json::object();
  (*shown)["__keyspace__"] = keyspace;
  (*shown)["__key__"] = key_to_string(key);
  return std::move(*shown);
}

Result<nlohmann::json> take_pointer_criteria(nlohmann::json& criteria) {
  auto member = criteria.find("pointers");
  if (member == criteria.end()) return nlohmann::json::object();
  nlohmann::json pointers = std::move(*member);
  // Gone from the criteria even when the type check below fails.
  criteria.erase(member);
  if (!pointers.is_object()) return std::unexpected(CustomError(ErrorKind::SearchCriteriaParsingError));
  return pointers;
}

Result<std::pair<std::string, std::string>> read_pointer_criterion(const nlohmann::json& entry) {
  // The size test comes first because indexing a const array past its end is undefined.
  if (entry.size() < 2 || !entry[0].is_string() || !entry[1].is_string()) {
    return std::unexpected(CustomError(ErrorKind::InvalidRequest));
  }
  return std::pair(entry[0].get<std::string>(), entry[1].get<std::string>());
}

std::vector<std::uint32_t> parse_volume_list(const std::vector<std::string>& texts) {
  std::vector<std::uint32_t> volumes;
  for (const std::string& text : texts) {
    // "7", "x", "+7" give 7, 7: duplicates are kept.
    if (auto volume = parse_decimal_u32(text)) volumes.push_back(*volume);
  }
  return volumes;
}

}  // namespace kestrova::keyspace_common
