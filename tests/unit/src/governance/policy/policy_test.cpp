/*
 * Exercises how governance rules are turned from manifest form into stored form, compared,
 * previewed and changed. The first groups call plain functions on values built by the helpers
 * below and on the state from sample_state. The PolicyChanges tests put such a state behind a
 * shared handle, drive changes through run(), and then compare a snapshot of memory with the files
 * on disk. Rules name an owner in a manifest and a principal id once stored, so to_manifest_rules
 * is the way back when a test compares the two. Save failures are provoked by placing a directory
 * where the temporary file would go.
 */
#include "src/governance/policy/functions.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "kestrova_external_utils/json/writer.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "tests/unit/src/governance/support/fixture.hpp"

namespace kestrova::governance::policy {
namespace {

using C = Capability;
using K = KeyspaceType;
using state::SharedGovernance;

// Builds a rule in manifest form: it names its subject but has no id, principal id or creator.
// Leaving the keyspace out gives a store-wide scope.
PolicyManifestRule manifest_rule(std::string subject, C capability, std::string store,
                                 std::optional<std::string> keyspace = std::nullopt, PolicyConstraints constraints = {}) {
  return PolicyManifestRule{std::move(subject), capability, PolicyScope{std::move(store), std::move(keyspace)},
                            std::move(constraints)};
}

// Builds a rule as the document holds it. The 7 and "root" are the same for each rule made here,
// so two such rules differ only by the arguments.
PolicyRule stored_rule(std::string id, std::string principal, std::string subject, C capability, std::string store,
                       std::optional<std::string> keyspace = std::nullopt, PolicyConstraints constraints = {}) {
  return PolicyRule{std::move(id), std::move(principal), std::move(subject), capability,
                    PolicyScope{std::move(store), std::move(keyspace)}, std::move(constraints), 7, "root"};
}

// alice owns shop/orders (in memory) and shop/ledger (persistent); carol's principal is retired.
GovernanceState sample_state() {
  GovernanceState state;
  auto& d = state.document;
  // The map key is the owner's name, while resources and rules refer to the short id in the
  // record, such as "pa". The last field is the retired flag.
  d.principals["alice"] = PrincipalRecord{"pa", "alice", false};
  d.principals["bob"] = PrincipalRecord{"pb", "bob", false};
  d.principals["carol"] = PrincipalRecord{"pc", "carol", true};
  // Order matters to the tests: PreviewAgreesWithTheMutation reads orders as resources[0]. The
  // empty last field is creator_revocations, so alice starts with her full authority as owner.
  d.resources = {KeyspaceGovernance{"shop", "orders", K::Inmemory, "pa", "pa", 1, {}},
                 KeyspaceGovernance{"shop", "ledger", K::Persistent, "pa", "pa", 1, {}}};
  // g2 is store-wide because check_manifest refuses provision-keyspace with a keyspace, and it
  // carries constraints so that plans have some to print. Tests also refer to these rules by
  // position.
  d.grants = {stored_rule("g1", "pa", "alice", C::ManageAccess, "shop"),
              stored_rule("g2", "pb", "bob", C::ProvisionKeyspace, "shop", std::nullopt, {{K::Persistent}, {"m"}})};
  d.denials = {stored_rule("d1", "pb", "bob", C::RemoveKeyspace, "shop", "orders")};
  return state;
}

TEST(Materialisation, MakesRulesForActivePrincipalsOnly) {
  const GovernanceState state = sample_state();
  // Lists the keyspace types as persistent, then in-memory. The round trip below has to keep that
  // order, since rule comparison is sensitive to it.
  const auto wanted = manifest_rule("alice", C::ManageSchema, "shop", "orders", {{K::Persistent, K::Inmemory}, {"m1"}});
  const auto first = materialize_rule(state.document, wanted, "root");
  const auto second = materialize_rule(state.document, wanted, "root");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->principal_id, "pa");
  EXPECT_EQ(first->subject, "alice");
  EXPECT_EQ(first->created_by, "root");
  // The prefix "policy-" has 7 characters, so a length of 39 leaves 32 for the part that makes the
  // id unique.
  EXPECT_TRUE(first->id.starts_with("policy-") && first->id.size() == 39) << first->id;
  // The same input gives a new id on each call, so an id cannot be used to recognise equal rules.
  EXPECT_NE(first->id, second->id);
  // Converting back drops id, principal id and creator, which is why two rules with different ids
  // both equal the manifest rule they came from.
  EXPECT_EQ(to_manifest_rules({*first, *second}), (std::vector{wanted, wanted}));

