/*
 * Checks the JSON forms of the governance document and of the audit document, together with the
 * words used for capabilities and keyspace types. from_json_text and to_json_text are tested as a
 * pair: the reader accepts several spellings of the same data, while the writer produces a single
 * form with keys in declared order. The separate to_value functions build generic JSON values,
 * whose keys come out sorted instead. The expected texts are exact, so renaming, reordering or
 * newly omitting a key fails here.
 */
#include "kestrova_external_utils/governance/structure.hpp"

#include <gtest/gtest.h>

#include "kestrova_external_utils/json/writer.hpp"

namespace kestrova::governance {
namespace {

// The form of a document with nothing in it: the empty collections are still written, unlike the
// optional parts inside rules and resources.
constexpr std::string_view kEmptyDocument =
    R"({"version":1,"principals":{},"grants":[],"denials":[],"resources":[]})";

// The members are filled by position, so a new or moved field in PolicyRule has to be followed
// here. The number 17 is the creation time and "root" the creator.
PolicyRule sample_rule() {
  return PolicyRule{"policy-1", "principal-1", "bob", Capability::ManageSchema,
                    PolicyScope{"shop", "orders"},
                    PolicyConstraints{{KeyspaceType::Persistent, KeyspaceType::Inmemory}, {"m1"}},
                    17, "root"};
}

// The error is streamed only when the check fails, so error() is not called on a good result.
// After a failure the caller goes on with a default document.
GovernanceDocument read_ok(std::string_view text) {
  auto document = GovernanceDocument::from_json_text(text);
  EXPECT_TRUE(document.has_value()) << text << " -> " << document.error();
  return document.value_or(GovernanceDocument{});
}

std::string read_error(std::string_view text) {
  auto document = GovernanceDocument::from_json_text(text);
  EXPECT_FALSE(document.has_value()) << text;
  return document ? std::string() : document.error();
}

TEST(GovernanceWords, CapabilityAndKeyspaceTypeWords) {
  // Each capability has to survive the trip to its word and back, so a word changed on one side
  // alone is caught.
  for (auto capability : {Capability::ProvisionKeyspace, Capability::RemoveKeyspace, Capability::ManageSnapshots,
                          Capability::ManageSemantic, Capability::ManageSchema, Capability::ManageAccess}) {
    EXPECT_EQ(capability_from_str(to_text(capability)), capability);
  }
  EXPECT_EQ(capability_from_str("Manage-Schema").error(), "unknown capability: Manage-Schema");
  // The doubled space in the message is the input's own leading blank: words are neither trimmed
  // nor folded to lower case before they are compared.
  EXPECT_EQ(capability_from_str(" manage-schema").error(), "unknown capability:  manage-schema");
  // This lookup takes both "in-memory" and "inmemory", but the document reader refuses
  // "in-memory", as a rule case further down shows. The two must not be merged without keeping
  // that difference.
  EXPECT_EQ(keyspace_type_from_str("in-memory"), KeyspaceType::Inmemory);
  EXPECT_EQ(keyspace_type_from_str("inmemory"), KeyspaceType::Inmemory);
  EXPECT_EQ(keyspace_type_from_str("distributed"), KeyspaceType::Distributed);
  EXPECT_EQ(keyspace_type_from_str("Persistent").error(), "unknown keyspace type: Persistent");
  EXPECT_EQ(debug_name(KeyspaceType::Inmemory), "Inmemory");
}

TEST(GovernanceDocumentText, VersionOnlyReadsEmptyAndWritesAllFiveKeys) {
  const GovernanceDocument document = read_ok(R"({"version":1})");
  // Equality with a default document also shows that the default version is 1.
  EXPECT_EQ(document, GovernanceDocument{});
  EXPECT_EQ(document.to_json_text().value(), kEmptyDocument);
  EXPECT_EQ(GovernanceAuditDocument{}.to_json_text().value(), R"({"events":[]})");
}

TEST(GovernanceDocumentText, PopulatedDocumentRoundTripsWithDeclaredKeyOrder) {
  GovernanceDocument document;
  // Bob is added first, yet the expected text lists alice first, because principals are written in
  // key order. Grants and resources keep the order in which they were added.
  document.principals["bob"] = PrincipalRecord{"principal-b", "bob", false};
  document.principals["alice"] = PrincipalRecord{"principal-a", "alice", true};
  // The quote in the store name makes the writer escape it as `s\"q`. This rule also has no
  // keyspace, which drops the key, and no constraints, which still writes an empty object.
  document.grants = {sample_rule(), PolicyRule{"policy-2", "principal-a", "alice", Capability::ProvisionKeyspace,
                                               PolicyScope{"s\"q", std::nullopt}, {}, 0, "root"}};
  // The first resource has no creator revocations and is written without that key; the second has
  // one and shows where the key goes, after created_at.
  document.resources = {
      KeyspaceGovernance{"shop", "orders", KeyspaceType::Inmemory, "principal-b", "principal-b", 5, {}},
      KeyspaceGovernance{"shop", "carts", KeyspaceType::Distributed, "superowner", "principal-a", 6,
                         {Capability::ManageSemantic}}};
  const std::string expected =
      R"({"version":1,"principals":{"alice":{"id":"principal-a","username":"alice","retired":true},)"
      R"("bob":{"id":"principal-b","username":"bob","retired":false}},)"
      R"("grants":[{"id":"policy-1","principal_id":"principal-1","subject":"bob","capability":"manage-schema",)"
      R"("scope":{"store":"shop","keyspace":"orders"},"constraints":{"keyspace_types":["persistent","inmemory"],)"
      R"("semantic_models":["m1"]},"created_at":17,"created_by":"root"},)"
      R"({"id":"policy-2","principal_id":"principal-a","subject":"alice","capability":"provision-keyspace",)"
      R"("scope":{"store":"s\"q"},"constraints":{},"created_at":0,"created_by":"root"}],"denials":[],)"
      R"("resources":[{"store":"shop","keyspace":"orders","keyspace_type":"inmemory","owner_principal_id":"principal-b",)"
      R"("original_creator_principal_id":"principal-b","created_at":5},)"
      R"({"store":"shop","keyspace":"carts","keyspace_type":"distributed","owner_principal_id":"superowner",)"
      R"("original_creator_principal_id":"principal-a","created_at":6,"creator_revocations":["manage-semantic"]}]})";
  EXPECT_EQ(document.to_json_text().value(), expected);
  EXPECT_EQ(read_ok(expected), document);
}

