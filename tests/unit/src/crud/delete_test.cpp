// The delete commands: key texts, replies, the change event of each removal, the follow-up order of each
// side, the wait rule, and the bulk delete's failed list and chunking.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/crud/delete/functions.hpp"
#include "tests/unit/src/crud/crud_fixture.hpp"

namespace kestrova::crud::deletion {
namespace {

using server::requests::store::StoreRequest;
using root_inmemory::ChangeMessage;
using testing::kCurrent;
using testing::text;
using Steps = std::vector<std::string>;

// Replies are compared as whole strings, so member order and spacing count as well as the values.
const std::string kDeleted = R"({"status":true,"payload":null,"error":null})";

// The fixture's follow_up_ records the steps a delete sets off as texts, so the tests check order
// and content by comparing lists.
class DeleteCommands : public testing::CrudFixture {
 protected:
  // wait_default is what the flags answer when the request leaves wait_for_index unset; a value in
  // the request overrides it.
  std::string delete_key(const StoreRequest& r, bool wait_default = false) {
    return run(deletion::delete_key(r, handles(), flags(wait_default)));
  }
  std::string delete_bulk(const StoreRequest& r, bool wait_default = false) {
    return run(deletion::delete_bulk(r, handles(), flags(wait_default)));
  }
  static StoreRequest bulk(std::vector<std::string> keys, bool persistent = false) {
    auto r = request("users", persistent);
    r.bulk_keys = std::move(keys);
    return r;
  }
  // "volume:bytes" as volume accounting gets it for the record stored under `key` now.
  std::string counted(Key key) {
    // This reads the record as it is stored, so call it before the delete; afterwards the
    // expectation fails.
    auto bytes = stored_bytes("users", key);
    EXPECT_TRUE(bytes.has_value());
    // EXPECT_TRUE doesn't stop the test, so a missing record has to be handled here instead of
    // dereferencing an empty optional.
    return std::to_string(key_volume(key)) + ":" +
           std::to_string((bytes ? bytes->size() : 0) + root_inmemory::kRecordOverhead);
  }
};

TEST_F(DeleteCommands, KeyTextsAndMissingRecords) {
  put("users", "42", "{}");
  const std::string size = counted(42);
  struct Case {
    std::optional<std::string> key;
    std::string reply;
    std::vector<std::string> logged;
  };
  // The cases share one record and run in order: "+42" parses to 42 and removes it, so the plain
  // "42" after it finds nothing. A faulty text comes back in the reply exactly as sent, which is
  // why " 42" leaves two spaces there.
  const Case cases[] = {
      {std::nullopt, failure("No key provided"), {}},
      {"-42", failure("Key parsing error -42"), {"invalid digit found in string"}},
      {" 42", failure("Key parsing error  42"), {"invalid digit found in string"}},
      {"0x2A", failure("Key parsing error 0x2A"), {"invalid digit found in string"}},
      {"", failure("Key parsing error "), {"cannot parse integer from empty string"}},
      {std::string(40, '9'), failure("Key parsing error " + std::string(40, '9')),
       {"number too large to fit in target type"}},
      {"43", failure("Key not found: 43"), {}},
      {"+42", kDeleted, {}},
      {"42", failure("Key not found: 42"), {}},
  };
  // Logged errors pile up across cases, so each case starts from an empty log.
  for (const Case& c : cases) {
    clear_logs();
    EXPECT_EQ(delete_key(keyed("users", c.key)), c.reply) << c.key.value_or("(none)");
    EXPECT_EQ(errors(), c.logged) << c.key.value_or("(none)");
  }
  EXPECT_EQ(delete_key(keyed("nope", "1")), failure("Keyspace nope not found"));
  // The side is chosen by the flag alone.
  EXPECT_EQ(delete_key(keyed("users", "1", true), true), failure("Store s not found"));
  // Only the one removal was followed up; no wait on the in-memory side.
  EXPECT_EQ(follow_up_.steps(), (Steps{"embed 42", "expiries 0:42", "counts inmemory " + size, "queue inmemory 42"}));
}

TEST_F(DeleteCommands, EachRemovalIsAnnouncedOnceAndUnlinksItsPointers) {
  const Key first = add("orders", "{}");
  const Key second = add("orders", "{}");
  const Key pointing = add("users", R"({"pointers":{"a":)" + root_inmemory::testing::ref("orders", first) +
                                        R"(,"b":)" + root_inmemory::testing::ref("orders", second) + "}}");
  // Listening starts after the inserts, so the receiver holds only what the two deletes send: one
  // message without a value, and none for the delete that fails.
  auto receiver = listen("users", kCurrent);
  EXPECT_EQ(delete_key(keyed("users", key_to_string(pointing))), kDeleted);
  EXPECT_EQ(delete_key(keyed("users", key_to_string(pointing))), failure("Key not found: " + key_to_string(pointing)));
  EXPECT_EQ(drain(receiver), (std::vector<ChangeMessage>{{pointing, std::nullopt}}));
  for (const Key pointed : {first, second}) {
    const auto depending = item("orders", pointed).depending_keys;
    // An absent set and an empty one both mean that nothing points at the record any more.
    EXPECT_TRUE(!depending || depending->empty());
  }
}

TEST_F(DeleteCommands, SnapshotKeyspacesCleanTheirIndexesAtOnceAndAreMarkedChanged) {
  // The keyspace starts out marked false, so the true taken at the end can only come from the
  // delete.
  structure_.put_snapshot_keyspace("s", "users", false);
  root_inmemory::InsertInput expiring;
  expiring.expiry = 4000000000u;
  const Key key = add("users", R"({"n":1})", expiring);
  const std::string size = counted(key);
  auto r = keyed("users", key_to_string(key));
  r.wait_for_index = true;
  EXPECT_EQ(delete_key(r), kDeleted);
  const std::string k = key_to_string(key);
  // The last step is "now" where an ordinary keyspace gets "queue", and no "wait" follows although
  // the request asks for one.
  EXPECT_EQ(follow_up_.steps(), (Steps{"embed " + k, "expiries 4000000000:" + k, "counts inmemory " + size, "now " + k}));
  EXPECT_EQ(structure_.take_snapshot_keyspace("s", "users"), std::optional<bool>(true));
}

TEST_F(DeleteCommands, BulkFailedListAndReplies) {
  put("users", "12", "{}");
  put("users", "13", "{}");
  // Removal failures first, in key order and plain decimal, then the texts that are no keys; a key sent
  // twice goes once and fails once.
  EXPECT_EQ(delete_bulk(bulk({"x", "0012", "+14", "12", "-1", "13"})),
            R"({"status":false,"payload":{"failed":["14","12","x","-1"]},"error":null})");
  EXPECT_FALSE(stored_bytes("users", 13).has_value());
  // The follow-up gets only the keys really removed, each once.
  EXPECT_EQ(follow_up_.steps().front(), "embed 12,13");

  put("users", "15", "{}");
  follow_up_.clear();
  // With no text that parses, the reply also carries an empty "succeeded" list, and no follow-up
  // runs. "-15" is not read as 15, so that record stays.
  EXPECT_EQ(delete_bulk(bulk({"a", "-15"})),
            R"({"status":false,"payload":{"failed":["a","-15"],"succeeded":[]},"error":null})");
  EXPECT_TRUE(stored_bytes("users", 15).has_value());
  EXPECT_TRUE(follow_up_.steps().empty());

  EXPECT_EQ(delete_bulk(bulk({"15"})), kDeleted);
  // An empty list has nothing to fail and counts as a success.
  EXPECT_EQ(delete_bulk(bulk({})), kDeleted);
  auto elsewhere = bulk({"1", "2"});
  elsewhere.store = text("t");
  // A missing store is reported by failing each key, not by an error text as in the single delete.
  EXPECT_EQ(delete_bulk(elsewhere), R"({"status":false,"payload":{"failed":["1","2"]},"error":null})");
}

TEST_F(DeleteCommands, BulkFollowsUpEachChunkInOrder) {
  // Three chunks: two full ones and one of 200 keys.
  const std::size_t chunk = static_values_global::DEFAULT_BULK_OPS_CHUNK_SIZE();
  std::vector<std::string> texts;
  for (std::size_t i = 1; i <= 2 * chunk + 200; ++i) texts.push_back(std::to_string(i));
  for (const auto& t : texts) put("users", t, "{}");
  EXPECT_EQ(delete_bulk(bulk(texts)), kDeleted);
  std::vector<std::string> embeds;
  for (const auto& step : follow_up_.steps()) {
    // The 6 is the length of "embed ". In "embed 1,2" the comma is at 7, so one character is
    // taken, "1"; without a comma the count is huge and substr takes the rest.
    if (step.starts_with("embed ")) embeds.push_back(step.substr(6, step.find(',') - 6));
  }
  // Each chunk's first key shows where it began: chunks of 1000 would give 1, 1001 and 2001.
  EXPECT_EQ(embeds, (std::vector<std::string>{"1", std::to_string(chunk + 1), std::to_string(2 * chunk + 1)}));
  EXPECT_FALSE(stored_bytes("users", 1).has_value());
  EXPECT_FALSE(stored_bytes("users", 2 * chunk + 200).has_value());
}

TEST_F(DeleteCommands, OnlyPersistentDeletesWait) {
  struct Case {
    bool persistent;
    std::optional<bool> asked;
    bool wait_default;
    bool waits;
  };
  // The request's own choice wins both ways, the default decides only when it is unset, and the
  // in-memory side doesn't wait even with both set.
  const Case cases[] = {
      {true, true, false, true},   {true, false, true, false}, {true, std::nullopt, true, true},
      {true, std::nullopt, false, false}, {false, true, true, false},
  };
  for (const Case& c : cases) {
    follow_up_.clear();
    // A missing persistent store fails every key, and the bulk delete still waits as asked.
    auto r = bulk({"7"}, c.persistent);
    r.wait_for_index = c.asked;
    delete_bulk(r, c.wait_default);
    const auto steps = follow_up_.steps();
    // The wait has to be the last step, after the other follow-up; the empty check keeps back()
    // off an empty list.
    EXPECT_EQ(!steps.empty() && steps.back() == "wait", c.waits) << c.persistent << " " << c.asked.value_or(false);
  }
}

}  // namespace
}  // namespace kestrova::crud::deletion
