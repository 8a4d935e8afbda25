/*
 * Turns the governance records into JSON text and back, and into generic nlohmann::json values.
 * Reading starts from a cursor: json::read_record walks an object and hands the number of each
 * declared field to a lambda, whose json::read_into calls come back to the readers here for nested
 * records. Writing appends to one string, each record's writer calling those of its parts. The
 * text writers and the generic values leave out the same absent fields, and the readers mark those
 * fields as optional, so a change to a record has to be made in all three places.
 */
#include "kestrova_external_utils/governance/structure.hpp"

#include <array>

#include <fmt/format.h>

#include "kestrova_external_utils/json/parse.hpp"
#include "kestrova_external_utils/json/writer.hpp"

namespace kestrova::governance {

namespace {

// The order is that of the enumerators: to_text() uses the value as an index and find_word() turns
// an index back into a value. Swapping two words would silently read one capability as another. If
// the size were raised without adding a word, the last entry would be an empty text, which
// find_word() would then accept.
constexpr std::array<std::string_view, 6> kCapabilityWords = {
    "provision-keyspace", "remove-keyspace", "manage-snapshots",
    "manage-semantic",    "manage-schema",   "manage-access",
};
constexpr std::array<std::string_view, 3> kKeyspaceTypeWords = {"inmemory", "persistent", "distributed"};
// Names given by debug_name() alone. No reader here looks them up, so "Persistent" is not accepted
// where "persistent" is.
constexpr std::array<std::string_view, 3> kKeyspaceTypeNames = {"Inmemory", "Persistent", "Distributed"};

template <typename Enum, std::size_t N>
std::optional<Enum> find_word(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    // Exact match, including case. The index is the enumeration value, so the first word gives 0
    // and the third gives 2.
    if (words[i] == word) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// An enumeration value: its word as a string, or an object whose only key is the word, holding null.
template <typename Enum, json::JsonCursor C, std::size_t N>
json::Status read_enum(C& cursor, const std::array<std::string_view, N>& words, Enum& out) {
  // The kind of the next value picks the form without consuming it: "persistent" goes through
  // read_variant, {"persistent": null} through the object steps below.
  auto kind = cursor.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == json::Kind::String) {
    auto index = json::read_variant(cursor, std::span<const std::string_view>(words));
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<Enum>(*index);
    return {};
  }
  if (*kind != json::Kind::Object) {
    // Skipped before the error is made, so that its position is that of the unexpected value and
    // not of the blanks before it.
    cursor.skip_whitespace();
    return std::unexpected(cursor.error("expected value"));
  }
  if (auto status = cursor.begin_object("a unit variant"); !status) return status;
  auto key = cursor.next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  // No key means the object was empty; {} names no word.
  if (!*key) return std::unexpected(cursor.error("expected value"));
  auto found = find_word<Enum>(words, **key);
  if (!found) return std::unexpected(cursor.error(json::unknown_variant_message(**key, words)));
  auto is_null = cursor.read_null_if_present();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  // The word takes no data, so {"persistent": 1} is refused although the word is known.
  if (!*is_null) return std::unexpected(cursor.invalid_type("unit"));
  auto more = cursor.next_key();
  if (!more) return std::unexpected(std::move(more.error()));
  // A second key is refused even if it repeats the first.
  if (*more) return std::unexpected(cursor.error("expected value"));
  if (auto status = cursor.end_object(); !status) return status;
  // Set only once the object has been read to its end, so a failure in either form leaves `out` as
  // it was.
  out = *found;
  return {};
}

void write_key(std::string& out, std::string_view key, bool first = false) {
  // The comma goes before a key, not after a value, so no writer has to know which field comes
  // last. Called with "id" as first and then "username", it adds "id": and later ,"username": to
  // the text.
  if (!first) out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
}

template <typename T>
void write_list(std::string& out, const std::vector<T>& list) {
  // Works for element types with a write_json overload, which is found through the namespace of
  // the element even where it is defined further down. An empty list gives []. The status of each
  // element is dropped, as the writers in this file return success in every case.
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    (void)write_json(out, list[i]);
  }
  out.push_back(']');
}

void write_text_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  // Strings have no write_json overload here, so this list calls json::write_string itself; the
  // layout is the same as in write_list().
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::write_string(out, list[i]);
  }
  out.push_back(']');
}

