/*
 * Exercises who owns a keyspace and what follows from it: data access, decisions, registering and
 * retiring owners, and recording keyspaces as they are created, removed or found without an owner.
 * Each test builds a shared state with make_governance, runs a change through run(), and looks at
 * a snapshot. A successful change shows up in memory and in the saved files together; a refused or
 * unsaved one has to leave both as they were. Several expectations rely on the positions of the
 * three starting resources: orders, carts and misc.
 */
#include <algorithm>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/governance/resources/functions.hpp"
#include "src/governance/state/functions.hpp"
#include "tests/unit/src/governance/support/fixture.hpp"

namespace kestrova::governance::resources {
namespace {

using C = Capability;
using state::GovernanceState;
using state::SharedGovernance;

class ResourcesTest : public testing::GovernanceFixture {
 protected:
  // A healthy shared state: bob owns shop/orders and shop/carts (manage-schema revoked on carts), carol owns
  // shop/misc; both have grants and denials.
  GovernanceHandle make_governance(bool healthy = true) {
    // Nothing is written to disk here, so tests that need an existing policy file have to save one
    // first.
    GovernanceState state;
    state.healthy = healthy;
    auto& d = state.document;
    d.principals["bob"] = PrincipalRecord{"pb", "bob", false};
    d.principals["carol"] = PrincipalRecord{"pc", "carol", false};
    // The first id is the current owner, the second the original creator. They differ only for
    // misc, which bob created and carol owns, so a check that used the wrong one would be noticed.
    d.resources = {KeyspaceGovernance{"shop", "orders", KeyspaceType::Inmemory, "pb", "pb", 1, {}},
                   KeyspaceGovernance{"shop", "carts", KeyspaceType::Persistent, "pb", "pb", 1, {C::ManageSchema}},
                   KeyspaceGovernance{"shop", "misc", KeyspaceType::Inmemory, "pc", "pb", 1, {}}};
    // bob and carol both have rules in each list, so the retirement test can tell removing one
    // principal's rules from clearing the lists.
    d.grants = {rule("g1", "pb", C::ManageSchema), rule("g2", "pc", C::ManageSchema), rule("g3", "pb", C::ManageAccess)};
    d.denials = {rule("d1", "pc", C::RemoveKeyspace), rule("d2", "pb", C::RemoveKeyspace)};
    return std::make_shared<SharedGovernance>(files_, std::move(state));
  }

  // The subject is "s" for each rule, whoever holds it, so only the principal id can link a rule
  // to its owner.
  static PolicyRule rule(std::string id, std::string principal, C capability) {
    return PolicyRule{std::move(id), std::move(principal), "s", capability, PolicyScope{"shop", std::nullopt}, {}, 1,
                      "root"};
  }