TEST(GovernanceDocumentText, DefaultsNullsUnknownKeysAndAlternativeForms) {
  // Unknown keys are skipped whatever they hold; absent defaults; a null keyspace is store-wide; the
  // principals key given twice keeps the later record; records may be arrays; enums may be {"word":null}.
  const GovernanceDocument document = read_ok(R"( {"extra":{"deep":[1,{"x":null}]},"version":0,
    "principals":{"bob":{"id":"p1","username":"bob"},"bob":["p2","bob"]},
    "grants":[{"id":"g","principal_id":"p2","subject":"bob","capability":{"manage-access":null},
               "scope":{"store":"s","keyspace":null},"created_at":0,"created_by":"root"}],
    "denials":[["d","p2","bob","remove-keyspace",["s","k"],[["persistent"]],3,"root"]],
    "resources":[["s","k","persistent","p2","p2",9],
                 {"store":"s","keyspace":"k2","keyspace_type":"inmemory","owner_principal_id":"p2",
                  "original_creator_principal_id":"p2","created_at":1,"creator_revocations":[]}]} )");
  // A version of 0 is read as given. The reader requires a u32 but does not compare it with the
  // version it writes by default.
  EXPECT_EQ(document.version, 0u);
  ASSERT_EQ(document.principals.size(), 1u);
  // The later record is an array of two values although the struct has three: `retired` comes last
  // and defaults to false, so it may be left out.
  EXPECT_EQ(document.principals.at("bob"), (PrincipalRecord{"p2", "bob", false}));
  ASSERT_EQ(document.grants.size(), 1u);
  EXPECT_EQ(document.grants[0].capability, Capability::ManageAccess);
  EXPECT_EQ(document.grants[0].scope, (PolicyScope{"s", std::nullopt}));
  EXPECT_EQ(document.grants[0].constraints, PolicyConstraints{});
  ASSERT_EQ(document.denials.size(), 1u);
  EXPECT_EQ(document.denials[0].scope, (PolicyScope{"s", "k"}));
  // Constraints can be an array as well. In `[["persistent"]]` the single element is the list of
  // keyspace types, and the list of semantic models is absent.
  EXPECT_EQ(document.denials[0].constraints.keyspace_types, std::vector{KeyspaceType::Persistent});
  ASSERT_EQ(document.resources.size(), 2u);
  // The first resource stops after six values and the second gives an explicit empty list. Both
  // read as no revocations, and neither brings the key back when written.
  EXPECT_TRUE(document.resources[0].creator_revocations.empty());
  EXPECT_TRUE(document.resources[1].creator_revocations.empty());
  const std::string written = document.to_json_text().value();
  // Unknown keys are skipped rather than kept, so reading a document and writing it again loses
  // them.
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("creator_revocations"), std::string::npos);
  EXPECT_NE(written.find(R"("scope":{"store":"s"},"constraints":{})"), std::string::npos);
  EXPECT_NE(written.find(R"("bob":{"id":"p2","username":"bob","retired":false})"), std::string::npos);
}

