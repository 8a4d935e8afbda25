/*
 * Pins the delegated-governance rules by running small in-memory states through decisions, event
 * recording and creator revocation, and comparing exact results. Most decision and revocation
 * tests start from one sample document, whose record order matters because the first fitting grant
 * wins and some tests index resources directly. Principals are looked up by user name, but rules
 * and resources refer to the principal id, so a decision goes from name to id before it reaches
 * denials, ownership or grants. The remaining tests cover JSON output, refusal texts, generated
 * ids and timestamps.
 */
#include <gtest/gtest.h>

#include "src/governance/state/functions.hpp"
#include "src/governance/state/structure.hpp"

namespace kestrova::governance::state {
namespace {

using C = Capability;
using T = KeyspaceType;

// Fills the fields these tests don't vary with fixed values: subject "subject", creation time 1
// and creator "root". Passing std::nullopt as the keyspace gives a store-wide rule, and leaving
// out the constraints leaves both of its lists empty.
PolicyRule rule(std::string id, std::string principal, C capability, std::string store,
                std::optional<std::string> keyspace, PolicyConstraints constraints = {}) {
  return PolicyRule{std::move(id), std::move(principal), "subject", capability,
                    PolicyScope{std::move(store), std::move(keyspace)}, std::move(constraints), 1, "root"};
}

// bob (principal pb) owns shop/orders (inmemory) and shop/archive (persistent, remove-keyspace revoked);
// carol (pc) owns shop/carts; dave is retired; erin has grants only.
GovernanceState sample_state() {
  GovernanceState state;
  auto& d = state.document;
  // The map key is the user name, while the first field is the id that grants, denials and
  // resources use. A mismatch between them would make the rules below apply to nobody.
  d.principals["bob"] = PrincipalRecord{"pb", "bob", false};
  d.principals["carol"] = PrincipalRecord{"pc", "carol", false};
  d.principals["dave"] = PrincipalRecord{"pd", "dave", true};
  d.principals["erin"] = PrincipalRecord{"pe", "erin", false};
  // The fourth field is the current owner and the fifth the original creator; they are equal
  // throughout this sample. Keep orders first, since the revocation test reads it as resources[0].
  d.resources = {
      KeyspaceGovernance{"shop", "orders", T::Inmemory, "pb", "pb", 1, {}},
      KeyspaceGovernance{"shop", "archive", T::Persistent, "pb", "pb", 1, {C::RemoveKeyspace}},
      KeyspaceGovernance{"shop", "carts", T::Inmemory, "pc", "pc", 1, {}},
  };
  // Order is part of the fixture. For example, g-erin-typed stands before g-erin-untyped, so a
  // provisioning request that names no type gets the typed one. The two constraint lists are
  // keyspace types, then semantic models.
  d.grants = {
      rule("g-prov-m1", "pb", C::ProvisionKeyspace, "shop", std::nullopt, {{T::Inmemory}, {"m1"}}),
      rule("g-prov-m2", "pb", C::ProvisionKeyspace, "shop", std::nullopt, {{}, {"m2"}}),
      rule("g-dave", "pd", C::ManageSchema, "shop", std::nullopt),
      rule("g-erin-k1", "pe", C::ManageSchema, "shop", "k1"),
      rule("g-erin-typed", "pe", C::ProvisionKeyspace, "shop", std::nullopt, {{T::Persistent}, {}}),
      rule("g-erin-untyped", "pe", C::ProvisionKeyspace, "shop", std::nullopt),
      rule("g-erin-store", "pe", C::ManageSnapshots, "shop", std::nullopt),
      rule("g-erin-store2", "pe", C::ManageSnapshots, "shop", std::nullopt, {{T::Inmemory}, {}}),
      rule("g-bob-archive-remove", "pb", C::RemoveKeyspace, "shop", "archive"),
      rule("g-bob-archive-snap", "pb", C::ManageSnapshots, "shop", "archive"),
      rule("g-erin-sem", "pe", C::ManageSemantic, "shop", std::nullopt, {{}, {"m9"}}),
  };
  // Both denials carry constraints that their test requests don't meet, which shows that a denial
  // applies on principal, capability and scope alone.
  d.denials = {
      rule("d-erin-k2", "pe", C::ManageSchema, "shop", "k2", {{T::Persistent}, {}}),
      rule("d-carol-store", "pc", C::RemoveKeyspace, "shop", std::nullopt, {{T::Persistent}, {"x"}}),
  };
  return state;
}

// One row of the decision table: the request, then the expected outcome. An empty policy_id means
// that the decision came from no single rule, as with ownership, a revocation or the default
// refusal.
struct DecideCase {
  std::string name;
  std::string user;
  bool superowner;
  C capability;
  // A view is enough here because the rows are built from string literals, which outlive the
  // table.
  std::optional<std::string_view> keyspace;
  std::optional<T> type;
  std::optional<std::string_view> model;
  bool allowed;
  std::string source;
  std::optional<std::string> policy_id;
};

TEST(Decide, DecisionTable) {
  const GovernanceState state = sample_state();
  // Rows follow the order of precedence: superowner first, even for a user with no principal
  // record, then missing or retired principals, denials, creator authority with its revocations,
  // and last the grants. Bob removing archive stops at the revocation although
  // g-bob-archive-remove would allow it. Snapshots of archive do reach the grants, because creator
  // authority covers snapshots only for in-memory keyspaces. A request of type inmemory from erin
  // skips g-erin-store, whose type list is empty, and lands on g-erin-store2.
  const DecideCase cases[] = {
      {"superowner", "root", true, C::ManageAccess, std::nullopt, std::nullopt, std::nullopt, true, "superowner", {}},
      {"no principal", "zed", false, C::ManageSchema, "k1", std::nullopt, std::nullopt, false, "default-deny", {}},
      {"retired principal keeps grants but is refused", "dave", false, C::ManageSchema, std::nullopt, std::nullopt,
       std::nullopt, false, "default-deny", {}},
      {"keyspace grant", "erin", false, C::ManageSchema, "k1", std::nullopt, std::nullopt, true, "explicit-grant",
       "g-erin-k1"},
      {"keyspace grant needs a keyspace", "erin", false, C::ManageSchema, std::nullopt, std::nullopt, std::nullopt,
       false, "default-deny", {}},
      {"keyspace denial, types ignored", "erin", false, C::ManageSchema, "k2", T::Inmemory, std::nullopt, false,
       "explicit-denial", "d-erin-k2"},
      {"keyspace denial needs its keyspace", "erin", false, C::ManageSchema, std::nullopt, std::nullopt,
       std::nullopt, false, "default-deny", {}},
      {"store denial beats ownership and grants", "carol", false, C::RemoveKeyspace, "carts", std::nullopt,
       std::nullopt, false, "explicit-denial", "d-carol-store"},
      {"ownership: remove", "bob", false, C::RemoveKeyspace, "orders", std::nullopt, std::nullopt, true, "ownership", {}},
      {"ownership: schema", "bob", false, C::ManageSchema, "orders", std::nullopt, std::nullopt, true, "ownership", {}},
      {"ownership: inmemory snapshots", "bob", false, C::ManageSnapshots, "orders", std::nullopt, std::nullopt, true,
       "ownership", {}},
      {"persistent snapshots fall to grants", "bob", false, C::ManageSnapshots, "archive", std::nullopt,
       std::nullopt, true, "explicit-grant", "g-bob-archive-snap"},
      {"revocation beats grant", "bob", false, C::RemoveKeyspace, "archive", std::nullopt, std::nullopt, false,
       "creator-revocation", {}},
      {"ownership never gives access", "bob", false, C::ManageAccess, "orders", std::nullopt, std::nullopt, false,
       "default-deny", {}},
      {"ownership never gives provisioning", "carol", false, C::ProvisionKeyspace, "carts", std::nullopt,
       std::nullopt, false, "default-deny", {}},
      {"other owner's keyspace", "bob", false, C::ManageSchema, "carts", std::nullopt, std::nullopt, false,
       "default-deny", {}},
      {"semantic model allowed by provisioning", "bob", false, C::ManageSemantic, "orders", std::nullopt, "m2", true,
       "ownership", {}},
      {"semantic model outside provisioning", "bob", false, C::ManageSemantic, "orders", std::nullopt, "m3", false,
       "ownership-constraint", {}},
      {"semantic without provisioning grants refuses any model", "carol", false, C::ManageSemantic, "carts",
       std::nullopt, "m1", false, "ownership-constraint", {}},
      {"typed grant needs the type", "erin", false, C::ProvisionKeyspace, std::nullopt, T::Persistent, std::nullopt,
       true, "explicit-grant", "g-erin-typed"},
      {"untyped grant refuses a named type", "erin", false, C::ProvisionKeyspace, std::nullopt, T::Distributed,
       std::nullopt, false, "default-deny", {}},
      {"untyped request takes the first grant", "erin", false, C::ProvisionKeyspace, std::nullopt, std::nullopt,
       std::nullopt, true, "explicit-grant", "g-erin-typed"},
      {"first applicable grant wins", "erin", false, C::ManageSnapshots, "x", std::nullopt, std::nullopt, true,
       "explicit-grant", "g-erin-store"},
      {"grant skipped for its types", "erin", false, C::ManageSnapshots, "x", T::Inmemory, std::nullopt, true,
       "explicit-grant", "g-erin-store2"},
      {"grant model must match", "erin", false, C::ManageSemantic, "x", std::nullopt, "m8", false, "default-deny", {}},
      {"grant model matches", "erin", false, C::ManageSemantic, "x", std::nullopt, "m9", true, "explicit-grant",
       "g-erin-sem"},
      {"store names are case-sensitive", "erin", false, C::ManageSnapshots, "x", std::nullopt, std::nullopt, false,
       "default-deny", {}},
  };
  for (const auto& c : cases) {
    // The store isn't a column, so this one row is picked by its name. If the row were renamed
    // here or there alone, it would ask for "shop", match g-erin-store and fail.
    const std::string_view store = c.name == "store names are case-sensitive" ? "Shop" : "shop";
    const PolicyDecision decision = state.decide(c.user, c.superowner, c.capability, store, c.keyspace, c.type, c.model);
    // Non-fatal checks let the remaining rows run after a mismatch, and the streamed name tells
    // which row failed.
    EXPECT_EQ(decision.allowed, c.allowed) << c.name;
    EXPECT_EQ(decision.source, c.source) << c.name;
    EXPECT_EQ(decision.policy_id, c.policy_id) << c.name;
  }
}

TEST(Decide, ReasonsAndCarriedConstraints) {
  GovernanceState state = sample_state();
  // The decision hands back the constraints of the rule that settled it, so the caller sees
  // Persistent and "x" even though carts is in memory.
  const auto denial = state.decide("carol", false, C::RemoveKeyspace, "shop", "carts", std::nullopt, std::nullopt);
  EXPECT_EQ(denial.reason, "explicit superowner denial");
  EXPECT_EQ(denial.constraints, (PolicyConstraints{{T::Persistent}, {"x"}}));

  // With no model named, ownership allows the request and reports which models are permitted. They
  // are collected from bob's provisioning grants: m1 from g-prov-m1, whose type fits the in-memory
  // orders, and m2 from g-prov-m2, which lists no type. No single rule stands behind the result,
  // hence no policy id.
  const auto semantic = state.decide("bob", false, C::ManageSemantic, "shop", "orders", std::nullopt, std::nullopt);
  EXPECT_EQ(semantic.reason, "automatic keyspace creator authority");
  EXPECT_EQ(semantic.constraints, (PolicyConstraints{{}, {"m1", "m2"}}));
  EXPECT_FALSE(semantic.policy_id.has_value());

  EXPECT_EQ(state.decide("bob", false, C::RemoveKeyspace, "shop", "archive", {}, {}).reason,
            "automatic keyspace creator authority was revoked");
  EXPECT_EQ(state.decide("bob", false, C::ManageSemantic, "shop", "orders", {}, "zz").reason,
            "semantic model is not allowed by the provisioning policy");
  // An unregistered user and a registered one without a fitting rule share the source
  // "default-deny", so only the reason text tells them apart.
  EXPECT_EQ(state.decide("zed", false, C::ManageSchema, "shop", {}, {}, {}).reason,
            "owner is not registered in governance");
  EXPECT_EQ(state.decide("erin", false, C::ManageAccess, "shop", {}, {}, {}).reason, "no applicable governance grant");
  const auto grant = state.decide("erin", false, C::ProvisionKeyspace, "shop", {}, T::Persistent, {});
  EXPECT_EQ(grant.reason, "explicit superowner grant");
  EXPECT_EQ(grant.constraints.keyspace_types, std::vector{T::Persistent});

  // Bob's removal of orders is allowed by ownership in the table above. Once the state is
  // unhealthy the same request is refused, which shows that health is checked before ownership.
  state.healthy = false;
  const auto closed = state.decide("bob", false, C::RemoveKeyspace, "shop", "orders", {}, {});
  EXPECT_EQ(closed, PolicyDecision::deny("delegated governance is unavailable because policy state is unhealthy",
                                         "fail-closed"));
  // Superowner authority doesn't depend on the policy document, so it still works while the state
  // is unhealthy.
  EXPECT_EQ(state.decide("root", true, C::ManageSchema, "shop", {}, {}, {}),
            PolicyDecision::allow("superowner authority", "superowner"));
}

TEST(Decide, DecisionJson) {
  std::string out;
  ASSERT_TRUE(write_json(out, PolicyDecision::deny("no applicable governance grant", "default-deny")));
  // A missing policy id is written as null, whereas empty constraint lists are left out, leaving
  // an empty object.
  EXPECT_EQ(out,
            R"({"allowed":false,"reason":"no applicable governance grant","source":"default-deny","policy_id":null,"constraints":{}})");
  out.clear();
  const auto decision = PolicyDecision::from_rule(
      true, "explicit superowner grant", "explicit-grant",
      rule("policy-7", "p", C::ManageSemantic, "s", std::nullopt, {{T::Inmemory}, {"m"}}));
  ASSERT_TRUE(write_json(out, decision));
  // Here both lists have entries, so both keys appear, and the keyspace type is written by its
  // lower-case name.
  EXPECT_EQ(out,
            R"({"allowed":true,"reason":"explicit superowner grant","source":"explicit-grant","policy_id":"policy-7",)"
            R"("constraints":{"keyspace_types":["inmemory"],"semantic_models":["m"]}})");
}

TEST(PermissionDenied, RefusalTexts) {
  // The texts are compared whole because the keyspace clause is optional: without a keyspace the
  // message goes straight from the store to the reason in brackets.
  EXPECT_EQ(permission_denied_error(C::ManageSchema, "shop", "orders", "no applicable governance grant").stringify(),
            "Governance permission denied: capability 'manage-schema' on store 'shop', keyspace 'orders' "
            "(no applicable governance grant)");
  EXPECT_EQ(permission_denied_error(C::RemoveKeyspace, "shop", std::nullopt, "explicit superowner denial").stringify(),
            "Governance permission denied: capability 'remove-keyspace' on store 'shop' (explicit superowner denial)");
  EXPECT_EQ(permission_denied_error(C::ManageAccess, "s", std::nullopt, "r").kind(), ErrorKind::GovernancePermissionDenied);
}

TEST(Stamps, IdentifiersAndSeconds) {
  // The number is written as 32 lower-case hex digits, padded with zeros, which is the full width
  // of 128 bits. The next check uses the largest value, with all bits set, to show that nothing is
  // cut off.
  EXPECT_EQ(format_id("event", 1), "event-00000000000000000000000000000001");
  EXPECT_EQ(format_id("policy", ~static_cast<unsigned __int128>(0)), "policy-ffffffffffffffffffffffffffffffff");
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_id("principal");
    // The size is asserted before the digits are scanned. For this prefix it is 10 + 32 = 42.
    ASSERT_EQ(id.size(), std::string("principal-").size() + 32);
    ASSERT_TRUE(id.starts_with("principal-"));
    // The search starts at 10, the length of "principal-", because letters such as 'r' in the
    // prefix aren't hex digits.
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef", 10), std::string::npos) << id;
  }
  EXPECT_NE(new_id("event"), new_id("event"));
  using std::chrono::system_clock;
  // The result is unsigned, so a time before the epoch must become 0; a plain conversion of -5
  // would wrap to a huge number.
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - std::chrono::seconds(5)), 0u);
  // Fractions are dropped, not rounded: 2999 ms gives 2.
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + std::chrono::milliseconds(2999)), 2u);
  EXPECT_GT(now(), 1700000000u);
}

