/*
 * Drives the account and permission request handlers with token lists and credentials, and
 * compares each reply with an exact JSON string. The fixture holds one credential store, one
 * governance state and two structure registries, which the requests of a test share, so later
 * replies depend on earlier steps. A superowner has to be created first, because the other helpers
 * authenticate as kRoot unless told otherwise. Some tests also read or change the governance state
 * directly, to see what creating and removing an owner does to its principal.
 */
#include <gtest/gtest.h>

#include "src/governance/resources/functions.hpp"
#include "src/governance/state/structure.hpp"
#include "src/raw_operations/cred_ops/functions.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/traits/keyspace_record/structure.hpp"
#include "tests/unit/src/credentials/support.hpp"

namespace kestrova::raw_operations::cred_ops {
namespace {

using credentials::testing::CredentialsFixture;
using governance::KeyspaceGovernance;
using governance::KeyspaceType;
using governance::state::GovernanceState;
using governance::state::SharedGovernance;
using protocol::RawRequest;
using system_structure::inmemory_structure::SystemStructureInmemory;
using system_structure::persistent_structure::SystemStructurePersisted;

// The payload is pasted in as a quoted string without escaping, so replies whose payload is an
// array, such as the owner listing, are written out in full in the tests.
std::string ok(std::string_view payload) { return fmt::format(R"({{"status":true,"payload":"{}","error":null}})", payload); }
std::string refused(std::string_view error) {
  return fmt::format(R"({{"status":false,"payload":null,"error":"{}"}})", error);
}

// Must stay equal to the pair the tests pass to create-superowner, or requests using the default
// credentials are refused.
const std::vector<std::string> kRoot = {"root", "rootpw"};

class CredOpsTest : public CredentialsFixture {
 protected:
  // The base set-up runs first because the paths below are built from dir_, which this class does
  // not set itself.
  void SetUp() override {
    CredentialsFixture::SetUp();
    shared_ = make_shared_credentials();
    governance::persist::GovernanceFiles files{(dir_ / "settings" / "governance.qzel").string(),
                                               (dir_ / "settings" / "governance_audit.qzel").string(), 4096};
    governance_ = std::make_shared<SharedGovernance>(files, GovernanceState{});
    inmemory_ = std::make_shared<SystemStructureInmemory>();
    persistent_ = std::make_shared<SystemStructurePersisted>();
  }

  // Sent with an empty credential list: this request has to work before any account exists.
  std::string create_superowner(std::vector<std::string> raw) {
    return run(setup_superowner_credentials_raw_processing(RawRequest{std::move(raw), {}}, *shared_));
  }
  std::string create_owner(std::vector<std::string> raw, std::vector<std::string> credentials = kRoot) {
    return run(setup_owner_credentials_raw_processing(RawRequest{std::move(raw), std::move(credentials)}, *shared_,
                                                      governance_));
  }
  std::string remove(std::string name) {
    return run(remove_owner_raw_processing(RawRequest{{"remove-owner", "username", std::move(name)}, kRoot}, *shared_,
                                           governance_));
  }
  // Takes both registries because a grant is refused for a store found in neither; revoke gets no
  // registry and so cannot check that.
  std::string grant(std::vector<std::string> raw) {
    return run(grant_permission_to_raw_processing(RawRequest{std::move(raw), kRoot}, *shared_, inmemory_, persistent_));
  }
  std::string revoke(std::vector<std::string> raw) {
    return run(revoke_permission_from_raw_processing(RawRequest{std::move(raw), kRoot}, *shared_));
  }
  std::string list(std::vector<std::string> credentials = kRoot) {
    return run(list_owners_raw_processing(RawRequest{{"list-owners"}, std::move(credentials)}, *shared_));
  }
  // Returns a copy, so the read guard is released before the assertions run and later changes do
  // not show in it. The lambda takes the pointer as a parameter because parameters live in the
  // coroutine frame, while captures would live in the temporary lambda object.
  GovernanceState governance_state() {
    return run([](std::shared_ptr<SharedGovernance> g) -> asio::awaitable<GovernanceState> {
      auto guard = co_await g->state.read();
      co_return *guard;
    }(governance_));
  }
  // Flips the flag under the write guard, which simulates a governance failure without damaging
  // its files.
  void set_healthy(bool healthy) {
    run([](std::shared_ptr<SharedGovernance> g, bool h) -> asio::awaitable<void> {
      auto guard = co_await g->state.write();
      guard->healthy = h;
    }(governance_, healthy));
  }