template <typename Record>
std::expected<Record, std::string> read_document(std::string_view text) {
  json::TextCursor cursor(text);
  Record record;
  json::Status status = read_json(cursor, record);
  // Runs only after the record was read without failure, so the first error is the one reported.
  // finish() is what deals with the text behind the record.
  if (status) status = cursor.finish();
  if (!status) return std::unexpected(status.error().to_string());
  return record;
}

template <typename Record>
std::expected<std::string, std::string> write_document(const Record& record) {
  std::string out;
  // A starting size only; the string grows beyond it as needed. Since the writers do not fail,
  // this function returns the text in every case and the error side of its result stays unused.
  out.reserve(512);
  (void)write_json(out, record);
  return out;
}

}  // namespace

// The value must be a declared enumerator: it is used as an index without a range check, as in the
// two functions below.
std::string_view to_text(Capability capability) { return kCapabilityWords[static_cast<std::size_t>(capability)]; }
std::string_view to_text(KeyspaceType type) { return kKeyspaceTypeWords[static_cast<std::size_t>(type)]; }
std::string_view debug_name(KeyspaceType type) { return kKeyspaceTypeNames[static_cast<std::size_t>(type)]; }
// The spans refer to constants and stay valid for the whole run. Their order is part of the
// contract, as the YAML manifest reader casts a position in them to the enumeration.
std::span<const std::string_view> capability_words() { return kCapabilityWords; }
std::span<const std::string_view> keyspace_type_words() { return kKeyspaceTypeWords; }

std::expected<Capability, std::string> capability_from_str(std::string_view word) {
  if (auto found = find_word<Capability>(kCapabilityWords, word)) return *found;
  return std::unexpected(fmt::format("unknown capability: {}", word));
}

std::expected<KeyspaceType, std::string> keyspace_type_from_str(std::string_view word) {
  // Another spelling accepted for this one type, and only here: the JSON and YAML readers know
  // just "inmemory". to_text() gives "inmemory" for it, so the hyphen does not come back.
  if (word == "in-memory") return KeyspaceType::Inmemory;
  if (auto found = find_word<KeyspaceType>(kKeyspaceTypeWords, word)) return *found;
  return std::unexpected(fmt::format("unknown keyspace type: {}", word));
}

// ---- Readers ----

