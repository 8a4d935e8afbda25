/*
 * Checks the account operations on a shared credentials record that is kept both in memory and in
 * a file. Each operation is a coroutine run to its end, after which the tests compare the two
 * sides: on_disk reads the file through a new file object, and in_memory copies the record under
 * its read lock. A successful change must reach both, and a failed one must leave both as they
 * were. Some tests make saving or reading fail on purpose and count the errors reported.
 */
#include <gtest/gtest.h>

#include "tests/unit/src/credentials/support.hpp"

namespace kestrova::credentials::testing {
namespace {

class AccountsTest : public CredentialsFixture {
 protected:
  // The secret must be the one the file was last saved under, so a test that changes it passes the
  // new one here.
  Credentials on_disk(std::optional<std::string> secret = std::nullopt) {
    return make_file(std::move(secret))->read_from_file().value();
  }
  Credentials in_memory(SharedCredentials& shared) {
    return run([](SharedCredentials& target) -> asio::awaitable<Credentials> {
      // The guard is held until the copy is made, so no change can slip in halfway.
      auto guard = co_await target.read();
      co_return *guard;
    }(shared));
  }
  // Success is mapped to a kind that no test here expects, so an operation that wrongly succeeds
  // fails the comparison instead of reading an absent error.
  ErrorKind kind_of(const Result<void>& result) { return result ? ErrorKind::InternalSystemError : result.error().kind(); }
};

TEST_F(AccountsTest, SuperownerIsCreatedOnce) {
  auto shared = make_shared_credentials();
  ASSERT_TRUE(run(create_superowner(*shared, "root", "pw")));
  EXPECT_EQ(kind_of(run(create_superowner(*shared, "other", "x"))), ErrorKind::SuperownerAlreadyExists);
  EXPECT_EQ(on_disk().superowner, (Superowner{"root", "pw"}));
  EXPECT_EQ(in_memory(*shared).superowner, (Superowner{"root", "pw"}));
  EXPECT_TRUE(run(is_superowner(*shared, "root", "pw")));
}

TEST_F(AccountsTest, OwnerLifecycleReachesFileAndRecord) {
  auto shared = make_shared_credentials();
  ASSERT_TRUE(run(add_new_owner(*shared, "alice", "a")));
  ASSERT_TRUE(run(add_new_owner(*shared, "", "")));  // empty texts are accepted
  EXPECT_EQ(kind_of(run(add_new_owner(*shared, "alice", "other"))), ErrorKind::OwnerAlreadyExists);
  // Owners keep the order in which they were added; sorted names would put the empty one first.
  EXPECT_EQ(on_disk().owner_names(), (std::vector<std::string>{"alice", ""}));
  EXPECT_EQ(run(owner_names(*shared)), (std::vector<std::string>{"alice", ""}));

  // The permission is trimmed and read without regard to case. With no keyspaces given, the grant
  // covers the whole store, so the check below passes for a keyspace that was not named.
  ASSERT_TRUE(run(modify_permissions(*shared, "alice", "s", std::nullopt, "  READ\t", "grant_to")));
  EXPECT_TRUE(run(match_credentials(*shared, "alice", "a", "s", "any", "get_value")));
  EXPECT_EQ(on_disk(), in_memory(*shared));

  ASSERT_TRUE(run(remove_owner(*shared, "alice")));
  EXPECT_EQ(kind_of(run(remove_owner(*shared, "alice"))), ErrorKind::OwnerDoesNotExist);
  EXPECT_FALSE(run(match_username_password(*shared, "alice", "a")));
  EXPECT_EQ(on_disk().owner_names(), std::vector<std::string>{""});
}

TEST_F(AccountsTest, ModifyPermissionsRefusals) {
  auto shared = make_shared_credentials();
  ASSERT_TRUE(run(add_new_owner(*shared, "o", "p")));
  // The owner holds ALL on the store, which is what makes the last two revocations below conflict
  // with an existing grant.
  ASSERT_TRUE(run(modify_permissions(*shared, "o", "s", std::nullopt, "all", "grant_to")));
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    std::string owner;
    List keyspaces;
    std::string permission;
    std::string action;
    std::string message;
  };
  // The action, unlike the permission, must match exactly, so GRANT_TO is refused. An empty
  // keyspace list is refused too, although leaving the list out is valid and means the whole
  // store.
  const Case cases[] = {
      {"o", std::nullopt, "", "grant_to", "Invalid Command"},
      {"o", std::nullopt, "admin", "grant_to", "Invalid Command"},
      {"o", std::nullopt, "read", "GRANT_TO", "Invalid Command"},
      {"o", List(std::vector<std::string>{}), "read", "grant_to", "Invalid request"},
      {"o", List({"a", "*"}), "read", "revoke_from",
       "'*' is a reserved keyspace token: omit the keyspaces argument to cover the whole store"},
      {"x", std::nullopt, "read", "grant_to", "Owner does not exist"},
      {"o", std::nullopt, "read", "revoke_from",
       "store 's' is granted to 'o' via ALL: revoke ALL for the store first, then grant the narrower permission"},
      {"o", List({"k"}), "all", "revoke_from",
       "store 's' is granted to 'o' via ALL: revoke ALL for the store first, then grant the narrower permission"},
  };
  for (const auto& c : cases) {
    auto result = run(modify_permissions(*shared, c.owner, "s", c.keyspaces, c.permission, c.action));
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().stringify(), c.message);
  }
  // Revoking ALL for the whole store is the one form that removes such a grant, and no entry for
  // the store may remain.
  ASSERT_TRUE(run(modify_permissions(*shared, "o", "s", std::nullopt, "All", "revoke_from")));
  EXPECT_EQ(on_disk().find_owner("o")->read_write_all_in_store.size(), 0u);
}