TEST(GovernanceDocumentText, ReaderFailuresCarryTheFixedTextsAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;  // the whole failure, position included
  };
  // Opens a document and a rule and leaves both unfinished, so that each tail below has to supply
  // the rest and the closing brackets.
  const std::string_view rule_head = R"({"version":1,"grants":[{"id":"g","principal_id":"p","subject":"s",)";
  // A wrong length is reported at the closing bracket, column 36 for the one-element principal. A
  // wrong type can be reported before the value is consumed: the list given for principals opens
  // at column 27, and the error names column 26.
  const Case cases[] = {
      {R"({})", "missing field `version` at line 1 column 2"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"version":1,"principals":[]})", "invalid type: sequence, expected a map at line 1 column 26"},
      {R"({"version":1,"principals":{"a":["p"]}})",
       "invalid length 1, expected struct PrincipalRecord with 3 elements at line 1 column 36"},
      {R"({"version":1,"principals":{"a":{"id":"p","username":"a","retired":"no"}}})",
       "invalid type: string \"no\", expected a boolean at line 1 column 70"},
      {R"([])", "invalid length 0, expected struct GovernanceDocument with 5 elements at line 1 column 2"},
      {R"({"version":1} x)", "trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;

  // Rule failures are matched by their beginning alone, so most of these cases leave the column
  // open.
  struct RuleCase {
    std::string_view tail;
    std::string_view message_start;
  };
  // Reading stops at the first problem. The case with `Manage-Schema` also lacks a scope and a
  // creation time, yet its error is about the unknown word; missing fields are noticed only once
  // the object has closed.
  const RuleCase rule_cases[] = {
      {R"("capability":"manage-schema","scope":null,"created_at":1,"created_by":"r"}]})",
       "invalid type: null, expected struct PolicyScope at line 1 column "},
      {R"("capability":"manage-schema","capability":"manage-schema"}]})", "duplicate field `capability` at line 1"},
      {R"("capability":"Manage-Schema"}]})",
       "unknown variant `Manage-Schema`, expected one of `provision-keyspace`, `remove-keyspace`, "
       "`manage-snapshots`, `manage-semantic`, `manage-schema`, `manage-access` at line 1"},
      {R"("capability":"manage-schema","scope":{"keyspace":"k"},"created_at":1,"created_by":"r"}]})",
       "missing field `store` at line 1"},
      {R"("capability":"manage-schema","scope":{"store":"s"},"constraints":{"keyspace_types":["in-memory"]}}]})",
       "unknown variant `in-memory`, expected one of `inmemory`, `persistent`, `distributed` at line 1"},
      {R"("capability":"manage-schema","scope":{"store":"s"},"created_at":-1,"created_by":"r"}]})",
       "invalid value: integer `-1`, expected u64 at line 1"},
      {R"("capability":"manage-schema","scope":{"store":"s"},"created_at":1.5,"created_by":"r"}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1"},
      {R"("capability":"manage-schema","scope":{"store":"s"},"created_at":1}]})", "missing field `created_by` at line 1"},
  };
  for (const auto& c : rule_cases) {
    const std::string text = std::string(rule_head) + std::string(c.tail);
    EXPECT_TRUE(read_error(text).starts_with(c.message_start)) << text << " -> " << read_error(text);
  }
  // Only trailing values with a default may be left out of an array. Seven values lack created_by,
  // which is required, so the rule is refused.
  EXPECT_TRUE(read_error(R"({"version":1,"grants":[["g","p","s","manage-schema",["s"],{},1]]})")
                  .starts_with("invalid length 7, expected struct PolicyRule with 8 elements"));
  // Five values stop before created_at. A sixth would be enough, as an earlier test shows, because
  // just the revocations have a default.
  EXPECT_TRUE(read_error(R"({"version":1,"resources":[["s","k","inmemory","p","p"]]})")
                  .starts_with("invalid length 5, expected struct KeyspaceGovernance with 7 elements"));
  // A scope needs its store even as an array, so an empty one is refused, whereas `["s"]` is a
  // complete scope.
  EXPECT_TRUE(read_error(R"({"version":1,"grants":[["g","p","s","manage-schema",[],{},1,"r"]]})")
                  .starts_with("invalid length 0, expected struct PolicyScope with 2 elements"));
  EXPECT_TRUE(read_error(R"({"version":1,"grants":[["g","p","s",{"manage-schema":1},["s"],{},1,"r"]]})")
                  .find("expected unit") != std::string::npos);
  // Well-formedness errors are not fixed texts, but they end with the position too.
  EXPECT_TRUE(read_error(R"({"version":1)").find(" at line 1 column ") != std::string::npos);
  // Higher versions are read too, so a caller that cares about the version has to check it.
  EXPECT_TRUE(read_ok(R"({"version":2})").version == 2);
  // Zero and the empty string count as present values, not as missing fields.
  EXPECT_TRUE(read_ok(R"({"version":1,"grants":[{"id":"g","principal_id":"p","subject":"s","capability":"manage-schema","scope":{"store":"s"},"created_at":0,"created_by":""}]})")
                  .grants[0].created_at == 0);
}

