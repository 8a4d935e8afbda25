// The owner commands over the real server: an owner's life from creation to removal, with the accounts
// and the governance principal kept across a restart.
#include <csignal>
#include <optional>

#include <gtest/gtest.h>

#include "kestrova_external_utils/governance/structure.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

// An empty argument gives an empty list, the reply expected while no owner exists.
std::string list_payload(const std::string& owners) { return R"({"status":true,"payload":[)" + owners + R"(],"error":null})"; }

// Reads the governance file directly, so the test calls it after stopping the server. No value
// means either an unreadable file, which also fails the test, or no entry for alice.
std::optional<governance::PrincipalRecord> alice_principal(const ServerProcess& server) {
  auto document = traits::read_from_file<governance::GovernanceDocument>(
      (server.settings_dir() / "governance.qzel").string());
  EXPECT_TRUE(document) << document.error().message;
  if (!document) return std::nullopt;
  const auto found = document->principals.find("alice");
  if (found == document->principals.end()) return std::nullopt;
  return found->second;
}

TEST(OwnerCommands, LifecycleSurvivesARestartAndRetiresThePrincipal) {
  ServerProcess server;
  set_superowner(server, kRoot);
  start_ready(server);
  // An owner without grants. The same text is expected after the refused grant, after the revoke
  // and after the restart.
  const std::string alice = R"({"alice":{"all":[],"read":{},"write":{}}})";
  {
    LineClient client(server.port());
    // The superowner is not among the owners listed.
    EXPECT_EQ(round_trip(client, raw_line({"list-owners"}, kRoot)), list_payload(""));
    EXPECT_EQ(round_trip(client, raw_line({"create-owner", "username", "alice", "password", "apw"}, kRoot)),
              success("Owner created"));
    // The name alone decides: another password does not make it a different account, nor does it
    // replace the old one.
    EXPECT_EQ(round_trip(client, raw_line({"create-owner", "username", "alice", "password", "x"}, kRoot)),
              failure("Owner credentials already exist"));
    // Alice's password is right, but an owner's credentials do not count as the superowner's.
    EXPECT_EQ(round_trip(client, raw_line({"create-owner", "username", "bob", "password", "bpw"}, {"alice", "apw"})),
              failure("Invalid superowner credentials"));
    EXPECT_EQ(round_trip(client, raw_line({"create-owner", "username", "bob"}, kRoot)), failure("Invalid request"));
    // No store exists yet, so a grant has nothing to name; revoking from a store that is gone is allowed.
    EXPECT_EQ(round_trip(client, raw_line({"grant-to", "owner", "alice", "permission", "read", "store", "s"}, kRoot)),
              failure("Store s not found"));
    EXPECT_EQ(round_trip(client, raw_line({"revoke-from", "owner", "alice", "permission", "read", "store", "s"}, kRoot)),
              success("Permission revoked"));
    EXPECT_EQ(round_trip(client, raw_line({"list-owners"}, kRoot)), list_payload(alice));
  }
  ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0)) << server.stderr_text();
  const auto first = alice_principal(server);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->retired);

  // With both variables gone, the superowner's login below can succeed only from what the first
  // run stored.
  server.set_env("KESTROVA_SUPEROWNER", std::nullopt);
  server.set_env("KESTROVA_PASSWORD", std::nullopt);
  start_ready(server);
  {
    LineClient client(server.port());
    EXPECT_EQ(round_trip(client, raw_line({"list-owners"}, kRoot)), list_payload(alice));
    EXPECT_EQ(round_trip(client, raw_line({"remove-owner", "username", "alice"}, kRoot)), success("Owner removed"));
    // A second removal is an error, not a silent success.
    EXPECT_EQ(round_trip(client, raw_line({"remove-owner", "username", "alice"}, kRoot)),
              failure("Owner does not exist"));
    EXPECT_EQ(round_trip(client, raw_line({"list-owners"}, kRoot)), list_payload(""));
    // A new account of the same name starts afresh and does not inherit the old principal.
    EXPECT_EQ(round_trip(client, raw_line({"create-owner", "username", "alice", "password", "new"}, kRoot)),
              success("Owner created"));
  }
  ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0)) << server.stderr_text();

  // The entry under alice now belongs to the second account, which is why it must not be retired.
  const auto second = alice_principal(server);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->retired);
  // Compared with the id saved before the restart: reusing the old principal for the new account
  // would make the two equal.
  EXPECT_NE(second->id, first->id);
}

}  // namespace
}  // namespace kestrova::e2e
