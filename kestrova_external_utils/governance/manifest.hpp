// Policy manifests: the whole rule set of the governance document as one text (grants and denials, each
// rule naming its owner by user name), read from and written to JSON and YAML. Manifests come from
// clients, so both readers are strict (undeclared record members are refused), bounded in the size of the
// text they accept and, for YAML, in how far aliases may expand it. The records are plain values; every
// function here is pure and callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/governance/structure.hpp"
#include "kestrova_external_utils/json/record.hpp"

namespace kestrova::governance {

// A PolicyRule without its identity and stamps. Equal when all four fields are: the same subject,
// capability and store, both keyspaces absent or equal, and constraint lists equal element by element.
struct PolicyManifestRule {
  std::string subject;
  Capability capability = Capability::ProvisionKeyspace;
  PolicyScope scope;
  PolicyConstraints constraints;
  bool operator==(const PolicyManifestRule&) const = default;
};

struct PolicyManifest {
  std::uint32_t version = 1;
  std::vector<PolicyManifestRule> grants;
  std::vector<PolicyManifestRule> denials;
  bool operator==(const PolicyManifest&) const = default;
};

// The longest manifest text either reader accepts. Far above any real rule set, far below what a
// request line may carry.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// How much a YAML manifest may hold once its aliases are expanded, counted about as it would take memory:
// 32 bytes a node plus the bytes of its scalar. Without aliases a document within kMaxManifestBytes stays
// well below; with them, a rule naming many models aliased many times would otherwise turn a small text
// into gigabytes of rules.
inline constexpr std::size_t kMaxManifestExpansion = std::size_t{32} << 20;

// The readers' failure for a text longer than kMaxManifestBytes; none for a text within the bound.
std::optional<std::string> manifest_too_large(std::string_view text);

// The readers give the manifest or the reader's message: JSON messages end with " at line L column C";
// YAML messages name the path of the offending value ("grants[0].capability: ...") and its position
// where known.
std::expected<PolicyManifest, std::string> manifest_from_json(std::string_view text);
std::expected<PolicyManifest, std::string> manifest_from_yaml(std::string_view text);

// Generic JSON values: objects hold their keys in byte order ("denials", "grants", "version"; a rule's
// "capability", "constraints", "scope", "subject").
nlohmann::json to_value(const PolicyManifestRule& rule);
nlohmann::json to_value(const PolicyManifest& manifest);

// Block-style YAML: `version`, `grants`, `denials`, each rule `subject`, `capability`, `scope`,
// `constraints`; empty lists as "[]" and empty mappings as "{}"; a text that YAML would read as anything
// but that text is quoted. What it writes, manifest_from_yaml reads back equal. Fails only when the YAML
// library does, with its message.
std::expected<std::string, std::string> manifest_to_yaml(const PolicyManifest& manifest);

// Strict JSON readers (found by read_into through argument-dependent lookup); instantiated for
// json::TextCursor and json::ValueCursor.
template <json::JsonCursor C> json::Status read_json(C& cursor, PolicyManifestRule& out);
template <json::JsonCursor C> json::Status read_json(C& cursor, PolicyManifest& out);

}  // namespace kestrova::governance