  // A retired owner gets the same error as an unknown one, and names are matched with their case:
  // "Alice" does not find alice.
  for (const char* subject : {"carol", "Alice", "nobody", ""}) {
    EXPECT_EQ(materialize_rule(state.document, manifest_rule(subject, C::ManageSchema, "s"), "root").error(),
              std::string("owner ") + subject + " is not registered");
  }
  // One bad rule fails the whole list, even though the first rule is valid. The error names the
  // first owner that cannot be resolved, nobody, and not the later zed.
  const auto rules = materialize_rules(
      state.document, {wanted, manifest_rule("nobody", C::ManageSchema, "s"), manifest_rule("zed", C::ManageAccess, "s")},
      "root");
  EXPECT_EQ(rules.error(), "owner nobody is not registered");
  // An empty list is a valid input and gives an empty result, not an error.
  EXPECT_EQ(materialize_rules(state.document, {}, "root").value(), std::vector<PolicyRule>{});
}

TEST(RuleLists, DifferenceKeepsOrderAndRepeatsAndComparesEveryField) {
  const auto a = manifest_rule("alice", C::ManageSchema, "shop");
  const auto a_keyspace = manifest_rule("alice", C::ManageSchema, "shop", "orders");
  const auto types_pi = manifest_rule("alice", C::ManageSchema, "shop", std::nullopt, {{K::Persistent, K::Inmemory}, {}});
  const auto types_ip = manifest_rule("alice", C::ManageSchema, "shop", std::nullopt, {{K::Inmemory, K::Persistent}, {}});
  // The single a on the right cancels both copies on the left. types_pi survives because types_ip
  // holds the same keyspace types in the other order, which makes it a different rule.
  EXPECT_EQ(rules_not_in({a, a_keyspace, a, types_pi}, {a, types_ip}), (std::vector{a_keyspace, types_pi}));
  // With nothing to subtract the left list comes back as it was, with a_keyspace still in it
  // twice.
  EXPECT_EQ(rules_not_in({a_keyspace, types_ip, a_keyspace}, {}), (std::vector{a_keyspace, types_ip, a_keyspace}));
  EXPECT_TRUE(rules_not_in({a, a}, {a}).empty());
}

TEST(RuleLists, KeyspaceTypeWords) {
  // Two spellings lead to Inmemory, and repeats are kept: four words give four types in the same
  // order.
  EXPECT_EQ(parse_keyspace_types(std::vector<std::string>{"in-memory", "persistent", "inmemory", "distributed"}).value(),
            (std::vector{K::Inmemory, K::Persistent, K::Inmemory, K::Distributed}));
  // Parsing stops being lenient at case: InMemory is unknown although inmemory is accepted. It is
  // also the first bad word, so it is reported and bogus is not.
  EXPECT_EQ(parse_keyspace_types(std::vector<std::string>{"persistent", "InMemory", "bogus"}).error(),
            "unknown keyspace type: InMemory");
  EXPECT_TRUE(parse_keyspace_types(std::vector<std::string>{}).value().empty());
}

TEST(RuleLists, RemovingMatchingRulesComparesPrincipalCapabilityAndScopeOnly) {
  std::vector<PolicyRule> rules = {
      stored_rule("1", "pa", "alice", C::ManageSchema, "shop"),
      stored_rule("2", "pa", "other name", C::ManageSchema, "shop", std::nullopt, {{K::Persistent}, {"m"}}),
      stored_rule("3", "pa", "alice", C::ManageSchema, "shop", "orders"),
      stored_rule("4", "pb", "bob", C::ManageSchema, "shop"),
      stored_rule("5", "pa", "alice", C::ManageAccess, "shop"),
      stored_rule("6", "pa", "alice", C::ManageSchema, "other"),
  };
  // Captures the list by reference, so each call shows the ids left after the latest removal.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& rule : rules) out.push_back(rule.id);
    return out;
  };
  // Rule 2 goes together with rule 1 although its subject and constraints differ. Rule 3 differs
  // in keyspace, 4 in principal, 5 in capability and 6 in store, so they stay.
  remove_matching_rules(rules, "pa", C::ManageSchema, PolicyScope{"shop", std::nullopt});
  EXPECT_EQ(ids(), (std::vector<std::string>{"3", "4", "5", "6"}));
  // No rule names carts, so nothing is removed. Scopes have to be equal; one does not match
  // because it lies in the same store.
  remove_matching_rules(rules, "pa", C::ManageSchema, PolicyScope{"shop", "carts"});
  EXPECT_EQ(ids(), (std::vector<std::string>{"3", "4", "5", "6"}));
  remove_matching_rules(rules, "pa", C::ManageSchema, PolicyScope{"shop", "orders"});
  EXPECT_EQ(ids(), (std::vector<std::string>{"4", "5", "6"}));
}