  // Hands the handle on as it is, null included, so a test can ask about a missing state too.
  bool allowed(const GovernanceHandle& g, std::string user, std::string store, std::string keyspace, std::string command) {
    return run(creator_data_allowed(g, std::move(user), std::move(store), std::move(keyspace), std::move(command)));
  }
};

TEST_F(ResourcesTest, CreatorDataAccessFollowsOwnership) {
  const auto g = make_governance();
  EXPECT_TRUE(allowed(g, "bob", "shop", "orders", "get_value"));
  EXPECT_TRUE(allowed(g, "bob", "shop", "orders", "insert_bulk"));
  EXPECT_TRUE(allowed(g, "bob", "shop", "orders", "get-structure-available"));
  EXPECT_TRUE(allowed(g, "bob", "shop", "carts", "delete_key"));  // revocations do not limit data access
  EXPECT_FALSE(allowed(g, "bob", "shop", "misc", "get_value"));   // the original creator does not count
  EXPECT_TRUE(allowed(g, "carol", "shop", "misc", "get_value"));
  // Owning the keyspace does not help here: create-keyspace is not one of the data commands that
  // ownership opens.
  EXPECT_FALSE(allowed(g, "bob", "shop", "orders", "create-keyspace"));
  // Commands and store names are matched with their case, so GET_VALUE and Shop are both refused.
  EXPECT_FALSE(allowed(g, "bob", "shop", "orders", "GET_VALUE"));
  EXPECT_FALSE(allowed(g, "bob", "Shop", "orders", "get_value"));
  EXPECT_FALSE(allowed(g, "zed", "shop", "orders", "get_value"));
  EXPECT_FALSE(allowed(nullptr, "bob", "shop", "orders", "get_value"));
  // An unhealthy state still answers ownership questions, whereas the changes tested further down
  // are refused in it.
  const auto unhealthy = make_governance(false);
  EXPECT_TRUE(allowed(unhealthy, "bob", "shop", "orders", "subscribe"));
  // Most words use underscores, but get-structure-available uses hyphens; the spelling has to
  // match exactly.
  const char* words[] = {"get_len", "get_value", "get_keys", "get_bulk", "lookup_keys", "lookup_values",
                         "list_all_depending_keys", "list_all_schemas_in_keyspace", "insert_value",
                         "insert_custom_key", "insert_custom_key_value", "insert_bulk", "update_value", "update_bulk",
                         "delete_key", "delete_bulk", "semantic_search", "keyword_search", "hybrid_search",
                         "semantic_upsert_vectors", "subscribe", "get-structure-available"};
  for (const char* word : words) EXPECT_TRUE(is_creator_data_command(word)) << word;
}

TEST_F(ResourcesTest, DecideEntry) {
  const auto g = make_governance();
  // Provisioning is decided for the store. Naming misc, which carol even owns, must not alter the
  // decision.
  const auto without = run(decide(g, "carol", false, C::ProvisionKeyspace, "shop", std::nullopt, std::nullopt, std::nullopt));
  const auto with = run(decide(g, "carol", false, C::ProvisionKeyspace, "shop", "misc", std::nullopt, std::nullopt));
  EXPECT_EQ(with, without);
  // bob also holds a store-wide manage-schema grant, g1, yet the decision names ownership as its
  // source.
  EXPECT_EQ(run(decide(g, "bob", false, C::ManageSchema, "shop", "orders", std::nullopt, std::nullopt)).source,
            "ownership");
  // Without a state the answer is a denial, even with the flag that is true for root here.
  const auto none = run(decide(nullptr, "root", true, C::ManageSchema, "shop", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(none, state::PolicyDecision::deny("governance not initialized", "fail-closed"));
}

TEST_F(ResourcesTest, RegisterOwnerKeepsAnActivePrincipalAndAudits) {
  const auto g = make_governance();
  // bob is already active, so he keeps the id "pb" that his keyspaces and rules refer to. A new id
  // would cut him off from them.
  ASSERT_TRUE(run(register_owner(g, "bob")));
  ASSERT_TRUE(run(register_owner(g, "dan")));
  const GovernanceState after = snapshot(g);
  EXPECT_EQ(after.document.principals.at("bob").id, "pb");
  EXPECT_TRUE(after.document.principals.at("dan").id.starts_with("principal-"));
  // Both calls are audited, including the one for bob that left his record as it was.
  ASSERT_EQ(after.audit.events.size(), 2u);
  const auto& event = after.audit.events.back();
  EXPECT_EQ(event.actor, "superowner");
  EXPECT_EQ(event.action, "principal-register");
  EXPECT_EQ(event.subject, "dan");
  EXPECT_EQ(event.reason, "owner registered");
  // Reads both files back: the document and the audit trail are saved separately, and each has to
  // match memory.
  auto stored = traits::read_from_file<GovernanceDocument>(files_.policy_path);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, after.document);
  auto audit = traits::read_from_file<GovernanceAuditDocument>(files_.audit_path);
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(*audit, after.audit);
}

TEST_F(ResourcesTest, RetireOwnerHandsKeyspacesToTheSuperowner) {
  const auto g = make_governance();
  ASSERT_TRUE(run(retire_owner(g, "bob")));
  const GovernanceState after = snapshot(g);
  const auto& resources = after.document.resources;
  // Ownership moves to the fixed id "superowner". The withdrawal of manage-schema on carts applied
  // to bob as owner and is cleared with the transfer, while the original creator stays on record.
  EXPECT_EQ(resources[0].owner_principal_id, "superowner");
  EXPECT_EQ(resources[1].owner_principal_id, "superowner");
  EXPECT_TRUE(resources[1].creator_revocations.empty());
  EXPECT_EQ(resources[1].original_creator_principal_id, "pb");
  // misc was created by bob but belongs to carol, so his retirement leaves it alone.
  EXPECT_EQ(resources[2].owner_principal_id, "pc");
  // g1 and g3 were bob's and are gone, as is d2 among the denials. What remains belongs to carol.
  ASSERT_EQ(after.document.grants.size(), 1u);
  EXPECT_EQ(after.document.grants[0].id, "g2");
  ASSERT_EQ(after.document.denials.size(), 1u);
  EXPECT_EQ(after.document.denials[0].id, "d1");
  // The record is kept and marked retired rather than erased.
  EXPECT_TRUE(after.document.principals.at("bob").retired);
  ASSERT_EQ(after.audit.events.size(), 1u);
  EXPECT_EQ(after.audit.events[0].action, "principal-retire");
  EXPECT_EQ(after.audit.events[0].subject, "bob");
  EXPECT_EQ(after.audit.events[0].reason, "resources transferred to superowner");
  EXPECT_FALSE(allowed(g, "bob", "shop", "orders", "get_value"));

  // Retiring again changes nothing and saves nothing; registering again gives a new principal that does
  // not regain the keyspaces.
  std::filesystem::remove(files_.policy_path);
  // The policy file was deleted just above, so its absence afterwards shows that neither call
  // saved. Retiring an unknown name counts as success too.
  ASSERT_TRUE(run(retire_owner(g, "bob")));
  ASSERT_TRUE(run(retire_owner(g, "nobody")));
  EXPECT_FALSE(std::filesystem::exists(files_.policy_path));
  EXPECT_EQ(snapshot(g).audit.events.size(), 1u);
  // The keyspaces now carry the superowner's id and bob gets a new one, so nothing links him to
  // them any more.
  ASSERT_TRUE(run(register_owner(g, "bob")));
  EXPECT_NE(snapshot(g).document.principals.at("bob").id, "pb");
  EXPECT_FALSE(allowed(g, "bob", "shop", "orders", "get_value"));
}

TEST_F(ResourcesTest, ChangesAreRefusedWhileUnhealthyOrUninstalled) {
  const auto g = make_governance(false);
  // Each operation has its own message for the unhealthy state, so callers can tell which change
  // was refused.
  EXPECT_EQ(run(register_owner(g, "dan")).error(), "governance state is unhealthy; recover it with policy-apply");
  EXPECT_EQ(run(retire_owner(g, "bob")).error(), "governance state is unhealthy; owner retirement denied");
  EXPECT_EQ(run(record_keyspace_created(g, "bob", false, "shop", "k", KeyspaceType::Inmemory)).error(),
            "governance state is unhealthy; keyspace ownership cannot be recorded");
  EXPECT_EQ(run(record_keyspace_removed(g, "shop", "orders", "bob")).error(),
            "governance state is unhealthy; keyspace removal cannot be recorded");
  const GovernanceState after = snapshot(g);
  EXPECT_FALSE(after.document.principals.contains("dan"));
  EXPECT_FALSE(after.document.principals.at("bob").retired);
  EXPECT_TRUE(after.audit.events.empty());
  // make_governance writes no file, so a policy file here would mean that a refused change had
  // been saved.
  EXPECT_FALSE(std::filesystem::exists(files_.policy_path));
  EXPECT_EQ(run(register_owner(nullptr, "dan")).error(), "governance not initialized");
  EXPECT_EQ(run(retire_owner(nullptr, "dan")).error(), "governance not initialized");
}

TEST_F(ResourcesTest, KeyspaceRecordsReplaceEarlierOnesAndAreRemoved) {
  const auto g = make_governance();
  // shop/orders is already recorded as bob's in-memory keyspace. The new record takes its place
  // instead of standing beside it.
  ASSERT_TRUE(run(record_keyspace_created(g, "carol", false, "shop", "orders", KeyspaceType::Persistent)));
  ASSERT_TRUE(run(record_keyspace_created(g, "root", true, "shop", "fresh", KeyspaceType::Inmemory)));
  // newbie is not registered beforehand; recording the keyspace creates the principal as well.
  ASSERT_TRUE(run(record_keyspace_created(g, "newbie", false, "shop", "n", KeyspaceType::Distributed)));
  GovernanceState after = snapshot(g);
  auto& resources = after.document.resources;
  // Three records, less the old orders, plus three new ones make five. New records go to the end,
  // so carts and misc move up and orders is now at index 2.
  ASSERT_EQ(resources.size(), 5u);
  EXPECT_EQ(resources[2].keyspace, "orders");
  EXPECT_EQ(resources[2].owner_principal_id, "pc");
  EXPECT_EQ(resources[2].original_creator_principal_id, "pc");
  EXPECT_EQ(resources[2].keyspace_type, KeyspaceType::Persistent);
  // The true passed with root makes the superowner the owner, so no principal id of root's own is
  // used.
  EXPECT_EQ(resources[3].owner_principal_id, "superowner");
  EXPECT_EQ(resources[4].owner_principal_id, after.document.principals.at("newbie").id);
  const auto& created = after.audit.events[0];
  EXPECT_EQ(created.actor, "carol");
  EXPECT_EQ(created.action, "keyspace-create");
  EXPECT_EQ(created.subject, "carol");
  EXPECT_EQ(created.capability, C::ProvisionKeyspace);
  EXPECT_EQ(created.scope, (PolicyScope{"shop", "orders"}));
  EXPECT_EQ(created.reason, "keyspace governance recorded");

  ASSERT_TRUE(run(record_keyspace_removed(g, "shop", "orders", "carol")));
  // Removing a keyspace that has no record succeeds and is audited all the same, so there are five
  // events but only one record fewer.
  ASSERT_TRUE(run(record_keyspace_removed(g, "shop", "never", "carol")));
  // The created reference points into the old event list and must not be read after this
  // assignment. Index 3 below is the first removal, after three creations.
  after = snapshot(g);
  EXPECT_EQ(after.document.resources.size(), 4u);
  const auto& removed = after.audit.events[3];
  EXPECT_EQ(removed.action, "keyspace-remove");
  EXPECT_EQ(removed.capability, C::RemoveKeyspace);
  EXPECT_EQ(removed.reason, "keyspace governance removed");
  EXPECT_EQ(after.audit.events.size(), 5u);
}

TEST_F(ResourcesTest, AChangeThatCannotBeSavedIsUndone) {
  // The audit file cannot be written: its temporary sibling is blocked by a directory.
  const auto g = make_governance();
  const GovernanceState before = snapshot(g);
  // Puts a policy file on disk first, so there are earlier bytes to compare with after the failed
  // changes.
  ASSERT_TRUE(run(before.persist(files_)));
  const std::string policy_before = read_file(files_.policy_path);
  std::filesystem::create_directories(files_.audit_path + ".tmp/blocker");

  // A braced list is evaluated from left to right, so the four changes run one after another. Each
  // starts from the state that the failed one before it had to restore.
  const auto results = {run(retire_owner(g, "bob")), run(register_owner(g, "dan")),
                        run(record_keyspace_created(g, "bob", false, "shop", "k", KeyspaceType::Inmemory)),
                        run(record_keyspace_removed(g, "shop", "orders", "bob"))};
  for (const auto& result : results) EXPECT_FALSE(result.has_value());
  EXPECT_EQ(snapshot(g).document, before.document);
  EXPECT_EQ(snapshot(g).audit, before.audit);
  // Retiring bob was among the failed changes, so he still has to be the owner.
  EXPECT_TRUE(allowed(g, "bob", "shop", "orders", "get_value"));
  // The policy file had already been replaced each time; the previous document was written back.
  EXPECT_EQ(read_file(files_.policy_path), policy_before);

  // The policy file itself cannot be written.
  std::filesystem::remove_all(files_.audit_path + ".tmp");
  std::filesystem::create_directories(files_.policy_path + ".tmp/blocker");
  EXPECT_FALSE(run(retire_owner(g, "bob")).has_value());
  EXPECT_EQ(snapshot(g).document, before.document);
  std::filesystem::remove_all(files_.policy_path + ".tmp");
  // With the blocker gone the same call goes through, which shows that the failed attempts left
  // nothing behind that stands in the way.
  EXPECT_TRUE(run(retire_owner(g, "bob")).has_value());
  EXPECT_TRUE(snapshot(g).document.principals.at("bob").retired);
}

TEST_F(ResourcesTest, ConcurrentChecksAndChangesSeeWholeChanges) {
  const auto g = make_governance();
  // Spawns directly on the runtime's executor instead of using run(), so that changes and checks
  // can overlap: 20 registrations with 5 checks each, 100 checks in all.
  auto executor = runtime_->executor();
  std::vector<std::future<bool>> checks;
  std::vector<std::future<ChangeResult>> changes;
  for (int i = 0; i < 20; ++i) {
    changes.push_back(asio::co_spawn(executor, register_owner(g, "owner" + std::to_string(i)), asio::use_future));
    for (int j = 0; j < 5; ++j) {
      checks.push_back(asio::co_spawn(executor, creator_data_allowed(g, "bob", "shop", "orders", "get_value"),
                                      asio::use_future));
    }
  }
  // get() waits for each result. The snapshot below is complete only because the changes have
  // finished by then.
  for (auto& change : changes) EXPECT_TRUE(change.get().has_value());
  // No registration touches bob's ownership, so a false here would mean that a check saw a
  // half-made change.
  for (auto& check : checks) EXPECT_TRUE(check.get());
  const GovernanceState after = snapshot(g);
  // bob and carol plus the 20 new owners; none may be lost to a registration running at the same
  // time.
  EXPECT_EQ(after.document.principals.size(), 22u);
  EXPECT_EQ(after.audit.events.size(), 20u);
  auto audit = traits::read_from_file<GovernanceAuditDocument>(files_.audit_path);
  ASSERT_TRUE(audit.has_value());
  // The file has to hold the final list of events. If an earlier save could land after a later
  // one, some would be missing.
  EXPECT_EQ(*audit, after.audit);
}

TEST_F(ResourcesTest, LegacyKeyspacesWithoutOwnerGoToTheSuperowner) {
  const auto g = make_governance();
  const std::vector<ListedKeyspace> listed = {
      {"shop", "orders", KeyspaceType::Inmemory},      // owned already: kept as it is
      {"shop", "old", KeyspaceType::Inmemory},
      {"shop", "twice", KeyspaceType::Distributed},
      {"depot", "stock", KeyspaceType::Persistent},
      {"shop", "twice", KeyspaceType::Persistent},     // the same name in the persistent registry
      {"shop", "old", KeyspaceType::Inmemory},         // listed twice under one kind: no collision
  };
  const GovernanceState before = snapshot(g);
  ASSERT_TRUE(run(register_legacy_resources(g, listed)));
  const GovernanceState after = snapshot(g);
  // Six entries add only three records: orders has an owner already, and the second mentions of
  // twice and old add nothing.
  ASSERT_EQ(after.document.resources.size(), 6u);
  // The earlier records stay in front and unchanged. The size check above comes first because this
  // form of std::equal reads as many elements from the second range as the first one has.
  EXPECT_TRUE(std::equal(before.document.resources.begin(), before.document.resources.end(),
                         after.document.resources.begin()));
  // Read after the registration, so that created_at is not later than now and the subtraction
  // below does not go below zero. The margin of 5 allows for a slow run.
  const auto now = state::now();
  // For twice the kind listed first, Distributed, is the one recorded; the later Persistent entry
  // leads only to the error message checked below.
  const std::pair<std::string, KeyspaceType> added[] = {
      {"old", KeyspaceType::Inmemory}, {"twice", KeyspaceType::Distributed}, {"stock", KeyspaceType::Persistent}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& record = after.document.resources[3 + i];
    EXPECT_EQ(record.keyspace, added[i].first);
    EXPECT_EQ(record.keyspace_type, added[i].second);
    EXPECT_EQ(record.owner_principal_id, "superowner");
    EXPECT_EQ(record.original_creator_principal_id, "superowner");
    EXPECT_LE(now - record.created_at, 5u);
  }
  // Unlike the other changes in these tests, this one adds no audit event.
  EXPECT_EQ(after.audit, before.audit);
  // There is one message, for twice. The repeated old has the same kind both times and is not
  // reported.
  EXPECT_EQ(errors(), (std::vector<std::string>{
                          "keyspace 'twice' exists in store 'shop' as both Distributed and Persistent; permissions and "
                          "governance ownership key on the keyspace name alone, so the two collide — rename one of "
                          "them"}));
  // Saved: the file holds the new records.
  ASSERT_TRUE(std::filesystem::exists(files_.policy_path));
  EXPECT_NE(read_file(files_.policy_path).find("\"old\""), std::string::npos);

  // A second start finds every keyspace owned and changes nothing.
  ASSERT_TRUE(run(register_legacy_resources(g, listed)));
  // The first run recorded an owner for each listed name, so running it at each start adds no
  // duplicates.
  EXPECT_EQ(snapshot(g).document, after.document);
}

TEST_F(ResourcesTest, LegacyRegistrationNeedsAHealthyStateAndASave) {
  const std::vector<ListedKeyspace> listed = {{"shop", "old", KeyspaceType::Inmemory}};
  EXPECT_EQ(run(register_legacy_resources(nullptr, listed)).error(), "governance not initialized");
  const auto unhealthy = make_governance(false);
  EXPECT_EQ(run(register_legacy_resources(unhealthy, listed)).error(),
            "governance state is unhealthy; legacy registration skipped");
  // The three starting records are still the only ones, so the listed keyspace was not added in
  // spite of the refusal.
  EXPECT_EQ(snapshot(unhealthy).document.resources.size(), 3u);

  // The policy file cannot be written: the error is the I/O text and nothing is added.
  const auto g = make_governance();
  std::filesystem::create_directories(files_.policy_path + ".tmp/blocker");
  auto failed = run(register_legacy_resources(g, listed));
  ASSERT_FALSE(failed.has_value());
  // The error has to contain the path, so that whoever reads it knows which file could not be
  // written.
  EXPECT_NE(failed.error().find(files_.policy_path), std::string::npos) << failed.error();
  EXPECT_EQ(snapshot(g).document.resources.size(), 3u);
}

}  // namespace
}  // namespace kestrova::governance::resources