template <json::JsonCursor C>
json::Status read_json(C& cursor, Capability& out) {
  return read_enum(cursor, kCapabilityWords, out);
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, KeyspaceType& out) {
  return read_enum(cursor, kKeyspaceTypeWords, out);
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, PrincipalRecord& out) {
  // Entries with false may be missing from the text; the others are required. The index of an
  // entry is the `field` given to the lambda, so inserting one in the middle shifts the cases of
  // the switch below. The other record readers follow the same scheme.
  static constexpr json::Field kFields[] = {{"id"}, {"username"}, {"retired", false}};
  // The shape refers to the field table instead of holding it, so the table has to be static for
  // the shape to be a constant.
  static constexpr json::RecordShape kShape{"struct PrincipalRecord", kFields};
  // Clears what a reused `out` held before, so that optional fields missing from the text end up
  // with their defaults. After a failure `out` may be partly filled.
  out = PrincipalRecord{};
  return json::read_record(cursor, kShape, [&](std::size_t field, C& c) -> json::Status {
    switch (field) {
      case 0: return json::read_into(c, out.id);
      case 1: return json::read_into(c, out.username);
      default: return json::read_into(c, out.retired);
    }
  });
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, PolicyScope& out) {
  static constexpr json::Field kFields[] = {{"store"}, {"keyspace", false}};
  static constexpr json::RecordShape kShape{"struct PolicyScope", kFields};
  out = PolicyScope{};
  return json::read_record(cursor, kShape, [&](std::size_t field, C& c) -> json::Status {
    return field == 0 ? json::read_into(c, out.store) : json::read_into(c, out.keyspace);
  });
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, PolicyConstraints& out) {
  // Both lists are optional, so {} is a valid value; that is also what the writer gives for a rule
  // without constraints.
  static constexpr json::Field kFields[] = {{"keyspace_types", false}, {"semantic_models", false}};
  static constexpr json::RecordShape kShape{"struct PolicyConstraints", kFields};
  out = PolicyConstraints{};
  return json::read_record(cursor, kShape, [&](std::size_t field, C& c) -> json::Status {
    return field == 0 ? json::read_into(c, out.keyspace_types) : json::read_into(c, out.semantic_models);
  });
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, PolicyRule& out) {
  // Constraints are the one part a stored rule may lack, which then means empty lists. Identity,
  // owner and stamps are required, unlike in a manifest rule, which has none of them.
  static constexpr json::Field kFields[] = {{"id"},         {"principal_id"},        {"subject"},
                                            {"capability"}, {"scope"},               {"constraints", false},
                                            {"created_at"}, {"created_by"}};
  static constexpr json::RecordShape kShape{"struct PolicyRule", kFields};
  out = PolicyRule{};
  return json::read_record(cursor, kShape, [&](std::size_t field, C& c) -> json::Status {
    switch (field) {
      case 0: return json::read_into(c, out.id);
      case 1: return json::read_into(c, out.principal_id);
      case 2: return json::read_into(c, out.subject);
      case 3: return json::read_into(c, out.capability);
      case 4: return json::read_into(c, out.scope);
      case 5: return json::read_into(c, out.constraints);
      case 6: return json::read_into(c, out.created_at);
      default: return json::read_into(c, out.created_by);
    }
  });
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, KeyspaceGovernance& out) {
  static constexpr json::Field kFields[] = {{"store"},
                                            {"keyspace"},
                                            {"keyspace_type"},
                                            {"owner_principal_id"},
                                            {"original_creator_principal_id"},
                                            {"created_at"},
                                            {"creator_revocations", false}};
  static constexpr json::RecordShape kShape{"struct KeyspaceGovernance", kFields};
  out = KeyspaceGovernance{};
  return json::read_record(cursor, kShape, [&](std::size_t field, C& c) -> json::Status {
    switch (field) {
      case 0: return json::read_into(c, out.store);
      case 1: return json::read_into(c, out.keyspace);
      case 2: return json::read_into(c, out.keyspace_type);
      case 3: return json::read_into(c, out.owner_principal_id);
      case 4: return json::read_into(c, out.original_creator_principal_id);
      case 5: return json::read_into(c, out.created_at);
      default: return json::read_into(c, out.creator_revocations);
    }
  });
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, GovernanceDocument& out) {
  // Only the version is required, so {"version":1} reads as a document without principals, rules
  // or resources.
  static constexpr json::Field kFields[] = {
      {"version"}, {"principals", false}, {"grants", false}, {"denials", false}, {"resources", false}};
  static constexpr json::RecordShape kShape{"struct GovernanceDocument", kFields};
  out = GovernanceDocument{};
  return json::read_record(cursor, kShape, [&](std::size_t field, C& c) -> json::Status {
    switch (field) {
      case 0: return json::read_into(c, out.version);
      case 1: return json::read_into(c, out.principals);
      case 2: return json::read_into(c, out.grants);
      case 3: return json::read_into(c, out.denials);
      default: return json::read_into(c, out.resources);
    }
  });
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, GovernanceAuditEvent& out) {
  // The rows here do not line up with the numbering: subject, capability and scope, the fields an
  // event may lack, are 4, 5 and 6, and outcome and reason follow as 7 and 8.
  static constexpr json::Field kFields[] = {{"id"},      {"timestamp"},        {"actor"},
                                            {"action"},  {"subject", false},   {"capability", false},
                                            {"scope", false}, {"outcome"},     {"reason"}};
  static constexpr json::RecordShape kShape{"struct GovernanceAuditEvent", kFields};
  out = GovernanceAuditEvent{};
  return json::read_record(cursor, kShape, [&](std::size_t field, C& c) -> json::Status {
    switch (field) {
      case 0: return json::read_into(c, out.id);
      case 1: return json::read_into(c, out.timestamp);
      case 2: return json::read_into(c, out.actor);
      case 3: return json::read_into(c, out.action);
      case 4: return json::read_into(c, out.subject);
      case 5: return json::read_into(c, out.capability);
      case 6: return json::read_into(c, out.scope);
      case 7: return json::read_into(c, out.outcome);
      default: return json::read_into(c, out.reason);
    }
  });
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, GovernanceAuditDocument& out) {
  // With a single declared field the lambda below can ignore the field number; a second field
  // would need a switch as above.
  static constexpr json::Field kFields[] = {{"events", false}};
  static constexpr json::RecordShape kShape{"struct GovernanceAuditDocument", kFields};
  out = GovernanceAuditDocument{};
  return json::read_record(cursor, kShape,
                           [&](std::size_t, C& c) -> json::Status { return json::read_into(c, out.events); });
}

