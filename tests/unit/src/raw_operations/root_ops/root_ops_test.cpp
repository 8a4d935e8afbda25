#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/raw_operations/root_ops/admission.hpp"
#include "src/raw_operations/root_ops/persistent_keyspaces.hpp"
#include "src/raw_operations/root_ops/semantic_enrolment.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::raw_operations::root_ops {
namespace {

namespace fs = std::filesystem;
using Tokens = std::vector<std::string>;

// What the enrolment reads from a token list: the model after the first "model", or none when the first
// "semantic" is followed by "off" (the default model when there is no "model").
std::string enrolled_model(const Tokens& tokens) {
  const auto semantic = std::find(tokens.begin(), tokens.end(), "semantic");
  if (semantic != tokens.end() && semantic + 1 != tokens.end() && *(semantic + 1) == "off") return "none";
  const auto model = std::find(tokens.begin(), tokens.end(), "model");
  return model == tokens.end() || model + 1 == tokens.end() ? "default" : *(model + 1);
}

// Whatever "semantic" or "model" tokens an owner sends, the enrolment reads a model the policy allows, or
// none at all.
TEST(OwnerSemanticArguments, EnrolmentReadsOnlyWhatThePolicyAllows) {
  const Tokens base = {"create-keyspace", "store", "s", "keyspace", "k", "p", "n", "d", "n"};
  struct Case {
    Tokens extra;
    bool model_named;
    Tokens granted;
    std::string enrolled;
  };
  const std::vector<Case> cases = {
      {{}, false, {}, "none"},
      {{}, false, {"bge-base", "minilm"}, "bge-base"},
      {{"model", "minilm"}, true, {"minilm"}, "minilm"},
      {{"semantic", "off"}, false, {"bge-base"}, "none"},
      // A "semantic" that is not "off" before the owner's own "semantic off", or no off at all: without
      // granted models nothing is enrolled, with them only a granted model.
      {{"semantic", "on"}, false, {}, "none"},
      {{"semantic", "on", "semantic", "off"}, false, {}, "none"},
      {{"semantic", "on", "semantic", "off"}, false, {"bge-base"}, "none"},
      {{"semantic", "on"}, false, {"bge-base"}, "bge-base"},
      {{"semantic"}, false, {}, "none"},
      // "model" with nothing after it names no model; the key the enrolment then reads is no model's.
      {{"model"}, false, {"bge-base"}, "model"},
  };
  for (const auto& c : cases) {
    Tokens raw = base;
    raw.insert(raw.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(::testing::PrintToString(raw));
    const Tokens arguments = owner_semantic_arguments(raw, c.model_named, c.granted);
    EXPECT_EQ(enrolled_model(arguments), c.enrolled);
    EXPECT_TRUE(std::equal(base.begin(), base.end(), arguments.begin()));  // names and flags untouched
  }
}

class RootOpsFixture : public kestrova::testing::RuntimeFixture {
 protected:
  RootOpsFixture() : RuntimeFixture("kestrova_root_ops_") {}
};

TEST_F(RootOpsFixture, AdmissionForms) {
  credentials::Credentials record;
  record.owners.list.push_back(credentials::Owner{"", "", {}, {}, {}});
  record.owners.list.push_back(credentials::Owner{"alice", "apw", {}, {}, {}});
  credentials::SharedCredentials shared(record, nullptr);
  const auto superowner_only = [&](Caller caller) { return run(admit_superowner(caller, shared)).has_value(); };
  const auto account = [&](Caller caller) { return run(admit_account(caller, shared)).has_value(); };

  // No superowner exists: the empty pair is nobody's superowner, but it is that owner's.
  EXPECT_FALSE(superowner_only({"", ""}));
  EXPECT_TRUE(account({"", ""}));
  EXPECT_TRUE(account({"alice", "apw"}));
  EXPECT_FALSE(account({"Alice", "apw"}));
  EXPECT_FALSE(account({"alice ", "apw"}));
  EXPECT_EQ(run(match_governed_caller({"alice", "x"}, shared)).error(), CustomError(ErrorKind::InvalidCredentials));
  EXPECT_EQ(run(match_governed_caller({"alice", "apw"}, shared)), false);

  shared.try_write().value()->superowner = {"root", "rpw"};
  EXPECT_TRUE(superowner_only({"root", "rpw"}));
  EXPECT_FALSE(superowner_only({"alice", "apw"}));
  EXPECT_EQ(run(match_governed_caller({"root", "rpw"}, shared)), true);

  EXPECT_EQ(read_caller(protocol::RawRequest{{"w"}, {"root"}}).error(), CustomError(ErrorKind::InvalidRequest));
  EXPECT_EQ(read_caller(protocol::RawRequest{{"w"}, {"a", "b", "c"}})->password, "b");

  // Without governance the superowner is admitted and an owner refused with the reason.
  const GovernedScope scope{Capability::RemoveKeyspace, "shop", "carts", std::nullopt, std::nullopt};
  EXPECT_TRUE(run(decide_governed({"root", "rpw"}, true, scope, nullptr)));
  EXPECT_EQ(run(decide_governed({"alice", "apw"}, false, scope, nullptr)).error().stringify(),
            "Governance permission denied: capability 'remove-keyspace' on store 'shop', keyspace 'carts' "
            "(governance not initialized)");
}

TEST_F(RootOpsFixture, DetachedDirectoriesGoBackOrGo) {
  PersistentKeyspaces keyspaces(dir_ / "data");
  ASSERT_TRUE(keyspaces.add_new_store("s"));
  ASSERT_TRUE(run(keyspaces.add_new_store_and_keyspace("s", "k", {7}, 8388608, true)));
  { std::ofstream(dir_ / "data" / "s" / "k" / "file") << "data"; }
  EXPECT_TRUE(run(keyspaces.databases_exist("s", "k")));
  const auto entries = [&](const fs::path& path) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  auto detached = run(keyspaces.detach_keyspace("s", "k"));
  ASSERT_TRUE(detached);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "s" / "k"));
  EXPECT_FALSE(run(keyspaces.databases_exist("s", "k")));
  EXPECT_EQ(run(keyspaces.check_if_schema_empty("s", "k", "p")).error(), CustomError::keyspace_not_found("k"));
  run(detached->restore());
  EXPECT_EQ(entries(dir_ / "data" / "s"), (std::vector<std::string>{"k", "k__index__"}));
  EXPECT_EQ(entries(dir_ / "data" / "s" / "k"), (std::vector<std::string>{"file"}));
  EXPECT_TRUE(run(keyspaces.check_if_schema_empty("s", "k", "p")));

  auto store = run(keyspaces.detach_store("s"));
  ASSERT_TRUE(store);
  EXPECT_EQ(run(keyspaces.check_if_schema_empty("s", "k", "p")).error(), CustomError::store_not_found("s"));
  run(store->discard("Failed to remove store directory"));
  EXPECT_TRUE(fs::is_empty(dir_ / "data"));
  // Nothing left to move is no failure.
  auto nothing = run(keyspaces.detach_store("s"));
  ASSERT_TRUE(nothing);
  run(nothing->discard("Failed to remove store directory"));
  EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace kestrova::raw_operations::root_ops
