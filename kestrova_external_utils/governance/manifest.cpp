/*
 * Converts policy manifests from JSON to structs and back. manifest_from_json checks the size,
 * then runs the PolicyManifest reader over a text cursor and returns either the manifest or the
 * error as text. The readers are templates over the cursor, so text and already parsed values go
 * through the same field tables, and to_value writes the same keys those tables list.
 */
#include "kestrova_external_utils/governance/manifest.hpp"

#include <fmt/format.h>

namespace kestrova::governance {

std::optional<std::string> manifest_too_large(std::string_view text) {
  // A text of exactly kMaxManifestBytes is still accepted; nullopt means the size is fine.
  if (text.size() <= kMaxManifestBytes) return std::nullopt;
  return fmt::format("document too large: {} bytes, at most {} bytes are accepted", text.size(),
                     kMaxManifestBytes);
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, PolicyManifestRule& out) {
  // A field's position here is the number the switch below receives, so reordering the table means
  // renumbering the cases.
  static constexpr json::Field kFields[] = {{"subject"}, {"capability"}, {"scope"}, {"constraints", false}};
  static constexpr json::RecordShape kShape{"struct PolicyManifestRule", kFields, true};
  // Clears what an earlier use left in `out`, so a field absent from the input holds its default.
  out = PolicyManifestRule{};
  return json::read_record(cursor, kShape, [&](std::size_t field, C& c) -> json::Status {
    switch (field) {
      case 0: return json::read_into(c, out.subject);
      case 1: return json::read_into(c, out.capability);
      case 2: return json::read_into(c, out.scope);
      default: return json::read_into(c, out.constraints);
    }
  });
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, PolicyManifest& out) {
  static constexpr json::Field kFields[] = {{"version"}, {"grants", false}, {"denials", false}};
  static constexpr json::RecordShape kShape{"struct PolicyManifest", kFields, true};
  out = PolicyManifest{};
  return json::read_record(cursor, kShape, [&](std::size_t field, C& c) -> json::Status {
    switch (field) {
      case 0: return json::read_into(c, out.version);
      case 1: return json::read_into(c, out.grants);
      default: return json::read_into(c, out.denials);
    }
  });
}

// The template bodies are visible in this source file alone, so another cursor type needs its own
// instantiations here to link.
template json::Status read_json(json::TextCursor&, PolicyManifestRule&);
template json::Status read_json(json::TextCursor&, PolicyManifest&);
template json::Status read_json(json::ValueCursor&, PolicyManifestRule&);
template json::Status read_json(json::ValueCursor&, PolicyManifest&);

std::expected<PolicyManifest, std::string> manifest_from_json(std::string_view text) {
  if (auto too_large = manifest_too_large(text)) return std::unexpected(std::move(*too_large));
  json::TextCursor cursor(text);
  PolicyManifest manifest;
  json::Status status = read_json(cursor, manifest);
  // Runs only after a successful read, so an earlier error is not overwritten.
  if (status) status = cursor.finish();
  if (!status) return std::unexpected(status.error().to_string());
  return manifest;
}

// Writes each key whatever its value, so constraints appears in the output even when the input
// left it out.
nlohmann::json to_value(const PolicyManifestRule& rule) {
  return nlohmann::json::object({{"subject", rule.subject},
                                 {"capability", to_value(rule.capability)},
                                 {"scope", to_value(rule.scope)},
                                 {"constraints", to_value(rule.constraints)}});
}

nlohmann::json to_value(const PolicyManifest& manifest) {
  return nlohmann::json::object(
      {{"version", manifest.version}, {"grants", to_value(manifest.grants)}, {"denials", to_value(manifest.denials)}});
}

}  // namespace kestrova::governance