// The readers are templates defined in this file, so callers elsewhere depend on the
// instantiations made here. A new record needs a line in this list, or its reader compiles for
// them and then fails to link.
#define KESTROVA_GOVERNANCE_READERS(Cursor)                                         \
  template json::Status read_json(Cursor&, Capability&);                            \
  template json::Status read_json(Cursor&, KeyspaceType&);                          \
  template json::Status read_json(Cursor&, PrincipalRecord&);                       \
  template json::Status read_json(Cursor&, PolicyScope&);                           \
  template json::Status read_json(Cursor&, PolicyConstraints&);                     \
  template json::Status read_json(Cursor&, PolicyRule&);                            \
  template json::Status read_json(Cursor&, KeyspaceGovernance&);                    \
  template json::Status read_json(Cursor&, GovernanceDocument&);                    \
  template json::Status read_json(Cursor&, GovernanceAuditEvent&);                  \
  template json::Status read_json(Cursor&, GovernanceAuditDocument&);
// One use for each cursor type that other files may read from; a third type needs a line of its
// own.
KESTROVA_GOVERNANCE_READERS(json::TextCursor)
KESTROVA_GOVERNANCE_READERS(json::ValueCursor)
#undef KESTROVA_GOVERNANCE_READERS

std::expected<GovernanceDocument, std::string> GovernanceDocument::from_json_text(std::string_view text) {
  return read_document<GovernanceDocument>(text);
}

std::expected<GovernanceAuditDocument, std::string> GovernanceAuditDocument::from_json_text(
    std::string_view text) {
  return read_document<GovernanceAuditDocument>(text);
}

// ---- Writers ----

json::Status write_json(std::string& out, Capability capability) {
  json::write_string(out, to_text(capability));
  return {};
}

json::Status write_json(std::string& out, KeyspaceType type) {
  json::write_string(out, to_text(type));
  return {};
}

json::Status write_json(std::string& out, const PrincipalRecord& record) {
  // Keys come in a fixed order and without blanks, so equal records give equal text. A record may
  // look like {"id":"p1","username":"ann","retired":false}.
  out.push_back('{');
  write_key(out, "id", true);
  json::write_string(out, record.id);
  write_key(out, "username");
  json::write_string(out, record.username);
  write_key(out, "retired");
  json::write_bool(out, record.retired);
  out.push_back('}');
  return {};
}

json::Status write_json(std::string& out, const PolicyScope& scope) {
  out.push_back('{');
  write_key(out, "store", true);
  json::write_string(out, scope.store);
  // An absent keyspace is left out and not written as null: {"store":"s"}. The reader takes the
  // missing key as absent again.
  if (scope.keyspace) {
    write_key(out, "keyspace");
    json::write_string(out, *scope.keyspace);
  }
  out.push_back('}');
  return {};
}

