// The governance records: the policy document (principals, grants, denials, keyspace ownership records),
// the audit log, and the two word sets `Capability` and `KeyspaceType`, with their three outside forms:
// command-argument words, the compact JSON text stored in the governance files (strict reader with fixed
// error texts, writer with a fixed key order) and the generic JSON value that replies carry.
// The records are plain values without locks; every function here is pure and callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/record.hpp"

namespace kestrova::governance {

// Declared in the fixed order of the capability table; the order is part of the written forms.
enum class Capability : std::uint8_t {
  ProvisionKeyspace,
  RemoveKeyspace,
  ManageSnapshots,
  ManageSemantic,
  ManageSchema,
  ManageAccess,
};

enum class KeyspaceType : std::uint8_t { Inmemory, Persistent, Distributed };

// The one text form of a value ("manage-schema", "inmemory").
std::string_view to_text(Capability capability);
std::string_view to_text(KeyspaceType type);
// The value name used in log text ("Inmemory").
std::string_view debug_name(KeyspaceType type);
// Every text form, in the order of the values.
std::span<const std::string_view> capability_words();
std::span<const std::string_view> keyspace_type_words();

// Command-argument words: exact, case-sensitive comparison. The failure is the whole message
// ("unknown capability: {word}", "unknown keyspace type: {word}"); "in-memory" is also an Inmemory word.
std::expected<Capability, std::string> capability_from_str(std::string_view word);
std::expected<KeyspaceType, std::string> keyspace_type_from_str(std::string_view word);

struct PrincipalRecord {
  std::string id;
  std::string username;
  bool retired = false;
  bool operator==(const PrincipalRecord&) const = default;
};

struct PolicyScope {
  std::string store;
  std::optional<std::string> keyspace;  // none: the whole store
  bool operator==(const PolicyScope&) const = default;
};

struct PolicyConstraints {
  std::vector<KeyspaceType> keyspace_types;
  std::vector<std::string> semantic_models;
  bool operator==(const PolicyConstraints&) const = default;
};

struct PolicyRule {
  std::string id;
  std::string principal_id;
  std::string subject;
  Capability capability = Capability::ProvisionKeyspace;
  PolicyScope scope;
  PolicyConstraints constraints;
  std::uint64_t created_at = 0;
  std::string created_by;
  bool operator==(const PolicyRule&) const = default;
};

struct KeyspaceGovernance {
  std::string store;
  std::string keyspace;
  KeyspaceType keyspace_type = KeyspaceType::Inmemory;
  std::string owner_principal_id;  // a principal id, or "superowner"
  std::string original_creator_principal_id;
  std::uint64_t created_at = 0;
  std::vector<Capability> creator_revocations;
  bool operator==(const KeyspaceGovernance&) const = default;
};

// Keyed by user name; std::string's ordering is ascending byte order, which the written form needs.
using PrincipalMap = std::map<std::string, PrincipalRecord, std::less<>>;

struct GovernanceDocument {
  std::uint32_t version = 1;
  PrincipalMap principals;
  std::vector<PolicyRule> grants;
  std::vector<PolicyRule> denials;
  std::vector<KeyspaceGovernance> resources;
  bool operator==(const GovernanceDocument&) const = default;

  // The file body: compact JSON. A failure is the message of the JSON reader, with its position.
  std::expected<std::string, std::string> to_json_text() const;
  static std::expected<GovernanceDocument, std::string> from_json_text(std::string_view text);
};

struct GovernanceAuditEvent {
  std::string id;
  std::uint64_t timestamp = 0;
  std::string actor;
  std::string action;
  std::optional<std::string> subject;
  std::optional<Capability> capability;
  std::optional<PolicyScope> scope;
  std::string outcome;
  std::string reason;
  bool operator==(const GovernanceAuditEvent&) const = default;
};

// The audit log, oldest event first.
struct GovernanceAuditDocument {
  std::vector<GovernanceAuditEvent> events;
  bool operator==(const GovernanceAuditDocument&) const = default;

  std::expected<std::string, std::string> to_json_text() const;
  static std::expected<GovernanceAuditDocument, std::string> from_json_text(std::string_view text);
};

// ---- Strict readers (found by read_into through argument-dependent lookup) ----
// Instantiated for json::TextCursor and json::ValueCursor.

template <json::JsonCursor C> json::Status read_json(C& cursor, Capability& out);
template <json::JsonCursor C> json::Status read_json(C& cursor, KeyspaceType& out);
template <json::JsonCursor C> json::Status read_json(C& cursor, PrincipalRecord& out);
template <json::JsonCursor C> json::Status read_json(C& cursor, PolicyScope& out);
template <json::JsonCursor C> json::Status read_json(C& cursor, PolicyConstraints& out);
template <json::JsonCursor C> json::Status read_json(C& cursor, PolicyRule& out);
template <json::JsonCursor C> json::Status read_json(C& cursor, KeyspaceGovernance& out);
template <json::JsonCursor C> json::Status read_json(C& cursor, GovernanceDocument& out);
template <json::JsonCursor C> json::Status read_json(C& cursor, GovernanceAuditEvent& out);
template <json::JsonCursor C> json::Status read_json(C& cursor, GovernanceAuditDocument& out);

// ---- Compact writers (keys in declared order; empty optional lists and absent options left out) ----
// They cannot fail; the Status return lets json::write_any use them.

json::Status write_json(std::string& out, Capability capability);
json::Status write_json(std::string& out, KeyspaceType type);
json::Status write_json(std::string& out, const PrincipalRecord& record);
json::Status write_json(std::string& out, const PolicyScope& scope);
json::Status write_json(std::string& out, const PolicyConstraints& constraints);
json::Status write_json(std::string& out, const PolicyRule& rule);
json::Status write_json(std::string& out, const KeyspaceGovernance& record);
json::Status write_json(std::string& out, const GovernanceDocument& document);
json::Status write_json(std::string& out, const GovernanceAuditEvent& event);
json::Status write_json(std::string& out, const GovernanceAuditDocument& document);

// ---- Generic JSON values (same keys and left-out keys; objects hold their keys in byte order) ----

nlohmann::json to_value(Capability capability);
nlohmann::json to_value(KeyspaceType type);
nlohmann::json to_value(const PrincipalRecord& record);
nlohmann::json to_value(const PolicyScope& scope);
nlohmann::json to_value(const PolicyConstraints& constraints);
nlohmann::json to_value(const PolicyRule& rule);
nlohmann::json to_value(const KeyspaceGovernance& record);
nlohmann::json to_value(const GovernanceAuditEvent& event);
nlohmann::json to_value(const PrincipalMap& principals);
template <typename T>
nlohmann::json to_value(const std::vector<T>& list) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& element : list) array.push_back(to_value(element));
  return array;
}

}  // namespace kestrova::governance