TEST(ManifestPlan, ChecksVersionAndProvisionScopeFirst) {
  // The manifest breaks three rules at once: version, provisioning scope and owner. Correcting
  // them one at a time shows the order in which they are checked.
  PolicyManifest manifest;
  manifest.version = 2;
  manifest.denials = {manifest_rule("nobody", C::ProvisionKeyspace, "shop", "orders")};
  EXPECT_EQ(check_manifest(manifest), "unsupported manifest version 2");
  manifest.version = 1;
  EXPECT_EQ(check_manifest(manifest), "provision-keyspace must use store scope (owner nobody, store shop)");
  manifest.denials[0].scope.keyspace.reset();
  // The owner is still unknown here, yet check_manifest accepts the manifest, since it is given no
  // state to look owners up in. The plan call below, which has the principals, reports it.
  EXPECT_EQ(check_manifest(manifest), std::nullopt);
  EXPECT_EQ(plan(sample_state(), manifest).error(), "owner nobody is not registered");
}

TEST(ManifestPlan, ListsWhatApplyingWouldAddAndRemove) {
  const GovernanceState state = sample_state();
  PolicyManifest same;
  // Takes the manifest from the stored rules themselves, so it asks for exactly what is already in
  // force and the plan has to be empty.
  same.grants = to_manifest_rules(state.document.grants);
  same.denials = to_manifest_rules(state.document.denials);
  // The comparison is on text, so key order counts: the keys are alphabetical, as in a default
  // nlohmann object.
  const std::string empty_plan =
      R"({"denials_to_add":[],"denials_to_remove":[],"grants_to_add":[],"grants_to_remove":[],"valid":true})";
  EXPECT_EQ(json::to_text(plan(state, same).value()).value(), empty_plan);

  // Nothing submitted: every stored rule goes.
  EXPECT_EQ(json::to_text(plan(state, PolicyManifest{}).value()).value(),
            R"({"denials_to_add":[],"denials_to_remove":[{"capability":"remove-keyspace","constraints":{},)"
            R"("scope":{"keyspace":"orders","store":"shop"},"subject":"bob"}],"grants_to_add":[],"grants_to_remove":[)"
            R"({"capability":"manage-access","constraints":{},"scope":{"store":"shop"},"subject":"alice"},)"
            R"({"capability":"provision-keyspace","constraints":{"keyspace_types":["persistent"],)"
            R"("semantic_models":["m"]},"scope":{"store":"shop"},"subject":"bob"}],"valid":true})");

  // A new rule listed twice is added twice; a stored rule with its constraints reordered is replaced.
  PolicyManifest changed = same;
  const auto twice = manifest_rule("alice", C::ManageSchema, "shop", "orders");
  // same.grants[0] is kept and therefore appears in neither list. same.grants[1] is left out and
  // has to show up as a removal, while the new rule is reported once for each time it is listed.
  changed.grants = {twice, same.grants[0], twice};
  const auto value = plan(state, changed).value();
  EXPECT_EQ(value["grants_to_add"], to_value(std::vector{twice, twice}));
  EXPECT_EQ(value["grants_to_remove"], to_value(std::vector{same.grants[1]}));
  EXPECT_EQ(value["denials_to_add"], nlohmann::json::array());
}