json::Status write_json(std::string& out, const PolicyConstraints& constraints) {
  out.push_back('{');
  // Either list may be missing, so the first key is not known in advance. With models alone the
  // result is {"semantic_models":["m"]}; without the flag it would start with a comma. The flag is
  // not updated after the second list, which a third key would need.
  bool first = true;
  if (!constraints.keyspace_types.empty()) {
    write_key(out, "keyspace_types", first);
    first = false;
    write_list(out, constraints.keyspace_types);
  }
  if (!constraints.semantic_models.empty()) {
    write_key(out, "semantic_models", first);
    write_text_list(out, constraints.semantic_models);
  }
  out.push_back('}');
  return {};
}

json::Status write_json(std::string& out, const PolicyRule& rule) {
  out.push_back('{');
  write_key(out, "id", true);
  json::write_string(out, rule.id);
  write_key(out, "principal_id");
  json::write_string(out, rule.principal_id);
  write_key(out, "subject");
  json::write_string(out, rule.subject);
  write_key(out, "capability");
  (void)write_json(out, rule.capability);
  write_key(out, "scope");
  (void)write_json(out, rule.scope);
  // Written even when there are no constraints, as {}, although the reader would accept the key's
  // absence.
  write_key(out, "constraints");
  (void)write_json(out, rule.constraints);
  write_key(out, "created_at");
  json::write_u64(out, rule.created_at);
  write_key(out, "created_by");
  json::write_string(out, rule.created_by);
  out.push_back('}');
  return {};
}

json::Status write_json(std::string& out, const KeyspaceGovernance& record) {
  out.push_back('{');
  write_key(out, "store", true);
  json::write_string(out, record.store);
  write_key(out, "keyspace");
  json::write_string(out, record.keyspace);
  write_key(out, "keyspace_type");
  (void)write_json(out, record.keyspace_type);
  write_key(out, "owner_principal_id");
  json::write_string(out, record.owner_principal_id);
  write_key(out, "original_creator_principal_id");
  json::write_string(out, record.original_creator_principal_id);
  write_key(out, "created_at");
  json::write_u64(out, record.created_at);
  // Left out when empty, in step with the reader's optional field; the fields before it are
  // written in every case, so its comma is right.
  if (!record.creator_revocations.empty()) {
    write_key(out, "creator_revocations");
    write_list(out, record.creator_revocations);
  }
  out.push_back('}');
  return {};
}

json::Status write_json(std::string& out, const GovernanceDocument& document) {
  out.push_back('{');
  write_key(out, "version", true);
  json::write_u64(out, document.version);
  write_key(out, "principals");
  out.push_back('{');
  // The principals form an object keyed by name, not a list, and need a flag of their own for the
  // first entry. The names pass through write_key() and are thus written by json::write_string
  // like other texts.
  bool first = true;
  for (const auto& [name, record] : document.principals) {
    write_key(out, name, first);
    first = false;
    (void)write_json(out, record);
  }
  out.push_back('}');
  // The lists of the document are written even when empty, as [], unlike the optional fields of
  // the records inside them.
  write_key(out, "grants");
  write_list(out, document.grants);
  write_key(out, "denials");
  write_list(out, document.denials);
  write_key(out, "resources");
  write_list(out, document.resources);
  out.push_back('}');
  return {};
}

json::Status write_json(std::string& out, const GovernanceAuditEvent& event) {
  out.push_back('{');
  write_key(out, "id", true);
  json::write_string(out, event.id);
  write_key(out, "timestamp");
  json::write_u64(out, event.timestamp);
  write_key(out, "actor");
  json::write_string(out, event.actor);
  write_key(out, "action");
  json::write_string(out, event.action);
  // The three optional fields stand between required ones and "id" is always first, so no flag is
  // needed here: whichever are present, each brings its own comma.
  if (event.subject) {
    write_key(out, "subject");
    json::write_string(out, *event.subject);
  }
  if (event.capability) {
    write_key(out, "capability");
    (void)write_json(out, *event.capability);
  }
  if (event.scope) {
    write_key(out, "scope");
    (void)write_json(out, *event.scope);
  }
  write_key(out, "outcome");
  json::write_string(out, event.outcome);
  write_key(out, "reason");
  json::write_string(out, event.reason);
  out.push_back('}');
  return {};
}