TEST(Principals, EnsurePrincipalRegistersOnceAndReplacesRetired) {
  GovernanceState state;
  const std::string first = state.ensure_principal("bob");
  EXPECT_TRUE(first.starts_with("principal-"));
  // A second call for an active user returns the stored id and adds no record.
  EXPECT_EQ(state.ensure_principal("bob"), first);
  EXPECT_EQ(state.document.principals.size(), 1u);
  // This call also registers "Bob" as a separate principal, which is why the final count is 2.
  EXPECT_EQ(state.ensure_principal("Bob") == first, false);  // user names are case-sensitive
  // Retiring is done by hand on the record to set up the replacement below.
  state.document.principals["bob"].retired = true;
  // The retired record is replaced under the same key with a fresh id. Rules written for the old
  // id therefore don't name the returning user.
  const std::string second = state.ensure_principal("bob");
  EXPECT_NE(second, first);
  EXPECT_EQ(state.document.principals.at("bob"), (PrincipalRecord{second, "bob", false}));
  EXPECT_EQ(state.document.principals.size(), 2u);
}

TEST(AuditEvents, AppendKeepsEveryEventInOrder) {
  GovernanceState state;
  // The loop index serves as the action, so the position of an event can be checked against its
  // content afterwards.
  for (int i = 0; i < 1000; ++i) {
    state.append_event("root", std::to_string(i), std::nullopt, std::nullopt, std::nullopt, "success", "r");
  }
  state.append_event("bob", "keyspace-create", "bob", C::ProvisionKeyspace, PolicyScope{"s", "k"}, "success", "why");
  // A fatal check, since the loop below indexes the vector and a shorter one would be read past
  // its end.
  ASSERT_EQ(state.audit.events.size(), 1001u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(state.audit.events[i].action, std::to_string(i));
  const auto& last = state.audit.events.back();
  EXPECT_TRUE(last.id.starts_with("event-"));
  EXPECT_EQ(last.subject, "bob");
  EXPECT_EQ(last.capability, C::ProvisionKeyspace);
  EXPECT_EQ(last.scope, (PolicyScope{"s", "k"}));
  EXPECT_GT(last.timestamp, 0u);
}

TEST(CreatorRevocation, ApplicableRecordsAndChanges) {
  GovernanceState state = sample_state();
  // The call has three results: std::nullopt when no record fits, true when the list changed,
  // false when it was already as asked. Here nothing fits, because archive is persistent and
  // snapshots aren't part of its creator authority.
  EXPECT_EQ(state.set_creator_revoked("pb", "shop", "archive", C::ManageSnapshots, true), std::nullopt);
  // Provisioning and access management are never creator authority, so even bob's own keyspace
  // gives no match for them.
  EXPECT_EQ(state.set_creator_revoked("pb", "shop", "orders", C::ProvisionKeyspace, true), std::nullopt);
  EXPECT_EQ(state.set_creator_revoked("pb", "shop", "orders", C::ManageAccess, true), std::nullopt);
  // Carts belongs to pc, so pb can't change its revocations.
  EXPECT_EQ(state.set_creator_revoked("pb", "shop", "carts", C::ManageSchema, true), std::nullopt);
  EXPECT_EQ(state.creator_revocation_status("pc", "shop", "orders", C::ManageSchema), std::nullopt);

  EXPECT_EQ(state.set_creator_revoked("pb", "shop", "orders", C::ManageSnapshots, true), true);
  // Repeating the revocation changes nothing and must not add a second entry, as the next line
  // confirms.
  EXPECT_EQ(state.set_creator_revoked("pb", "shop", "orders", C::ManageSnapshots, true), false);
  EXPECT_EQ(state.document.resources[0].creator_revocations, std::vector{C::ManageSnapshots});
  EXPECT_EQ(state.creator_revocation_status("pb", "shop", "orders", C::ManageSnapshots), true);
  EXPECT_EQ(state.creator_revocation_status("pb", "shop", "orders", C::ManageSchema), false);

  // A list with a duplicate is planted directly, since set_creator_revoked wouldn't add one.
  // Restoring must remove both copies; if one stayed behind, the capability would remain revoked.
  state.document.resources[0].creator_revocations = {C::ManageSchema, C::RemoveKeyspace, C::ManageSchema};
  EXPECT_EQ(state.set_creator_revoked("pb", "shop", "orders", C::ManageSchema, false), true);
  EXPECT_EQ(state.document.resources[0].creator_revocations, std::vector{C::RemoveKeyspace});
  EXPECT_EQ(state.set_creator_revoked("pb", "shop", "orders", C::ManageSchema, false), false);
}

TEST(CreatorRevocation, PassesOverRecordsThatDoNotFitTheCapability) {
  GovernanceState state;
  // Two records share store, keyspace and principal and differ only in type. The persistent one
  // comes first but can't carry a snapshot revocation, so the search must go on to the second
  // instead of giving up at the first match by name.
  state.document.resources = {KeyspaceGovernance{"s", "k", T::Persistent, "p", "p", 1, {}},
                              KeyspaceGovernance{"s", "k", T::Inmemory, "p", "p", 1, {}}};
  EXPECT_EQ(state.set_creator_revoked("p", "s", "k", C::ManageSnapshots, true), true);
  EXPECT_TRUE(state.document.resources[0].creator_revocations.empty());
  EXPECT_EQ(state.document.resources[1].creator_revocations, std::vector{C::ManageSnapshots});
}

}  // namespace
}  // namespace kestrova::governance::state