TEST(GovernanceAuditText, EventsWriteOnlyPresentOptionsAndReadBack) {
  // The two events are opposites: the first has none of the optional parts, the second has
  // subject, capability and scope. The expected text shows where these go, between action and
  // outcome.
  GovernanceAuditDocument audit;
  audit.events.push_back(GovernanceAuditEvent{"event-1", 10, "root", "manifest-apply", std::nullopt, std::nullopt,
                                              std::nullopt, "success", "why"});
  audit.events.push_back(GovernanceAuditEvent{"event-2", 11, "bob", "keyspace-create", "bob",
                                              Capability::ProvisionKeyspace, PolicyScope{"s", "k"}, "success", "r"});
  const std::string text = audit.to_json_text().value();
  EXPECT_EQ(text,
            R"({"events":[{"id":"event-1","timestamp":10,"actor":"root","action":"manifest-apply","outcome":"success",)"
            R"("reason":"why"},{"id":"event-2","timestamp":11,"actor":"bob","action":"keyspace-create","subject":"bob",)"
            R"("capability":"provision-keyspace","scope":{"store":"s","keyspace":"k"},"outcome":"success","reason":"r"}]})");
  EXPECT_EQ(GovernanceAuditDocument::from_json_text(text).value(), audit);
}

TEST(GovernanceAuditText, ReadingRules) {
  EXPECT_EQ(GovernanceAuditDocument::from_json_text(R"({"other":1})").value(), GovernanceAuditDocument{});
  // An empty array is a valid audit document because events, its sole field, has a default. The
  // same text fails for a governance document, where the version is required.
  EXPECT_EQ(GovernanceAuditDocument::from_json_text(R"([])").value(), GovernanceAuditDocument{});
  const auto nulls = GovernanceAuditDocument::from_json_text(
      R"({"events":[{"id":"e","timestamp":0,"actor":"a","action":"x","subject":null,"capability":null,"scope":null,"outcome":"o","reason":"r"}]})");
  ASSERT_TRUE(nulls.has_value());
  // A null subject reads the same as a missing one, so writing the event again leaves the key out.
  EXPECT_FALSE(nulls->events[0].subject.has_value());
  EXPECT_EQ(nulls->to_json_text().value().find("subject"), std::string::npos);
  // The outer array is the document, the next one its events, and the innermost one a single
  // event. Values go by position there, so the absent subject needs an explicit null to keep the
  // capability in its place.
  const auto array_form =
      GovernanceAuditDocument::from_json_text(R"([[["e",1,"a","x",null,"manage-access",["s"],"o","r"]]])");
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->events[0].scope, (PolicyScope{"s", std::nullopt}));

  struct Case {
    std::string_view text;
    std::string_view contains;
  };
  // The array event has eight values and lacks the reason at the end, which is required, so the
  // error asks for nine. An optional part that is present still has to be valid: an unknown
  // capability or a scope without a store fails the whole document.
  const Case failures[] = {
      {R"({"events":[{"id":"e","timestamp":0,"actor":"a","action":"x","outcome":"o"}]})", "missing field `reason`"},
      {R"({"events":[],"events":[]})", "duplicate field `events`"},
      {R"({"events":[["e",1,"a","x",null,null,null,"o"]]})", "struct GovernanceAuditEvent with 9 elements"},
      {R"({"events":[{"id":"e","timestamp":-1,"actor":"a","action":"x","outcome":"o","reason":"r"}]})", "expected u64"},
      {R"({"events":[{"id":"e","timestamp":0,"actor":"a","action":"x","capability":"read","outcome":"o","reason":"r"}]})",
       "unknown variant `read`"},
      {R"({"events":[{"id":"e","timestamp":0,"actor":"a","action":"x","scope":{},"outcome":"o","reason":"r"}]})",
       "missing field `store`"},
  };
  for (const auto& c : failures) {
    auto read = GovernanceAuditDocument::from_json_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().find(c.contains), std::string::npos) << read.error();
    EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
  }
}