// Adds a shared state and a way to read the saved document back. The file paths and run() come
// from the base fixture.
class PolicyChanges : public testing::GovernanceFixture {
 protected:
  // Only builds the state in memory and writes no file, so a policy file that exists later was put
  // there by the test or by a change under test.
  GovernanceHandle make_governance(GovernanceState state = sample_state()) {
    return std::make_shared<SharedGovernance>(files_, std::move(state));
  }

  // A failed read is recorded as a test failure and yields an empty document, so the caller's
  // comparison still runs instead of ending in an access to a missing value.
  GovernanceDocument stored_document() {
    auto stored = traits::read_from_file<GovernanceDocument>(files_.policy_path);
    EXPECT_TRUE(stored.has_value()) << stored.error().to_string();
    return stored.value_or(GovernanceDocument{});
  }
};

TEST_F(PolicyChanges, ApplyReplacesEveryRuleRecordsOneEventAndSaves) {
  const auto g = make_governance();
  PolicyManifest manifest;
  // The first two rules are identical on purpose: duplicates are not merged, so three grants are
  // counted below and each copy gets its own id.
  manifest.grants = {manifest_rule("alice", C::ManageAccess, "shop"), manifest_rule("alice", C::ManageAccess, "shop"),
                     manifest_rule("bob", C::ManageSchema, "shop", "orders", {{K::Inmemory}, {}})};
  const auto applied = run(apply_manifest(g, "root", manifest));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(applied->grants, 3u);
  EXPECT_EQ(applied->denials, 0u);

  const GovernanceState after = snapshot(g);
  EXPECT_EQ(to_manifest_rules(after.document.grants), manifest.grants);
  EXPECT_TRUE(after.document.denials.empty());
  // Even the rule that was stored before is made anew.
  EXPECT_NE(after.document.grants[0].id, "g1");
  EXPECT_NE(after.document.grants[0].id, after.document.grants[1].id);
  // Applying a manifest replaces rules only. Principals and keyspace ownership have to come out as
  // they went in.
  EXPECT_EQ(after.document.principals, sample_state().document.principals);
  EXPECT_EQ(after.document.resources, sample_state().document.resources);
  // One event stands for the whole manifest, not one for each rule. That is why subject,
  // capability and scope are empty below.
  ASSERT_EQ(after.audit.events.size(), 1u);
  const auto& event = after.audit.events[0];
  EXPECT_EQ(event.actor, "root");
  EXPECT_EQ(event.action, "manifest-apply");
  EXPECT_EQ(event.subject, std::nullopt);
  EXPECT_EQ(event.capability, std::nullopt);
  EXPECT_EQ(event.scope, std::nullopt);
  EXPECT_EQ(event.outcome, "success");
  EXPECT_EQ(event.reason, "governance manifest replaced grants and denials");
  EXPECT_EQ(stored_document(), after.document);
}