TEST_F(AccountsTest, FailedSaveLeavesSharedRecordUnchanged) {
  auto shared = make_shared_credentials();
  ASSERT_TRUE(run(add_new_owner(*shared, "o", "p")));
  const Credentials before = in_memory(*shared);
  block_saves(paths_.credentials);
  EXPECT_EQ(kind_of(run(create_superowner(*shared, "root", "pw"))), ErrorKind::ErrorSavingFiles);
  EXPECT_EQ(kind_of(run(add_new_owner(*shared, "n", "p"))), ErrorKind::ErrorSavingFiles);
  EXPECT_EQ(kind_of(run(remove_owner(*shared, "o"))), ErrorKind::ErrorSavingFiles);
  EXPECT_EQ(kind_of(run(modify_permissions(*shared, "o", "s", std::nullopt, "read", "grant_to"))),
            ErrorKind::ErrorSavingFiles);
  EXPECT_EQ(in_memory(*shared), before);
  // The refused grant must not take effect in memory either, although the owner and password are
  // right.
  EXPECT_FALSE(run(match_credentials(*shared, "o", "p", "s", "k", "get_value")));
  unblock_saves(paths_.credentials);
  EXPECT_EQ(on_disk(), before);  // a failed save never leaves a damaged file
  // One error is reported for each of the four failed changes.
  EXPECT_EQ(errors().size(), 4u);
}

// The lock-free copy the data checks read follows every change at once, on the thread that made it and on
// a runtime worker that read an older copy before, and a failed change publishes nothing new.
TEST_F(AccountsTest, PublishedCopyFollowsEveryChange) {
  auto shared = make_shared_credentials();
  // Calls current() on a runtime worker instead of the test's thread, so both kinds of thread have
  // read an older copy before the next change.
  auto on_worker = [](SharedCredentials& target) -> asio::awaitable<Credentials> { co_return target.current(); };
  auto expect_current = [&](const char* step) {
    SCOPED_TRACE(step);
    // The copy taken under the lock is the reference; the lock-free readers on both threads and
    // the shared pointer must all equal it.
    const Credentials locked = in_memory(*shared);
    EXPECT_EQ(shared->current(), locked);
    EXPECT_EQ(run(on_worker(*shared)), locked);
    EXPECT_EQ(*shared->current_shared(), locked);
  };
  expect_current("loaded");
  ASSERT_TRUE(run(create_superowner(*shared, "root", "pw")));
  expect_current("superowner");
  ASSERT_TRUE(run(add_new_owner(*shared, "o", "p")));
  ASSERT_TRUE(run(modify_permissions(*shared, "o", "s", std::nullopt, "read", "grant_to")));
  expect_current("granted");
  EXPECT_TRUE(shared->current().match_credentials("o", "p", "s", "k", "get_value"));
  ASSERT_TRUE(run(modify_permissions(*shared, "o", "s", std::nullopt, "read", "revoke_from")));
  expect_current("revoked");
  // A revoked permission must be gone for the worker as well, which read the record while the
  // grant still stood.
  EXPECT_FALSE(run(on_worker(*shared)).match_credentials("o", "p", "s", "k", "get_value"));

  block_saves(paths_.credentials);
  EXPECT_EQ(kind_of(run(remove_owner(*shared, "o"))), ErrorKind::ErrorSavingFiles);
  unblock_saves(paths_.credentials);
  expect_current("failed removal");
  EXPECT_NE(shared->current().find_owner("o"), nullptr);
  ASSERT_TRUE(run(remove_owner(*shared, "o")));
  expect_current("removed");

  // Another instance read on the same threads keeps its own copy.
  Credentials other_record;
  other_record.superowner = Superowner{"other", "x"};
  SharedCredentials other(other_record, make_file());
  EXPECT_EQ(other.current(), other_record);
  EXPECT_EQ(run(on_worker(other)), other_record);
  // Reading the other instance on both threads must not have replaced what they see of the first
  // one.
  expect_current("beside another instance");
}

TEST_F(AccountsTest, UnreadableFileIsReportedAndNothingChanges) {
  auto shared = make_shared_credentials();
  // Without its key the file cannot be read. The change fails with a reading error, which shows
  // that an operation reads the file before it changes anything.
  std::filesystem::remove(paths_.key);
  EXPECT_EQ(kind_of(run(add_new_owner(*shared, "n", "p"))), ErrorKind::ErrorReadingFiles);
  EXPECT_TRUE(in_memory(*shared).owners.list.empty());
  ASSERT_EQ(errors().size(), 1u);
}

TEST_F(AccountsTest, ChangeProductionSecret) {
  auto shared = make_shared_credentials();
  ASSERT_TRUE(run(create_superowner(*shared, "root", "pw")));
  // A secret that is too short is refused at the save step, and the file goes on using the one it
  // had.
  auto refused = run(change_production_secret(*shared, "short"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, SecretChangeError::Step::Save);
  EXPECT_FALSE(shared->file().uses_production_secret());

  ASSERT_TRUE(run(change_production_secret(*shared, kSecret)));
  EXPECT_TRUE(shared->file().uses_production_secret());
  // A later change must be saved under the new secret as well, so the file is read back with it.
  // The superowner is kept apart from the owners and does not appear in the names.
  ASSERT_TRUE(run(add_new_owner(*shared, "o", "p")));
  EXPECT_EQ(on_disk(kSecret).owner_names(), std::vector<std::string>{"o"});
}

}  // namespace
}  // namespace kestrova::credentials::testing
