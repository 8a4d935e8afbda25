/*
 * Checks the credentials record in memory, without files: which user may run which command, how
 * grants and revokes change an owner's rights, and how the record is written to and read from
 * JSON. The tests call the record directly, and several start from sample(), whose two owners hold
 * different kinds of rights. Rights are kept per store as sets of keyspace names, where "*" stands
 * for the whole store, next to a separate set of stores open for both reading and writing.
 */
#include <gtest/gtest.h>

#include "src/credentials/structure.hpp"

namespace kestrova::credentials {
namespace {

// The three empty braces are the rights, so an owner made here may do nothing until a test adds
// some.
Owner owner(std::string name, std::string password) { return Owner{std::move(name), std::move(password), {}, {}, {}}; }

// The reader may read only s.a and write anywhere in "w"; the other owner has full access to "s"
// through the store set, with both maps empty. The expected values in the table and the listing
// test depend on these rights and on the order of the owners.
Credentials sample() {
  Credentials record;
  record.superowner = {"root", "rootpw"};
  Owner reader = owner("reader", "pw");
  reader.read["s"] = {"a"};
  reader.write["w"] = {"*"};
  Owner all = owner("all", "pw2");
  all.read_write_all_in_store.insert("s");
  record.owners.list = {reader, all};
  return record;
}

TEST(CredentialsChecks, MatchCredentialsTable) {
  const Credentials record = sample();
  struct Case {
    const char* user;
    const char* password;
    const char* store;
    const char* keyspace;
    const char* command;
    bool expected;
  };
  // Many refused rows differ from an accepted one in a single field, so a failure points at the
  // rule that broke. Reading and writing are separate in both directions: "insert_value" fails on
  // s.a and "get_len" fails in "w". A word that is neither, such as "create-store", is refused to
  // an owner, and words are compared with their case.
  const Case cases[] = {
      {"root", "rootpw", "any", "any", "no-such-word", true},  // the superowner passes any word
      {"root", "rootp", "s", "a", "get_value", false},
      {"reader", "pw", "s", "a", "get_value", true},
      {"reader", "pw", "s", "a", "subscribe", true},
      {"reader", "pw", "s", "a", "get-structure-available", true},
      {"reader", "pw", "s", "a", "get_bulk", true},
      {"reader", "pw", "s", "a", "insert_value", false},  // read never implies write
      {"reader", "pw", "s", "b", "get_value", false},
      {"reader", "pw", "t", "a", "get_value", false},  // same keyspace name, other store
      {"reader", "pw", "s", "a", "create-store", false},
      {"reader", "pw", "s", "a", "GET_VALUE", false},
      {"reader", "pw2", "s", "a", "get_value", false},  // another owner's password
      {"reader", "", "s", "a", "get_value", false},
      {"reader", "pw", "w", "later", "semantic_upsert_vectors", true},  // "*" covers keyspaces made later
      {"reader", "pw", "w", "later", "delete_bulk", true},
      {"reader", "pw", "w", "later", "get_len", false},
      {"all", "pw2", "s", "x", "update_bulk", true},
      {"all", "pw2", "s", "x", "lookup_values", true},
      {"all", "pw2", "t", "x", "get_value", false},
      {"nobody", "pw", "s", "a", "get_value", false},
  };
  for (const auto& c : cases) {
    // The fields are printed because all rows share this line, and the line number alone would not
    // tell which row failed.
    EXPECT_EQ(record.match_credentials(c.user, c.password, c.store, c.keyspace, c.command), c.expected)
        << c.user << "/" << c.password << " " << c.command << " " << c.store << "." << c.keyspace;
  }
}

TEST(CredentialsChecks, NoSuperownerMatchesNobody) {
  Credentials record;
  // A new record has an empty superowner name and password. Compared plainly they would equal
  // these empty texts and open everything, so an unset superowner must not match.
  EXPECT_FALSE(record.match_credentials("", "", "s", "k", "get_value"));
  EXPECT_FALSE(record.match_username_password("", ""));
  record.owners.list.push_back(owner("", ""));
  // An owner with empty texts is an account like any other.
  EXPECT_TRUE(record.match_username_password("", ""));
  // The added owner makes the empty login valid, but it must not turn that login into the
  // superowner.
  EXPECT_FALSE(record.is_superowner("", ""));
}

TEST(CredentialsChecks, MatchUsernamePassword) {
  const Credentials record = sample();
  EXPECT_TRUE(record.match_username_password("root", "rootpw"));
  EXPECT_TRUE(record.match_username_password("all", "pw2"));
  // "pw" is the reader's password and "pw2" belongs to "all": a password counts only together with
  // its own user name.
  EXPECT_FALSE(record.match_username_password("all", "pw"));
  EXPECT_FALSE(record.match_username_password("root", "pw2"));
}

TEST(CredentialsChecks, SecretsEqual) {
  EXPECT_TRUE(secrets_equal("", ""));
  EXPECT_TRUE(secrets_equal("abc", "abc"));
  EXPECT_FALSE(secrets_equal("abc", "abd"));
  EXPECT_FALSE(secrets_equal("abc", "abcd"));
  // The explicit length of 3 keeps the zero byte inside the view. A comparison that stopped at it
  // would see "a" twice and call the two equal.
  EXPECT_FALSE(secrets_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(RightsMaps, RemovePrunesEveryEmptyStore) {
  RightsMap map;
  map["s"] = {"a", "b"};
  map["empty"] = {};
  map["star"] = {"*", "x"};
  // Only "s" is named, yet the "empty" entry goes as well: each call drops stores whose set has no
  // names. Without that, a store could stay listed with no right behind it.
  map = Owner::owner_remove_item(map, "s", std::vector<std::string>{"a"});
  EXPECT_EQ(map.at("s"), NameSet{"b"});
  EXPECT_FALSE(map.contains("empty"));
  map = Owner::owner_remove_item(map, "star", std::vector<std::string>{"x"});
  EXPECT_EQ(map.at("star"), NameSet{"*"});  // removing names leaves the whole-store right
  // No list means the whole store entry, "*" included, whereas a list takes out just the names in
  // it.
  map = Owner::owner_remove_item(map, "star", std::nullopt);
  EXPECT_FALSE(map.contains("star"));
  // "b" was the last name left, so the store goes with it. Removing from a store that is not
  // there, as below, changes nothing and is no error.
  map = Owner::owner_remove_item(map, "s", std::vector<std::string>{"b"});
  EXPECT_TRUE(map.empty());
  map = Owner::owner_remove_item(map, "missing", std::vector<std::string>{"b"});
  EXPECT_TRUE(map.empty());
}

TEST(PermissionRule, GrantAndRevokeTable) {
  using D = PermissionDirection;
  using List = std::optional<std::vector<std::string>>;
  // One owner goes through all the steps, so each expectation builds on the grants before it.
  Owner o = owner("o", "p");
  // No keyspace list means the whole store, stored as "*" in the map.
  ASSERT_TRUE(Credentials::apply_permission_change(o, "s", std::nullopt, "read", D::Grant));
  EXPECT_EQ(o.read.at("s"), NameSet{"*"});
  ASSERT_TRUE(Credentials::apply_permission_change(o, "s", List({"a", "b"}), "write", D::Grant));
  // Starting from {a, b}, taking back "a" leaves {b}.
  ASSERT_TRUE(Credentials::apply_permission_change(o, "s", List({"a"}), "write", D::Revoke));
  EXPECT_EQ(o.write.at("s"), NameSet{"b"});
  // With a list, "all" writes the names into both maps and leaves the store set alone; without
  // one, as below, it adds the store to that set.
  ASSERT_TRUE(Credentials::apply_permission_change(o, "t", List({"k"}), "all", D::Grant));
  EXPECT_EQ(o.read.at("t"), NameSet{"k"});
  EXPECT_EQ(o.write.at("t"), NameSet{"k"});
  EXPECT_TRUE(o.read_write_all_in_store.empty());
  ASSERT_TRUE(Credentials::apply_permission_change(o, "t", std::nullopt, "all", D::Grant));
  EXPECT_TRUE(o.read_write_all_in_store.contains("t"));
  // Clears all three places at once, including the "k" that the earlier grant by name put into
  // both maps. Were one left, the owner would keep access after the revoke.
  ASSERT_TRUE(Credentials::apply_permission_change(o, "t", std::nullopt, "all", D::Revoke));
  EXPECT_FALSE(o.read.contains("t"));
  EXPECT_FALSE(o.write.contains("t"));
  EXPECT_FALSE(o.read_write_all_in_store.contains("t"));

  // This copy shows that an unknown permission word is refused before anything in the owner
  // changes.
  const Owner before = o;
  auto refused = Credentials::apply_permission_change(o, "s", std::nullopt, "admin", D::Grant);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidCommand);
  EXPECT_EQ(o, before);
}

TEST(CredentialsJson, WritesFieldOrderAndReadsBack) {
  Credentials empty;
  // Comparing the whole text fixes the order of the keys and the absence of spaces, which a
  // comparison of parsed values would miss.
  EXPECT_EQ(empty.to_json_text().value(),
            R"({"superowner":{"username":"","password":""},"owners":{"list":[]}})");
  Credentials one;
  // The quote in the name has to come out escaped, or the text would end the string early.
  one.owners.list.push_back(owner("o\"1", "p"));
  one.owners.list[0].read["s"] = {"k"};
  EXPECT_EQ(one.to_json_text().value(),
            R"({"superowner":{"username":"","password":""},"owners":{"list":[{"username":"o\"1","password":"p",)"
            R"("read":{"s":["k"]},"write":{},"read_write_all_in_store":[]}]}})");

  const Credentials record = sample();
  // The sample has entries in both maps and in the store set, so the round trip covers every kind
  // of right.
  auto back = Credentials::from_json_text(record.to_json_text().value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);
}

TEST(CredentialsJson, StrictReader) {
  const std::string owner_tail = R"("read":{},"write":{},"read_write_all_in_store":[]}]}})";
  // Ends inside an owner object, right after the password, so each refused text below can supply
  // its own rights. The last check joins it to the intact tail and must parse, which shows that
  // those refusals come from the changed part.
  const std::string head = R"({"superowner":{"username":"u","password":"p"},"owners":{"list":[{"username":"o","password":"q",)";
  // Keys in any order, unknown keys skipped, a repeated name read once.
  auto lenient = Credentials::from_json_text(
      R"({"owners":{"list":[{"read_write_all_in_store":["s","s"],"x":{"y":1},"write":{},"read":{},"password":"q","username":"o"}]},)"
      R"("superowner":{"password":"p","username":"u"}})");
  ASSERT_TRUE(lenient) << lenient.error();
  // A name repeated in an array is merged into the set, while a key repeated in an object is
  // refused below.
  EXPECT_EQ(lenient->owners.list.at(0).read_write_all_in_store, NameSet{"s"});

  const std::string refused[] = {
      R"({"superowner":{"username":"u"},"owners":{"list":[]}})",                            // missing key
      R"({"superowner":{"username":"u","password":"p","password":"p"},"owners":{"list":[]}})",  // key twice
      R"({"superowner":{"username":"u","password":1},"owners":{"list":[]}})",              // wrong type
      head + R"("read":{"s":["a"],"s":["b"]},"write":{},"read_write_all_in_store":[]}]}})",  // store twice
      head + R"("read":{"s":"a"},"write":{},"read_write_all_in_store":[]}]}})",
      head + R"("read":{},"write":{},"read_write_all_in_store":[1]}]}})",
      head + R"("read":{},"write":{}}]}})",
      head + owner_tail + "x",
  };
  for (const auto& text : refused) EXPECT_FALSE(Credentials::from_json_text(text)) << text;
  EXPECT_TRUE(Credentials::from_json_text(head + owner_tail));
}

TEST(CredentialsList, ListsInOrderWithoutPasswords) {
  const auto listed = sample().list_owners();
  // Stops the test on a wrong count, since the lines below index both entries.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].username, "reader");
  EXPECT_EQ(listed[0].read.at("s"), std::vector<std::string>{"a"});
  EXPECT_TRUE(listed[0].all.empty());
  // The listing takes this from the set of fully open stores, so a store there does not also
  // appear under read or write.
  EXPECT_EQ(listed[1].all, std::vector<std::string>{"s"});
}

}  // namespace
}  // namespace kestrova::credentials