TEST_F(PolicyChanges, ApplyRefusalsChangeNothing) {
  const auto g = make_governance();
  PolicyManifest manifest;
  manifest.grants = {manifest_rule("alice", C::ManageAccess, "shop")};
  // The grant is valid and only the denial names a retired owner. Refusing both shows that the two
  // lists are resolved before either is replaced.
  manifest.denials = {manifest_rule("carol", C::ManageAccess, "shop")};
  EXPECT_EQ(run(apply_manifest(g, "root", manifest)).error(), "owner carol is not registered");
  manifest.version = 0;
  EXPECT_EQ(run(apply_manifest(g, "root", manifest)).error(), "unsupported manifest version 0");
  // The manifest is checked before the handle, so a null handle with version 0 still reports the
  // version. Only with version 1 does the missing state come to light.
  EXPECT_EQ(run(apply_manifest(nullptr, "root", manifest)).error(), "unsupported manifest version 0");
  manifest.version = 1;
  EXPECT_EQ(run(apply_manifest(nullptr, "root", manifest)).error(), "governance not initialized");
  EXPECT_EQ(run(plan_manifest(nullptr, manifest)).error(), "governance not initialized");
  EXPECT_EQ(snapshot(g).document, sample_state().document);
  EXPECT_TRUE(snapshot(g).audit.events.empty());
  // A refusal must not save either. The file was never written in this test, so its mere presence
  // would show a save.
  EXPECT_FALSE(std::filesystem::exists(files_.policy_path));
}

TEST_F(PolicyChanges, ApplyRecoversAnUnhealthyState) {
  GovernanceState unhealthy = sample_state();
  unhealthy.healthy = false;
  const auto g = make_governance(unhealthy);
  RuleTarget target{"alice", C::ManageSchema, PolicyScope{"shop", std::nullopt}, {}};
  // The last two arguments are add and denials, so true, false means adding a grant. An unhealthy
  // state refuses this single change.
  EXPECT_EQ(run(mutate_rule(g, "root", "policy-grant", target, true, false)).error(),
            "governance state is unhealthy; recover it with policy-apply");
  // Even an empty manifest recovers the state, because apply replaces the rules as a whole. The
  // same mutation that was refused above then succeeds.
  ASSERT_TRUE(run(apply_manifest(g, "root", PolicyManifest{})).has_value());
  EXPECT_TRUE(snapshot(g).healthy);
  EXPECT_TRUE(run(mutate_rule(g, "root", "policy-grant", target, true, false)).has_value());
  EXPECT_EQ(stored_document(), snapshot(g).document);
}

// An apply whose save fails leaves the previous rules in force and the previous policy file on disk, also
// when the state was unhealthy and its file unreadable.
TEST_F(PolicyChanges, ApplyThatCannotBeSavedLeavesThePreviousPolicy) {
  PolicyManifest manifest;
  manifest.grants = {manifest_rule("bob", C::ManageSchema, "shop")};
  for (const bool healthy : {true, false}) {
    SCOPED_TRACE(healthy ? "healthy" : "unhealthy");
    // Clears what the previous pass left behind, so that its blocked policy file cannot be the
    // reason for the next pass's first failure.
    std::filesystem::remove_all(dir_);
    GovernanceState before = sample_state();
    before.healthy = healthy;
    const auto g = make_governance(before);
    // The healthy pass starts from a real encoded document, the other from text that is no
    // document at all.
    const std::string policy_bytes = healthy ? traits::encode_padded(*before.document.to_json_text(), 4096)
                                             : std::string("not a governance file");
    write_file(files_.policy_path, policy_bytes);
    // Makes the temporary audit name a directory with something in it, so it can neither be opened
    // as a file nor be cleared by a plain remove.
    std::filesystem::create_directories(files_.audit_path + ".tmp/blocker");

    EXPECT_FALSE(run(apply_manifest(g, "root", manifest)).has_value());
    const GovernanceState after = snapshot(g);
    EXPECT_EQ(after.document, before.document);
    EXPECT_EQ(after.healthy, healthy);
    EXPECT_TRUE(after.audit.events.empty());
    // Compares bytes, not documents. In the unhealthy pass the old content cannot be produced by
    // encoding before.document, so the bytes themselves have to survive the failed apply.
    EXPECT_EQ(read_file(files_.policy_path), policy_bytes);

    // The policy file itself cannot be replaced.
    std::filesystem::remove_all(files_.audit_path + ".tmp");
    // The audit blocker is gone by now, which leaves the policy file as the cause of this second
    // failure.
    std::filesystem::create_directories(files_.policy_path + ".tmp/blocker");
    EXPECT_FALSE(run(apply_manifest(g, "root", manifest)).has_value());
    EXPECT_EQ(snapshot(g).document, before.document);
    EXPECT_EQ(read_file(files_.policy_path), policy_bytes);
  }
}