  std::shared_ptr<credentials::SharedCredentials> shared_;
  std::shared_ptr<SharedGovernance> governance_;
  std::shared_ptr<SystemStructureInmemory> inmemory_;
  std::shared_ptr<SystemStructurePersisted> persistent_;
};

TEST_F(CredOpsTest, NothingButCreateSuperownerWorksWithoutASuperowner) {
  // An empty username and password must not match the superowner that does not exist yet.
  EXPECT_EQ(create_owner({"create-owner", "username", "o", "password", "p"}, {"", ""}),
            refused("Invalid superowner credentials"));
  EXPECT_EQ(list({"", ""}), refused("Invalid superowner credentials"));
  // One credential instead of two is a malformed request, which is told apart from a wrong pair.
  EXPECT_EQ(list({"root"}), refused("Invalid request"));
  // Three malformed forms: an empty username, a keyword in the wrong case and a missing password
  // value. None may store anything, since the creation that follows still succeeds.
  EXPECT_EQ(create_superowner({"create-superowner", "username", "", "password", "x"}), refused("Invalid request"));
  EXPECT_EQ(create_superowner({"create-superowner", "username", "root", "Password", "x"}), refused("Invalid request"));
  EXPECT_EQ(create_superowner({"create-superowner", "username", "root", "password"}), refused("Invalid request"));
  // Tokens after the password value are ignored.
  EXPECT_EQ(create_superowner({"create-superowner", "username", "root", "password", "rootpw", "extra"}),
            ok("Superowner created"));
  // A second superowner is refused even under a different name.
  EXPECT_EQ(create_superowner({"create-superowner", "username", "other", "password", "x"}),
            refused("Superowner credentials already exist"));
  EXPECT_EQ(list({"root", "wrong"}), refused("Invalid superowner credentials"));
  EXPECT_EQ(list(), R"({"status":true,"payload":[],"error":null})");
}

TEST_F(CredOpsTest, OwnerLifecycle) {
  ASSERT_EQ(create_superowner({"create-superowner", "username", "root", "password", "rootpw"}), ok("Superowner created"));
  // Keywords are matched by position and case, so swapped pairs and an upper-case keyword are both
  // refused.
  EXPECT_EQ(create_owner({"create-owner", "password", "p", "username", "o"}), refused("Invalid request"));
  EXPECT_EQ(create_owner({"create-owner", "USERNAME", "o", "password", "p"}), refused("Invalid request"));
  EXPECT_EQ(create_owner({"create-owner", "username", "o", "password", "p"}), ok("Owner created"));
  EXPECT_EQ(create_owner({"create-owner", "username", "o", "password", "q"}), refused("Owner credentials already exist"));
  // An owner may carry the superowner's name, and an empty password is accepted.
  EXPECT_EQ(create_owner({"create-owner", "username", "root", "password", ""}), ok("Owner created"));

  EXPECT_EQ(grant({"grant-to", "owner", "o", "permission", "read", "store", "s"}), refused("Store s not found"));
  // One store goes into each registry, so the grants on s and t show that both are consulted.
  inmemory_->root_inmemory_current.insert("s", traits::keyspace_record::make_keyspace_map());
  persistent_->root_persistent_current.insert("t", traits::keyspace_record::make_keyspace_map());
  // The permission word is trimmed and matched without regard to case, so " READ " counts as read.
  EXPECT_EQ(grant({"grant-to", "owner", "o", "permission", " READ ", "store", "s", "keyspaces", "k1", "k2"}),
            ok("Permission granted"));
  EXPECT_EQ(grant({"grant-to", "owner", "o", "permission", "all", "store", "t"}), ok("Permission granted"));
  // The word "keyspaces" with no name after it is refused, while an unknown word in its place is
  // ignored with its value. The grant that follows therefore covers the whole store, listed below
  // as "*".
  EXPECT_EQ(grant({"grant-to", "owner", "o", "permission", "write", "store", "s", "keyspaces"}),
            refused("Invalid request"));
  EXPECT_EQ(grant({"grant-to", "owner", "o", "permission", "write", "store", "s", "other", "k"}),
            ok("Permission granted"));
  EXPECT_EQ(grant({"grant-to", "owner", "nobody", "permission", "read", "store", "s"}), refused("Owner does not exist"));
  // Revoking on a store that was never granted succeeds and changes nothing.
  EXPECT_EQ(revoke({"revoke-from", "owner", "o", "permission", "read", "store", "gone"}), ok("Permission revoked"));
  // A grant of ALL cannot be narrowed by revoking one permission from it.
  EXPECT_EQ(revoke({"revoke-from", "owner", "o", "permission", "read", "store", "t"}),
            refused("store 't' is granted to 'o' via ALL: revoke ALL for the store first, then grant the narrower "
                    "permission"));
  EXPECT_EQ(revoke({"revoke-from", "owner", "o", "permission", "read", "store", "s", "keyspaces", "k1"}),
            ok("Permission revoked"));
  // Read on s was granted for k1 and k2 and lost k1, so k2 remains; t stays under "all" because
  // its revoke was refused.
  EXPECT_EQ(list(), R"({"status":true,"payload":[{"o":{"all":["t"],"read":{"s":["k2"]},"write":{"s":["*"]}}},)"
                    R"({"root":{"all":[],"read":{},"write":{}}}],"error":null})");

  EXPECT_EQ(remove("o"), ok("Owner removed"));
  EXPECT_EQ(remove("o"), refused("Owner does not exist"));
  // Removal deletes the account but keeps the principal's entry, marked as retired.
  EXPECT_TRUE(governance_state().document.principals.at("o").retired);
  EXPECT_EQ(list(), R"({"status":true,"payload":[{"root":{"all":[],"read":{},"write":{}}}],"error":null})");
}

TEST_F(CredOpsTest, GovernanceFailureIsReportedButTheAccountChangeStays) {
  ASSERT_EQ(create_superowner({"create-superowner", "username", "root", "password", "rootpw"}), ok("Superowner created"));
  set_healthy(false);
  EXPECT_EQ(create_owner({"create-owner", "username", "o", "password", "p"}),
            refused("governance state is unhealthy; recover it with policy-apply"));
  // The account is stored before governance is asked to register it, so the refused request has
  // still taken the name, and its password works.
  EXPECT_EQ(create_owner({"create-owner", "username", "o", "password", "p"}), refused("Owner credentials already exist"));
  EXPECT_TRUE(run(credentials::match_username_password(*shared_, "o", "p")));
}

// An owner removed while governance could not retire its principal: a later account of the same name
// must start with a new principal, not inherit the old one's keyspaces.
TEST_F(CredOpsTest, LaterAccountOfTheSameNameGetsANewPrincipal) {
  ASSERT_EQ(create_superowner({"create-superowner", "username", "root", "password", "rootpw"}), ok("Superowner created"));
  ASSERT_EQ(create_owner({"create-owner", "username", "o", "password", "p"}), ok("Owner created"));
  const std::string old_id = governance_state().document.principals.at("o").id;
  // Puts a record naming the old principal straight into the governance document, so no real
  // keyspace is needed.
  run([](std::shared_ptr<SharedGovernance> g, std::string id) -> asio::awaitable<void> {
    auto guard = co_await g->state.write();
    guard->document.resources.push_back(KeyspaceGovernance{"s", "k", KeyspaceType::Inmemory, id, id, 1, {}});
  }(governance_, old_id));

  set_healthy(false);
  // The reply is an error, yet the account is gone: otherwise creating o again below would be
  // refused as a duplicate.
  EXPECT_EQ(remove("o"), refused("governance state is unhealthy; owner retirement denied"));
  set_healthy(true);
  ASSERT_EQ(create_owner({"create-owner", "username", "o", "password", "new"}), ok("Owner created"));

  const auto state = governance_state();
  EXPECT_NE(state.document.principals.at("o").id, old_id);
  EXPECT_FALSE(state.document.principals.at("o").retired);
  // The old principal's keyspace passes to the superowner, so the new account of the same name
  // cannot read it.
  EXPECT_EQ(state.document.resources.at(0).owner_principal_id, "superowner");
  EXPECT_FALSE(run(governance::resources::creator_data_allowed(governance_, "o", "s", "k", "get_value")));
}

TEST_F(CredOpsTest, RegisteringAKnownOwnerKeepsItsPrincipal) {
  ASSERT_EQ(create_superowner({"create-superowner", "username", "root", "password", "rootpw"}), ok("Superowner created"));
  ASSERT_EQ(create_owner({"create-owner", "username", "o", "password", "p"}), ok("Owner created"));
  const auto state = governance_state();
  EXPECT_TRUE(state.document.principals.at("o").id.starts_with("principal-"));
  // Asserted rather than expected, because calling back() on an empty list is undefined.
  ASSERT_FALSE(state.audit.events.empty());
  EXPECT_EQ(state.audit.events.back().action, "principal-register");
}

}  // namespace
}  // namespace kestrova::raw_operations::cred_ops
