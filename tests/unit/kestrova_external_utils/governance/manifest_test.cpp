/*
 * Checks that policy manifests are read from JSON and YAML, and written back in both forms. The
 * two readers return either a manifest or an error text, and most tests compare that text whole,
 * position included. One sample manifest serves as the expected value for both readers and as
 * input for the writers, so a change to it affects all of those tests. The remaining tests cover
 * limits on size, alias expansion and nesting, and texts that YAML could take for something else.
 */
#include "kestrova_external_utils/governance/manifest.hpp"

#include <string>

#include <gtest/gtest.h>

#include "kestrova_external_utils/json/writer.hpp"

namespace kestrova::governance {
namespace {

// Covers the shapes the readers and writers must tell apart: a scope with and without a keyspace,
// and constraints with both lists, with one list and with none. The version is left at its
// default, which the expected texts show to be 1.
PolicyManifest sample_manifest() {
  PolicyManifest manifest;
  manifest.grants = {
      PolicyManifestRule{"alice", Capability::ManageSchema, PolicyScope{"shop", "orders"},
                         PolicyConstraints{{KeyspaceType::Persistent, KeyspaceType::Inmemory}, {"m1", "m2"}}},
      PolicyManifestRule{"bob", Capability::ProvisionKeyspace, PolicyScope{"shop", std::nullopt}, {}},
  };
  manifest.denials = {PolicyManifestRule{"bob", Capability::RemoveKeyspace, PolicyScope{"shop", std::nullopt},
                                         PolicyConstraints{{KeyspaceType::Distributed}, {}}}};
  return manifest;
}

// On an unexpected success this records a failure and returns an empty string, so that error() is
// never called on a result holding a value.
std::string json_error(std::string_view text) {
  auto read = manifest_from_json(text);
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::string() : read.error();
}

std::string yaml_error(std::string_view text) {
  auto read = manifest_from_yaml(text);
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::string() : read.error();
}

PolicyManifest yaml_ok(std::string_view text) {
  auto read = manifest_from_yaml(text);
  // GoogleTest evaluates the streamed operands when the check fails and not otherwise, so
  // read.error() is reached only if there is an error.
  EXPECT_TRUE(read.has_value()) << text << " -> " << read.error();
  return read.value_or(PolicyManifest{});
}

TEST(ManifestJson, ReadsObjectAndArrayForms) {
  EXPECT_EQ(manifest_from_json(R"({"version":1})"), PolicyManifest{});
  // Mixes the accepted variations: keys in another order, a capability written as an object
  // holding null, unknown keys inside scope and constraints, and a rule given as an array. That
  // array has three elements, because the constraints at its end may be left out.
  const std::string text =
      R"({"denials":[{"subject":"bob","capability":"remove-keyspace","scope":{"store":"shop"},)"
      R"("constraints":{"keyspace_types":["distributed"]}}],"version":1,"grants":[)"
      R"({"subject":"alice","capability":{"manage-schema":null},"scope":{"store":"shop","keyspace":"orders","x":[1]},)"
      R"("constraints":{"keyspace_types":["persistent","inmemory"],"semantic_models":["m1","m2"],"y":{}}},)"
      R"(["bob","provision-keyspace",{"store":"shop","keyspace":null}]]} )";
  EXPECT_EQ(manifest_from_json(text), sample_manifest());
  // The array form takes its values by position: version, grants, denials.
  EXPECT_EQ(manifest_from_json(R"([1,[],[]])"), PolicyManifest{});
}

TEST(ManifestJson, RefusesWhatIsNotAManifest) {
  // Unknown keys are refused in the manifest and in a rule, although scope and constraints skip
  // them. Columns count from 1 and here mostly point at the last character read: for
  // `{"version":4294967296}` the digits fill columns 12 to 21, so the error names 21. That number
  // is 2^32, one more than a u32 holds.
  const struct {
    std::string_view text;
    std::string message;
  } cases[] = {
      {R"({})", "missing field `version` at line 1 column 2"},
      {R"({"version":1,"extra":true})",
       "unknown field `extra`, expected one of `version`, `grants`, `denials` at line 1 column 20"},
      {R"({"version":1,"grants":[{"subject":"a","capability":"manage-schema","scope":{"store":"s"},"z":1}]})",
       "unknown field `z`, expected one of `subject`, `capability`, `scope`, `constraints` at line 1 column 92"},
      {R"({"version":1,"grants":[{"subject":"a","capability":"manage-schema","scope":null}]})",
       "invalid type: null, expected struct PolicyScope at line 1 column 79"},
      {R"({"version":1,"grants":[{"subject":"a","capability":"manage-schema","scope":{"store":"s"},)"
       R"("constraints":{"keyspace_types":["in-memory"]}}]})",
       "unknown variant `in-memory`, expected one of `inmemory`, `persistent`, `distributed` at line 1 column 133"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {R"([])", "invalid length 0, expected struct PolicyManifest with 3 elements at line 1 column 2"},
      {R"({"version":1,"grants":[["a","manage-schema"]]})",
       "invalid length 2, expected struct PolicyManifestRule with 4 elements at line 1 column 44"},
      {R"({"version":1} x)", "trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_error(c.text), c.message) << c.text;
}

TEST(ManifestText, BothReadersRefuseTextBeyondTheLimit) {
  const std::string padding(kMaxManifestBytes, ' ');
  // Both texts put 13 bytes in front of the padding, so each is 1048576 + 13 = 1048589 bytes long.
  // The limit applies to the raw text, even where the excess is just blanks.
  const std::string message = "document too large: 1048589 bytes, at most 1048576 bytes are accepted";
  EXPECT_EQ(json_error(R"({"version":1})" + padding), message);
  EXPECT_EQ(yaml_error("version: 1\n  " + padding), message);
  // Dropping 13 blanks brings the text to exactly 1048576 bytes, which shows that the limit itself
  // is still accepted.
  EXPECT_TRUE(manifest_from_json(R"({"version":1})" + padding.substr(13)).has_value());
}

TEST(ManifestYaml, ReadsBlockFlowTagsAndAliases) {
  // The second capability is a bare tag with no value after it, the `~` keyspace means none, and
  // the empty `constraints:` reads as no constraints. The denial takes its scope through the alias
  // `*shop`, so it must end up equal to the scope of bob's grant.
  const std::string text = R"(
version: 1
grants:
  - subject: alice
    capability: manage-schema
    scope: {store: shop, keyspace: orders, ignored: [1, 2]}
    constraints:
      keyspace_types: [persistent, inmemory]
      semantic_models: &models
        - m1
        - m2
  - subject: bob
    capability: !provision-keyspace
    scope: &shop
      store: shop
      keyspace: ~
    constraints:
denials:
  - {subject: bob, capability: 'remove-keyspace', scope: *shop, constraints: {keyspace_types: [distributed]}}
)";
  EXPECT_EQ(yaml_ok(text), sample_manifest());
  // A document-start marker with only the version, lists left empty.
  EXPECT_EQ(yaml_ok("--- {version: 1, grants: , denials: []}\n"), PolicyManifest{});
  EXPECT_EQ(yaml_ok("version: 1\ngrants:\ndenials:\n"), PolicyManifest{});
}

TEST(ManifestYaml, TextFieldsTakeAnyScalarAndNullKeyspacesAreStoreWide) {
  // Quoting decides what counts as null for a keyspace: plain `null`, `NULL` and an empty value
  // give none, whereas `"~"` is a keyspace with that name. Subject and store are text, so plain
  // `123` and `true` are kept as they are spelled. A leading plus sign on the version is accepted.
  const PolicyManifest manifest = yaml_ok(R"(version: +1
grants:
  - {subject: 123, capability: manage-access, scope: {store: 'null', keyspace: null}}
  - {subject: "x y", capability: manage-access, scope: {store: true, keyspace: NULL}}
  - {subject: a, capability: manage-access, scope: {store: s, keyspace: "~"}}
  - {subject: a, capability: manage-access, scope: {store: s, keyspace: }}
)");
  ASSERT_EQ(manifest.grants.size(), 4u);
  EXPECT_EQ(manifest.grants[0].subject, "123");
  EXPECT_EQ(manifest.grants[0].scope, (PolicyScope{"null", std::nullopt}));
  EXPECT_EQ(manifest.grants[1].subject, "x y");
  EXPECT_EQ(manifest.grants[1].scope, (PolicyScope{"true", std::nullopt}));
  EXPECT_EQ(manifest.grants[2].scope, (PolicyScope{"s", "~"}));
  EXPECT_EQ(manifest.grants[3].scope, (PolicyScope{"s", std::nullopt}));
}

TEST(ManifestYaml, RefusesWhatIsNotAManifest) {
  // Errors below the top level begin with the path to the value, such as `grants[0].capability`,
  // and positions point at the start of a value rather than its end: in `version: -1` that is
  // column 10. Unlike JSON, YAML refuses a sequence in place of a manifest or rule. A lone `---`
  // does open a document, so it lacks a version instead of ending too early.
  const struct {
    std::string_view text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {"  # only a comment\n", "EOF while parsing a value"},
      {"---\n", "missing field `version` at line 2 column 1"},
      {"version: 1\n---\nversion: 1\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"- 1\n", "invalid type: sequence, expected struct PolicyManifest at line 1 column 1"},
      {"version: 1\nextra: 2\n", "unknown field `extra`, expected one of `version`, `grants`, `denials` at line 2 column 1"},
      {"version: 1\nversion: 1\n", "duplicate field `version` at line 2 column 1"},
      {"version: '1'\n", "version: invalid type: string \"1\", expected u32 at line 1 column 10"},
      {"version: -1\n", "version: invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {"version: 4294967296\n", "version: invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"version: 1.5\n", "version: invalid type: string \"1.5\", expected u32 at line 1 column 10"},
      {"version: 1\ngrants: {}\n", "grants: invalid type: map, expected a sequence at line 2 column 9"},
      {"version: 1\ngrants: [[]]\n", "grants[0]: invalid type: sequence, expected struct PolicyManifestRule at line 2 column 10"},
      {"version: 1\ngrants: [{subject: a, capability: manage-schema}]\n", "grants[0]: missing field `scope` at line 2 column 10"},
      {"version: 1\ngrants: [{subject: a, capability: Manage-Schema, scope: {store: s}}]\n",
       "grants[0].capability: unknown variant `Manage-Schema`, expected one of `provision-keyspace`, `remove-keyspace`, "
       "`manage-snapshots`, `manage-semantic`, `manage-schema`, `manage-access` at line 2 column 35"},
      {"version: 1\ngrants: [{subject: a, capability: {x: 1}, scope: {store: s}}]\n",
       "grants[0].capability: invalid type: map, expected a YAML tag starting with '!' at line 2 column 35"},
      {"version: 1\ngrants: [{subject: a, capability: !manage-schema x, scope: {store: s}}]\n",
       "grants[0].capability: invalid type: string \"x\", expected unit at line 2 column 35"},
      {"version: 1\ngrants: [{subject: ~, capability: manage-schema, scope: {store: s}}]\n",
       "grants[0].subject: invalid type: unit value, expected a string at line 2 column 20"},
      {"version: 1\ngrants: [{subject: a, capability: manage-schema, scope: {}}]\n",
       "grants[0].scope: missing field `store` at line 2 column 57"},
      {"version: 1\ndenials: [{subject: a, capability: manage-schema, scope: {store: s},"
       " constraints: {keyspace_types: [in-memory]}}]\n",
       "denials[0].constraints.keyspace_types[0]: unknown variant `in-memory`, expected one of `inmemory`, `persistent`, "
       "`distributed` at line 2 column 101"},
      {"version: [1\n", "end of sequence flow not found at line 2 column 1"},
      {"version: *nowhere\n", "the referenced anchor is not defined at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_error(c.text), c.message) << c.text;
}

// One anchored rule naming a thousand models, aliased twenty thousand times: about 100 KiB of text that
// stands for twenty million model names. The reader stops once the expansion passes its bound. Nesting is
// refused long before the parser's own recursion grows deep.
TEST(ManifestYaml, AliasExpansionAndNestingAreBounded) {
  std::string rule = "&r {subject: a, capability: manage-access, scope: {store: s}, constraints: {semantic_models: [";
  for (int i = 0; i < 1000; ++i) rule += (i ? ", model" : "model") + std::to_string(i);
  rule += "]}}";
  std::string expanded = "version: 1\ngrants: [" + rule;
  // Each alias adds 4 bytes, so 20000 of them add 80000 and the text stays below the 200 KiB
  // asserted next. The model names in the rule come to 7890 bytes, and 20001 copies of them to
  // about 158 million, far past the bound of 33554432.
  for (int i = 0; i < 20000; ++i) expanded += ", *r";
  expanded += "]\n";
  ASSERT_LT(expanded.size(), 200u * 1024);
  const std::string expansion_error = yaml_error(expanded);
  EXPECT_NE(expansion_error.find("aliases expand the document beyond 33554432 bytes"), std::string::npos)
      << expansion_error.substr(0, 300);
  // The same rule aliased a few times is read as often as it is named.
  const PolicyManifest few = yaml_ok("version: 1\ngrants: [" + rule + ", *r, *r]\n");
  // One grant comes from the anchored rule itself and two from its aliases.
  ASSERT_EQ(few.grants.size(), 3u);
  EXPECT_EQ(few.grants[2].constraints.semantic_models.size(), 1000u);

  const std::string deep = "version: 1\ngrants: " + std::string(500, '[') + std::string(500, ']') + "\n";
  // The first 40 characters stop in the middle of "column", so the test does not depend on the
  // exact depth at which the reader gives up.
  EXPECT_EQ(yaml_error(deep).substr(0, 40), "recursion limit exceeded at line 2 colum");
}

TEST(ManifestWriters, JsonValueListsKeysInByteOrder) {
  // Sorting applies to object keys alone: the lists keep their order, so "persistent" stays ahead
  // of "inmemory". A missing keyspace and empty constraint lists are left out, but the constraints
  // object is written even when it has nothing in it.
  EXPECT_EQ(json::to_text(to_value(sample_manifest())).value(),
            R"({"denials":[{"capability":"remove-keyspace","constraints":{"keyspace_types":["distributed"]},)"
            R"("scope":{"store":"shop"},"subject":"bob"}],"grants":[{"capability":"manage-schema","constraints":)"
            R"({"keyspace_types":["persistent","inmemory"],"semantic_models":["m1","m2"]},"scope":{"keyspace":"orders",)"
            R"("store":"shop"},"subject":"alice"},{"capability":"provision-keyspace","constraints":{},"scope":)"
            R"({"store":"shop"},"subject":"bob"}],"version":1})");
}

TEST(ManifestWriters, YamlIsBlockStyleWithEmptyCollectionsInline) {
  PolicyManifest manifest = sample_manifest();
  // With the denials gone, the expected text shows both inline forms: `[]` for this list and `{}`
  // for bob's constraints. Fields come in declared order rather than sorted, and the text ends
  // without a newline.
  manifest.denials.clear();
  EXPECT_EQ(manifest_to_yaml(manifest).value(), R"(version: 1
grants:
  - subject: alice
    capability: manage-schema
    scope:
      store: shop
      keyspace: orders
    constraints:
      keyspace_types:
        - persistent
        - inmemory
      semantic_models:
        - m1
        - m2
  - subject: bob
    capability: provision-keyspace
    scope:
      store: shop
    constraints: {}
denials: [])");
}

// Whatever the texts hold, both forms read back what was written.
TEST(ManifestWriters, BothFormsRoundTripAwkwardTexts) {
  // Gathers texts that a plain YAML scalar would change or break: null and boolean words, numbers,
  // indicator characters, outer blanks, control characters, and line breaks beyond the newline
  // such as U+0085 and U+2028.
  const std::string texts[] = {"",     "null", "~",    "NULL",   "123",   "-1.5",  "true",  "yes",  "a: b",
                               "- x",  "#c",   " lead", "trail ", "ü€😀", "tab\t", "nl\nx", "!t",   "&a",
                               "*a",   "'",    "\"",   "x#y",    "a:b",   "-",     "?",     "[x]",  "{x}",
                               "%d",   "@",    "`",    ".5",     "0x1f",  "\x01",  "\x7f",  "a\\b", "\xc2\x85", "\r",
                               "a\rb", "\xe2\x80\xa8", "\xef\xbb\xbfx"};
  PolicyManifest manifest;
  for (const auto& text : texts) {
    // Each text is used as subject, store, keyspace and model name. The keyspace is the strictest
    // place, since an unquoted "null", "~" or empty text would come back as no keyspace at all.
    manifest.grants.push_back(
        PolicyManifestRule{text, Capability::ManageAccess, PolicyScope{text, text}, PolicyConstraints{{}, {text, text}}});
  }
  manifest.denials = sample_manifest().denials;
  const auto yaml = manifest_to_yaml(manifest);
  ASSERT_TRUE(yaml.has_value()) << yaml.error();
  EXPECT_EQ(manifest_from_yaml(*yaml), manifest) << *yaml;
  const auto json = json::to_text(to_value(manifest));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(manifest_from_json(*json), manifest);
}

}  // namespace
}  // namespace kestrova::governance