// Each step is previewed and then made on the same state: the preview's "would_change" is the mutation's
// "changed", through rule changes, the owner's own authority and changes that find nothing to change.
TEST_F(PolicyChanges, PreviewAgreesWithTheMutation) {
  const auto g = make_governance();
  // The rows share one state and depend on their order. For example, the third row withdraws
  // alice's authority over orders, so the fourth finds nothing to do and the fifth can restore it.
  const struct {
    const char* word;
    C capability;
    std::optional<std::string> keyspace;
    bool changed;
    bool creator_authority;
  } steps[] = {
      {"policy-grant", C::ManageSchema, std::nullopt, true, false},
      {"policy-grant", C::ManageSchema, std::nullopt, true, false},     // replaced by a new rule
      {"policy-revoke", C::ManageSchema, "orders", true, true},         // the owner's authority withdrawn
      {"policy-revoke", C::ManageSchema, "orders", false, true},        // already withdrawn
      {"policy-grant", C::ManageSchema, "orders", true, true},          // restored, no rule added
      {"policy-grant", C::ManageSchema, "orders", false, true},         // nothing withdrawn any more
      {"policy-grant", C::ManageSnapshots, "ledger", true, false},      // persistent: ownership gives no snapshots
      {"policy-revoke", C::ManageSnapshots, "ledger", true, false},
      {"policy-revoke", C::ManageSnapshots, "ledger", false, false},
      {"policy-revoke", C::ManageSnapshots, "orders", true, true},      // in memory: it does
      {"policy-deny", C::RemoveKeyspace, std::nullopt, true, false},
      {"policy-deny", C::RemoveKeyspace, "orders", true, false},        // denials never touch ownership
      {"policy-remove-denial", C::RemoveKeyspace, std::nullopt, true, false},
      {"policy-remove-denial", C::RemoveKeyspace, std::nullopt, false, false},
      {"policy-revoke", C::ManageSchema, std::nullopt, true, false},
      {"policy-revoke", C::ManageAccess, "orders", false, false},       // the store-wide grant is another rule
  };
  for (const auto& step : steps) {
    const std::string word = step.word;
    SCOPED_TRACE(word + " " + std::string(to_text(step.capability)) + " " + step.keyspace.value_or("-"));
    // The two flags are derived from the command word: policy-remove-denial, for instance, gives
    // add false and denials true.
    const bool add = word == "policy-grant" || word == "policy-deny";
    const bool denials = word == "policy-deny" || word == "policy-remove-denial";
    // Each target carries constraints, also when removing. They play no part in finding the rule
    // to remove, only in the rule that is added.
    RuleTarget target{"alice", step.capability, PolicyScope{"shop", step.keyspace}, {{K::Inmemory}, {"m"}}};
    // Has to come before the mutation. After the first revoke on orders, say, the same preview
    // would answer false, as the fourth row shows.
    const auto previewed = preview(snapshot(g), target, add, denials);
    ASSERT_TRUE(previewed.has_value()) << previewed.error();
    const auto mutation = run(mutate_rule(g, "root", word, target, add, denials));
    ASSERT_TRUE(mutation.has_value()) << mutation.error();
    EXPECT_EQ(mutation->changed, step.changed);
    EXPECT_EQ(mutation->creator_authority, step.creator_authority);
    EXPECT_EQ((*previewed)["would_change"], mutation->changed);
    EXPECT_EQ((*previewed)["creator_authority"], mutation->creator_authority);
    // An event is recorded even for a step that changes nothing; the reason text is what tells the
    // two cases apart.
    const auto event = snapshot(g).audit.events.back();
    EXPECT_EQ(event.action, word);
    EXPECT_EQ(event.subject, "alice");
    EXPECT_EQ(event.scope, target.scope);
    EXPECT_EQ(event.reason, step.changed ? "policy changed" : "no matching policy or creator authority");
  }
  const GovernanceState after = snapshot(g);
  EXPECT_EQ(after.audit.events.size(), std::size(steps));
  // The manage-schema withdrawal was undone by the later grant, so only the snapshot withdrawal on
  // orders remains.
  EXPECT_EQ(after.document.resources[0].creator_revocations, (std::vector{C::ManageSnapshots}));
  // bob's denial was there from the start. Of the two denials added for alice, the store-wide one
  // was removed again and the one on orders stays, since removal needs the same scope.
  EXPECT_EQ(to_manifest_rules(after.document.denials),
            (std::vector{manifest_rule("bob", C::RemoveKeyspace, "shop", "orders"),
                         manifest_rule("alice", C::RemoveKeyspace, "shop", "orders", {{K::Inmemory}, {"m"}})}));
  EXPECT_EQ(stored_document(), after.document);
}