json::Status write_json(std::string& out, const GovernanceAuditDocument& document) {
  out.push_back('{');
  write_key(out, "events", true);
  write_list(out, document.events);
  out.push_back('}');
  return {};
}

std::expected<std::string, std::string> GovernanceDocument::to_json_text() const { return write_document(*this); }

std::expected<std::string, std::string> GovernanceAuditDocument::to_json_text() const {
  return write_document(*this);
}

// ---- Generic values ----

nlohmann::json to_value(Capability capability) { return std::string(to_text(capability)); }
nlohmann::json to_value(KeyspaceType type) { return std::string(to_text(type)); }

nlohmann::json to_value(const PrincipalRecord& record) {
  // object() states that the pairs are keys and values instead of leaving nlohmann::json to infer
  // it from the shape of the list.
  return nlohmann::json::object({{"id", record.id}, {"username", record.username}, {"retired", record.retired}});
}

nlohmann::json to_value(const PolicyScope& scope) {
  nlohmann::json value = nlohmann::json::object({{"store", scope.store}});
  if (scope.keyspace) value["keyspace"] = *scope.keyspace;
  return value;
}

nlohmann::json to_value(const PolicyConstraints& constraints) {
  // Starts as an object because a default nlohmann::json is null; a rule without constraints has
  // to give {}.
  nlohmann::json value = nlohmann::json::object();
  // Converted through to_value() to give the words; left to the library, an enumeration would
  // become its number. The model names below are strings already and need no conversion.
  if (!constraints.keyspace_types.empty()) value["keyspace_types"] = to_value(constraints.keyspace_types);
  if (!constraints.semantic_models.empty()) value["semantic_models"] = constraints.semantic_models;
  return value;
}

nlohmann::json to_value(const PolicyRule& rule) {
  // Holds the same fields as write_json() gives, but not in the same order: nlohmann::json sorts
  // its keys, so "capability" comes first here while the text starts with "id". Comparing the two
  // as text would therefore find differences that mean nothing.
  return nlohmann::json::object({{"id", rule.id},
                                 {"principal_id", rule.principal_id},
                                 {"subject", rule.subject},
                                 {"capability", to_value(rule.capability)},
                                 {"scope", to_value(rule.scope)},
                                 {"constraints", to_value(rule.constraints)},
                                 {"created_at", rule.created_at},
                                 {"created_by", rule.created_by}});
}

nlohmann::json to_value(const KeyspaceGovernance& record) {
  nlohmann::json value = nlohmann::json::object({{"store", record.store},
                                                 {"keyspace", record.keyspace},
                                                 {"keyspace_type", to_value(record.keyspace_type)},
                                                 {"owner_principal_id", record.owner_principal_id},
                                                 {"original_creator_principal_id", record.original_creator_principal_id},
                                                 {"created_at", record.created_at}});
  // The same condition as in write_json(), so both forms lack the key when the list is empty.
  if (!record.creator_revocations.empty()) value["creator_revocations"] = to_value(record.creator_revocations);
  return value;
}

nlohmann::json to_value(const GovernanceAuditEvent& event) {
  nlohmann::json value = nlohmann::json::object({{"id", event.id},
                                                 {"timestamp", event.timestamp},
                                                 {"actor", event.actor},
                                                 {"action", event.action},
                                                 {"outcome", event.outcome},
                                                 {"reason", event.reason}});
  // Added after the required fields and only when present; as the keys are sorted, adding them
  // late does not change their place.
  if (event.subject) value["subject"] = *event.subject;
  if (event.capability) value["capability"] = to_value(*event.capability);
  if (event.scope) value["scope"] = to_value(*event.scope);
  return value;
}

nlohmann::json to_value(const PrincipalMap& principals) {
  // Without principals this gives {} and not null, as the text writer does.
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [name, record] : principals) value[name] = to_value(record);
  return value;
}

}  // namespace kestrova::governance