TEST(GovernanceGenericValues, ObjectsListTheirKeysInByteOrder) {
  // The text comes from a generic JSON value, whose object keeps its keys sorted, so created_at
  // precedes id here although the document writer puts id first.
  const auto dump = [](const nlohmann::json& value) { return json::to_text(value).value(); };
  EXPECT_EQ(dump(to_value(sample_rule())),
            R"({"capability":"manage-schema","constraints":{"keyspace_types":["persistent","inmemory"],)"
            R"("semantic_models":["m1"]},"created_at":17,"created_by":"root","id":"policy-1",)"
            R"("principal_id":"principal-1","scope":{"keyspace":"orders","store":"shop"},"subject":"bob"})");
  EXPECT_EQ(dump(to_value(PolicyConstraints{})), "{}");
  // Empty revocations are left out of the generic form as well, matching the document writer.
  EXPECT_EQ(dump(to_value(KeyspaceGovernance{"s", "k", KeyspaceType::Persistent, "o", "c", 1, {}})),
            R"({"created_at":1,"keyspace":"k","keyspace_type":"persistent","original_creator_principal_id":"c",)"
            R"("owner_principal_id":"o","store":"s"})");
  EXPECT_EQ(dump(to_value(GovernanceAuditEvent{"e", 2, "a", "x", std::nullopt, Capability::ManageAccess,
                                               PolicyScope{"s", std::nullopt}, "o", "r"})),
            R"({"action":"x","actor":"a","capability":"manage-access","id":"e","outcome":"o","reason":"r",)"
            R"("scope":{"store":"s"},"timestamp":2})");
  PrincipalMap principals;
  principals["bob"] = PrincipalRecord{"p", "bob", false};
  EXPECT_EQ(dump(to_value(principals)), R"({"bob":{"id":"p","retired":false,"username":"bob"}})");
  // An empty list has to become an empty array; a default-constructed JSON value would print as
  // null instead.
  EXPECT_EQ(dump(to_value(std::vector<PolicyRule>{})), "[]");
}

}  // namespace
}  // namespace kestrova::governance