TEST_F(PolicyChanges, PreviewNamesTheExistingRule) {
  const auto g = make_governance();
  // A store-wide target has no single keyspace to own, so the preview reports no creator authority
  // and null for its withdrawal. It names g1 as the rule that would go.
  RuleTarget target{"alice", C::ManageAccess, PolicyScope{"shop", std::nullopt}, {}};
  EXPECT_EQ(json::to_text(preview(snapshot(g), target, false, false).value()).value(),
            R"({"capability":"manage-access","constraints":{},"creator_authority":false,)"
            R"("creator_authority_revoked":null,"existing_policy_id":"g1","operation":"remove","preview":true,)"
            R"("rule_kind":"grant","scope":{"store":"shop"},"subject":"alice","would_change":true})");
  // alice owns orders and nothing has been withdrawn, so the grant would add nothing and
  // would_change is false although no rule exists.
  target.capability = C::ManageSchema;
  target.scope.keyspace = "orders";
  EXPECT_EQ(json::to_text(preview(snapshot(g), target, true, false).value()).value(),
            R"({"capability":"manage-schema","constraints":{},"creator_authority":true,)"
            R"("creator_authority_revoked":false,"existing_policy_id":null,"operation":"add-or-replace","preview":true,)"
            R"("rule_kind":"grant","scope":{"keyspace":"orders","store":"shop"},"subject":"alice","would_change":false})");
  target.owner = "carol";
  EXPECT_EQ(preview(snapshot(g), target, true, false).error(), "owner carol is not registered");
  // preview works on a state it is given, while preview_rule takes the handle and so has to deal
  // with a missing one.
  EXPECT_EQ(run(preview_rule(nullptr, target, true, false)).error(), "governance not initialized");
}

TEST_F(PolicyChanges, MutationRefusalsAndFailedSavesChangeNothing) {
  const auto g = make_governance();
  RuleTarget target{"carol", C::ManageSchema, PolicyScope{"shop", std::nullopt}, {}};
  EXPECT_EQ(run(mutate_rule(g, "root", "policy-grant", target, true, false)).error(), "owner carol is not registered");
  EXPECT_EQ(run(mutate_rule(nullptr, "root", "policy-grant", target, true, false)).error(), "governance not initialized");

  target.owner = "alice";
  // Lets the mutation get as far as saving and fail there, unlike the refusals above. Memory still
  // has to show the earlier document and no event.
  std::filesystem::create_directories(files_.audit_path + ".tmp/blocker");
  const auto failed = run(mutate_rule(g, "root", "policy-grant", target, true, false));
  ASSERT_FALSE(failed.has_value());
  // The wording depends on the failed write, so the test asks only for some text.
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(snapshot(g).document, sample_state().document);
  EXPECT_TRUE(snapshot(g).audit.events.empty());
}

}  // namespace
}  // namespace kestrova::governance::policy
