/*
 * Checks the helpers that pick arguments out of a policy command's tokens and build its error
 * reply. Lookups go by keyword, not by position, and the match is case-sensitive. A policy
 * document is then parsed in the format named beside it, and failures are compared as exact text.
 */
#include "src/raw_operations/governance_ops/arguments.hpp"

#include <gtest/gtest.h>

namespace kestrova::raw_operations::governance_ops {
namespace {

using Tokens = std::vector<std::string>;

TEST(PolicyArguments, TokenIsTheValueAfterTheFirstKeyword) {
  // A keyword in last place has no value, which gives the same result as an absent keyword.
  EXPECT_EQ(token(Tokens{"policy-grant", "owner"}, "owner"), std::nullopt);
  EXPECT_EQ(token(Tokens{"policy-grant", "owner", "alice", "owner", "bob"}, "owner"), "alice");
  EXPECT_EQ(token(Tokens{"policy-grant", "Owner", "alice"}, "owner"), std::nullopt);
  // The value is taken as it stands, even when it is itself a keyword.
  EXPECT_EQ(token(Tokens{"policy-grant", "store", "owner"}, "store"), "owner");
  EXPECT_EQ(token(Tokens{"owner", "x"}, "owner"), "x");  // the command word is searched too
}

TEST(PolicyArguments, ValuesAfterStopAtTheNextKeyword) {
  // Collection ends at words such as store, model, action and document, or at the keyword
  // repeated, but "format" is collected as a value. An absent keyword and one with nothing after
  // it both give an empty list.
  const struct {
    Tokens tokens;
    std::string keyword;
    Tokens values;
  } cases[] = {
      {{"policy-grant", "models", "m1", "m2", "store", "s1"}, "models", {"m1", "m2"}},
      {{"policy-grant", "models", "model", "m1"}, "models", {}},
      {{"policy-grant", "owner", "a"}, "types", {}},
      {{"policy-grant", "types"}, "types", {}},
      {{"policy-grant", "types", "inmemory", "format", "persistent", "action", "x"}, "types",
       {"inmemory", "format", "persistent"}},
      {{"policy-grant", "types", "a", "types", "b"}, "types", {"a"}},
      {{"policy-grant", "types", "a", "document", "b"}, "types", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(values_after(c.tokens, c.keyword), c.values) << c.tokens.size();
}

TEST(PolicyArguments, ManifestTakesDocumentAndFormat) {
  const std::string json = R"({"version":1})";
  // JSON is assumed when no format is given or "format" has no value. A document holding just
  // version 1 equals a default manifest.
  EXPECT_EQ(manifest(Tokens{"policy-apply", "document", json}), governance::PolicyManifest{});
  EXPECT_EQ(manifest(Tokens{"policy-apply", "document", json, "format"}), governance::PolicyManifest{});
  EXPECT_EQ(manifest(Tokens{"policy-apply", "format", "json", "document", json}), governance::PolicyManifest{});
  EXPECT_EQ(manifest(Tokens{"format", "yml", "policy-apply", "document", "version: 1"}), governance::PolicyManifest{});
  EXPECT_EQ(manifest(Tokens{"policy-apply", "document", "version: 1", "format", "yaml"}), governance::PolicyManifest{});

  // A missing document is reported before any parsing, whereas an empty string counts as a
  // document and fails in the parser. Format names are case-sensitive, so YAML is refused although
  // yaml and yml are accepted.
  const struct {
    Tokens tokens;
    std::string message;
  } failures[] = {
      {{"policy-apply"}, "missing policy document"},
      {{"policy-apply", "format", "yaml", "document"}, "missing policy document"},
      {{"policy-apply", "format", "YAML", "document", "version: 1"}, "unsupported policy format: YAML"},
      {{"policy-apply", "document", "version: 1"}, "invalid JSON policy document: expected value at line 1 column 1"},
      {{"policy-apply", "document", "", "format", "yaml"}, "invalid YAML policy document: EOF while parsing a value"},
      {{"policy-apply", "document", "---", "format", "yaml"},
       "invalid YAML policy document: missing field `version` at line 1 column 1"},
  };
  for (const auto& c : failures) EXPECT_EQ(manifest(c.tokens).error(), c.message) << c.tokens.back();
}

TEST(PolicyArguments, FailureIsTheBareEnvelope) {
  EXPECT_EQ(failure("missing store"), R"({"status":false,"payload":null,"error":"missing store"})");
}

}  // namespace
}  // namespace kestrova::raw_operations::governance_ops
