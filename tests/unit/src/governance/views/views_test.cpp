/*
 * Checks the read-only governance views: the effective policy shown to a caller and the audit
 * history. Both take the caller's identity first, because a superowner may see everything or pick
 * an account, while an ordinary caller is held to their own account whatever account they ask for.
 * Most tests call the plain functions on a hand-built state or audit document and compare JSON.
 * The last one drives the coroutine forms through the fixture's runtime with no governance at all.
 */
#include "src/governance/views/functions.hpp"

#include <gtest/gtest.h>

#include "kestrova_external_utils/json/writer.hpp"
#include "tests/unit/src/governance/support/fixture.hpp"

namespace kestrova::governance::views {
namespace {

using C = Capability;
using K = KeyspaceType;

// Rules get the fixed subject "x", creation time 3 and creator "root", which show up literally in
// the expected JSON below.
PolicyRule rule(std::string id, std::string principal, C capability, std::string store,
                std::optional<std::string> keyspace = std::nullopt) {
  return PolicyRule{std::move(id), std::move(principal), "x", capability,
                    PolicyScope{std::move(store), std::move(keyspace)}, {}, 3, "root"};
}

// alice owns shop/orders (in memory, remove-keyspace withdrawn), shop/ledger (persistent) and barn/hay;
// bob owns shop/bobs; carol is retired but still named by a rule.
GovernanceState sample_state() {
  GovernanceState state;
  auto& d = state.document;
  d.principals["alice"] = PrincipalRecord{"pa", "alice", false};
  d.principals["bob"] = PrincipalRecord{"pb", "bob", false};
  d.principals["carol"] = PrincipalRecord{"pc", "carol", true};
  // Ledger is owned by pa but was created by pb. This separates the two fields: it must be listed
  // for alice, with pb as the original creator.
  d.resources = {KeyspaceGovernance{"shop", "orders", K::Inmemory, "pa", "pa", 1, {C::RemoveKeyspace}},
                 KeyspaceGovernance{"shop", "ledger", K::Persistent, "pa", "pb", 2, {}},
                 KeyspaceGovernance{"barn", "hay", K::Inmemory, "pa", "pa", 3, {}},
                 KeyspaceGovernance{"shop", "bobs", K::Inmemory, "pb", "pb", 4, {}}};
  d.grants = {rule("g1", "pa", C::ManageAccess, "shop"), rule("g2", "pb", C::ManageSchema, "barn"),
              rule("g3", "pc", C::ManageSchema, "shop")};
  d.denials = {rule("d1", "pa", C::ManageSchema, "barn")};
  return state;
}

// The default nlohmann::json object keeps its keys sorted, so the expected texts list keys
// alphabetically and don't depend on insertion order.
std::string text(const nlohmann::json& value) { return json::to_text(value).value(); }

const CallerIdentity kRoot{"root", true};
const CallerIdentity kAlice{"alice", false};

TEST(EffectiveView, SuperownerSeesTheWholeDocumentNarrowedByStore) {
  const GovernanceState state = sample_state();
  const auto full = effective_view(state, kRoot, std::nullopt, std::nullopt);
  EXPECT_EQ(full["principals"], to_value(state.document.principals));
  EXPECT_EQ(full["grants"], to_value(state.document.grants));
  EXPECT_EQ(full["denials"], to_value(state.document.denials));
  EXPECT_EQ(full["resources"], to_value(state.document.resources));
  EXPECT_EQ(full["version"], 1);
  EXPECT_EQ(full["healthy"], true);
  // The count catches an extra key that the separate checks above would miss.
  EXPECT_EQ(full.size(), 6u);

  // The store narrows grants, denials and resources but leaves principals whole. Denials look
  // unchanged only because d1 is itself on barn.
  const auto barn = effective_view(state, kRoot, std::nullopt, "barn");
  EXPECT_EQ(barn["principals"], to_value(state.document.principals));
  EXPECT_EQ(barn["grants"], to_value(std::vector{state.document.grants[1]}));
  EXPECT_EQ(barn["denials"], to_value(state.document.denials));
  EXPECT_EQ(barn["resources"], to_value(std::vector{state.document.resources[2]}));
}

TEST(EffectiveView, AccountViewListsWhatTheDecisionsAllowOnOwnedKeyspaces) {
  const GovernanceState state = sample_state();
  // Alice asks for bob but gets her own view, as the subject shows. Orders lacks remove-keyspace
  // because it was withdrawn, and ledger lacks manage-snapshots because it is persistent. The
  // denial d1 is on barn, so it neither appears nor takes manage-schema away here.
  EXPECT_EQ(
      text(effective_view(state, kAlice, "bob", "shop")),
      R"({"denials":[],"grants":[{"capability":"manage-access","constraints":{},"created_at":3,"created_by":"root",)"
      R"("id":"g1","principal_id":"pa","scope":{"store":"shop"},"subject":"x"}],"healthy":true,"owned_keyspaces":[)"
      R"({"effective_creator_capabilities":["manage-snapshots","manage-semantic","manage-schema"],"keyspace":"orders",)"
      R"("keyspace_type":"inmemory","original_creator_principal_id":"pa","revoked_creator_capabilities":)"
      R"(["remove-keyspace"],"store":"shop"},{"effective_creator_capabilities":["remove-keyspace","manage-semantic",)"
      R"("manage-schema"],"keyspace":"ledger","keyspace_type":"persistent","original_creator_principal_id":"pb",)"
      R"("revoked_creator_capabilities":[],"store":"shop"}],"subject":"alice","version":1})");

  // The superowner looking at alice sees what alice would be allowed: the barn denial takes manage-schema.
  const auto barn = effective_view(state, kRoot, "alice", "barn");
  EXPECT_EQ(barn["subject"], "alice");
  EXPECT_EQ(barn["denials"], to_value(state.document.denials));
  EXPECT_EQ(barn["owned_keyspaces"][0]["effective_creator_capabilities"],
            nlohmann::json::array({"remove-keyspace", "manage-snapshots", "manage-semantic"}));

  // A retired account and an unknown one give the same empty view. Rule g3 still names carol's id,
  // yet it isn't listed.
  for (const char* name : {"carol", "nobody"}) {
    EXPECT_EQ(text(effective_view(state, kRoot, name, std::nullopt)),
              std::string(R"({"denials":[],"grants":[],"healthy":true,"owned_keyspaces":[],"subject":")") + name +
                  R"(","version":1})");
  }
}

TEST(EffectiveView, UnhealthyStateAllowsNothingButStillShowsTheDocument) {
  GovernanceState state = sample_state();
  state.healthy = false;
  const auto view = effective_view(state, kAlice, std::nullopt, "barn");
  EXPECT_EQ(view["healthy"], false);
  // The keyspace stays listed, but its capabilities are empty because the decisions behind them
  // refuse everything for alice while the state is unhealthy.
  EXPECT_EQ(view["owned_keyspaces"][0]["effective_creator_capabilities"], nlohmann::json::array());
}

// Reduces events to their ids in the order returned, so a comparison checks selection and order
// together.
std::vector<std::string> event_ids(const nlohmann::json& events) {
  std::vector<std::string> ids;
  for (const auto& event : events) ids.push_back(event["id"]);
  return ids;
}

TEST(History, KeepsTheEventsOfTheAccountStoreAndKeyspace) {
  GovernanceAuditDocument audit;
  auto add = [&](std::string id, std::string actor, std::optional<std::string> subject,
                 std::optional<PolicyScope> scope) {
    audit.events.push_back(GovernanceAuditEvent{std::move(id), 1, std::move(actor), "a", std::move(subject),
                                                std::nullopt, std::move(scope), "success", "r"});
  };
  // The five events vary actor, subject and scope. E1 has a store but no keyspace, and e4 has
  // neither subject nor scope, so it passes only when nothing is filtered.
  add("e1", "root", "alice", PolicyScope{"shop", std::nullopt});
  add("e2", "alice", "bob", PolicyScope{"shop", "orders"});
  add("e3", "root", "bob", PolicyScope{"shop", "orders"});
  add("e4", "root", std::nullopt, std::nullopt);
  add("e5", "root", "alice", PolicyScope{"barn", "orders"});

  const auto none = std::optional<std::string>();
  // An account matches as actor or subject: alice gets e2 because she acted and e1 because she was
  // the subject. Filters combine, so "orders" alone gives e2, e3 and e5 across both stores, and
  // adding "shop" drops e5.
  const struct {
    CallerIdentity caller;
    std::optional<std::string> owner, store, keyspace;
    std::vector<std::string> ids;
  } cases[] = {
      {kRoot, none, none, none, {"e1", "e2", "e3", "e4", "e5"}},
      {kRoot, "bob", none, none, {"e2", "e3"}},
      {kRoot, none, "shop", none, {"e1", "e2", "e3"}},
      {kRoot, none, none, "orders", {"e2", "e3", "e5"}},
      {kRoot, none, "shop", "orders", {"e2", "e3"}},
      {kAlice, none, none, none, {"e1", "e2", "e5"}},
      {kAlice, "bob", none, none, {"e1", "e2", "e5"}},  // another account's events stay hidden
      {kAlice, none, none, "orders", {"e2", "e5"}},
      {CallerIdentity{"zed", false}, none, none, none, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_ids(history(audit, c.caller, c.owner, c.store, c.keyspace)), c.ids)
        << c.caller.username << " " << c.owner.value_or("-") << " " << c.store.value_or("-") << " "
        << c.keyspace.value_or("-");
  }
  // The event has no capability, and the key is left out instead of being written as null.
  EXPECT_EQ(text(history(audit, kRoot, none, "barn", none)),
            R"([{"action":"a","actor":"root","id":"e5","outcome":"success","reason":"r",)"
            R"("scope":{"keyspace":"orders","store":"barn"},"subject":"alice","timestamp":1}])");
}

// Inside this namespace, testing means kestrova::governance::testing, not the GoogleTest
// namespace. The fixture is needed here for its run method.
class ViewsWithoutGovernance : public testing::GovernanceFixture {};

TEST_F(ViewsWithoutGovernance, AnswerEmpty) {
  // A null handle must be answered without touching any state: the policy view reports unhealthy
  // and nothing else, and the history is an empty array.
  EXPECT_EQ(text(run(effective_view(nullptr, kRoot, std::nullopt, std::nullopt))), R"({"healthy":false})");
  EXPECT_EQ(text(run(history(nullptr, kRoot, std::nullopt, std::nullopt, std::nullopt))), "[]");
}

}  // namespace
}  // namespace kestrova::governance::views
