// Taking the "timestamps" and "pointers" members out of a record value before it is stored.
#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_persistent/implementations/support.hpp"
#include "src/root_persistent/structure.hpp"

namespace kestrova::root_persistent {

using implementations::kNoSelfTarget;

// Takes timestamps and pointers out of a parsed record value into maps of their own. Both steps
// get the value and its text by reference, and extract_special_members runs them in turn on the
// same pair, so the second continues from what the first left. Failures travel as the unexpected
// result, apart from an empty optional, which is a success with nothing extracted.
Result<std::optional<RootPersistent::Timestamps>> RootPersistent::process_timestamps_map_for_index(
    std::string& text, nlohmann::json& value) {
  auto lifted = keyspace_common::lift_timestamps(value, text, kNoSelfTarget);
  if (!lifted) return std::unexpected(lifted.error());
  if (!*lifted) return std::nullopt;
  Timestamps timestamps{.map = std::move(**lifted), .fields = {}};
  for (const auto& [name, instant] : timestamps.map) timestamps.fields.push_back(name);
  return timestamps;
}

Result<std::optional<root_item::PointerMap>> RootPersistent::process_pointers(nlohmann::json& value,
                                                                              std::string& text) {
  // A value that is not an object keeps its text and yields no map, whereas an object without
  // "pointers" yields an empty map and still has its text rewritten.
  if (!value.is_object()) return std::nullopt;
  root_item::PointerMap pointers;
  auto member = value.find("pointers");
  if (member != value.end() && member->is_object()) {
    for (const auto& [name, reference] : member->items()) {
      // Only a pair names a record; anything else under "pointers" is dropped with the member.
      if (!reference.is_array() || reference.size() != 2) continue;
      // A pair must hold two strings: ["users", 42] fails the whole call, while ["users"] was
      // merely skipped above.
      if (!reference[0].is_string() || !reference[1].is_string()) {
        return std::unexpected(CustomError(ErrorKind::InvalidRequest));
      }
      const auto& key_text = reference[1].get_ref<const std::string&>();
      auto key = parse_decimal_key(key_text);
      if (!key) {
        LOG_ERROR(kNoSelfTarget, "{}", key.error());
        return std::unexpected(CustomError::pointing_key_parsing_error(key_text));
      }
      // With "owner": ["users", "42"] the map gets owner -> ("users", 42), copied out because the
      // member is erased below.
      pointers.insert_or_assign(name, std::pair(reference[0].get<std::string>(), *key));
    }
  }
  // Erased whatever its type, and only after the loop, which reads from it by reference.
  if (member != value.end()) value.erase(member);
  auto rewritten = implementations::write_json_text(value, kNoSelfTarget);
  if (!rewritten) return std::unexpected(rewritten.error());
  text = std::move(*rewritten);
  return pointers;
}

}  // namespace kestrova::root_persistent
