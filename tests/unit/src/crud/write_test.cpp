// The write commands: the follow-up each side and keyspace kind gets, the client vector's place after it,
// the expiry bound, and the bulk commands' lists.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/crud/write/functions.hpp"
#include "src/crud/write/support.hpp"
#include "tests/unit/src/crud/crud_fixture.hpp"

namespace kestrova::crud::write {
namespace {

using server::requests::store::StoreRequest;
using Steps = std::vector<std::string>;

const std::string kNullSuccess = R"({"status":true,"payload":null,"error":null})";

// The fixture's follow_up_ notes each piece of work a command hands on as one line of text, in
// call order, so the tests can check both what was handed on and in which order.
class WriteCommands : public testing::CrudFixture {
 protected:
  std::string insert(const StoreRequest& r) { return run(insert_value(r, handles(), flags())); }
  std::string update(const StoreRequest& r) { return run(update_value(r, handles(), flags())); }
  static StoreRequest valued(std::string value, bool persistent = false) {
    StoreRequest r = request("users", persistent);
    r.value = std::move(value);
    return r;
  }
  // The key of an insert's success reply.
  Key inserted(const std::string& reply) {
    auto key = key_from_string(payload(reply).get<std::string>());
    EXPECT_TRUE(key.has_value()) << reply;
    return key.value_or(0);
  }
};

TEST_F(WriteCommands, InsertFollowUpByKeyspaceKind) {
  // In memory nothing waits for the indexers, whatever the request asks.
  StoreRequest waiting = valued(R"({"n":1})");
  waiting.wait_for_index = true;
  const Key queued = inserted(insert(waiting));
  const std::string q = key_to_string(queued);
  // The amount counted is the stored bytes of the record plus a fixed overhead for the record.
  const std::string size = std::to_string(stored_bytes("users", queued)->size() + root_inmemory::kRecordOverhead);
  EXPECT_EQ(follow_up_.steps(), (Steps{"embed " + q, "queue inmemory " + q, "counts+ inmemory " + size}));

  // The snapshot entry goes in as false and must come out true, which shows that the insert marked
  // it. In this kind of keyspace the step now takes the place of the queue step.
  structure_.put_snapshot_keyspace("s", "users", false);
  follow_up_.clear();
  StoreRequest expiring = valued(R"({"n":2})");
  expiring.expire = 60;
  const std::string k = key_to_string(inserted(insert(expiring)));
  const auto steps = follow_up_.steps();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[1], "now " + k);
  // 0 is the old expiry, meaning none. The new second depends on the clock, so only the text up to
  // it is compared.
  EXPECT_EQ(steps[2].rfind("expiry " + k + " 0>", 0), 0u) << steps[2];
  EXPECT_EQ(structure_.take_snapshot_keyspace("s", "users"), std::optional<bool>(true));

  follow_up_.clear();
  StoreRequest elsewhere = valued("{}");
  elsewhere.keyspace = testing::text("nope");
  EXPECT_EQ(insert(elsewhere), failure("Internal system error"));
  EXPECT_EQ(insert(valued("{}", true)), failure("Store s not found"));
  EXPECT_TRUE(follow_up_.steps().empty());
}

TEST_F(WriteCommands, RefusedVectorComesAfterTheFollowUp) {
  follow_up_.vector_reply = failure("semantic search is disabled DB-wide");
  StoreRequest r = valued(R"({"n":1})");
  r.semantic_vector = std::vector<float>{1, 0};
  r.semantic_vectors["9"] = {1};
  // The refusal is the whole reply, although the follow-up work had already been handed on by
  // then. A caller that sees this error must not conclude that nothing was inserted.
  EXPECT_EQ(insert(r), follow_up_.vector_reply);
  const auto steps = follow_up_.steps();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[1].rfind("queue inmemory ", 0), 0u);
  // Only the request's own vector reaches the vector store.
  EXPECT_EQ(steps[3], "vectors 1");

  follow_up_.vector_reply = R"({"status":true,"payload":{"upserted":1},"error":null})";
  // When the vectors are accepted, the caller still gets the key as a string and not the vector
  // store's own payload.
  EXPECT_EQ(payload(insert(r)).is_string(), true);
}

TEST_F(WriteCommands, UpdateRepliesAndExpiryMove) {
  root_inmemory::InsertInput expiring;
  // 4000000000 fits below the 32-bit limit of 4294967295 and lies decades ahead, so the record
  // cannot expire during the test.
  expiring.expiry = 4000000000u;
  const Key key = add("users", R"({"n":1})", expiring);
  const std::string k = key_to_string(key);
  StoreRequest r = keyed("users", "+" + k);
  r.value = R"({"n":2})";
  r.expire = 30;
  EXPECT_EQ(update(r), kNullSuccess);
  const auto steps = follow_up_.steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[2].rfind("expiry " + k + " 4000000000>", 0), 0u) << steps[2];
  // The value is already {"n":2} and 0 asks for no new expiry, so nothing changes and the reply
  // names the key under no_changes.
  r.expire = 0;
  EXPECT_EQ(update(r), R"({"status":true,"payload":{"no_changes":[")" + k + R"("]},"error":null})");
  EXPECT_EQ(update(keyed("users", "77")), failure("Key not found: 77"));
  EXPECT_EQ(update(keyed("users", std::nullopt)), failure("No key provided"));
}

// A persistent update logs its index work before semantic search hears of it: the hook may wait for room
// in the embedding queue, and a kill during that wait must not leave the entries of members the stored
// record no longer holds, which nothing after the restart looks for.
TEST_F(WriteCommands, PersistentUpdateQueuesItsIndexWorkBeforeTheSemanticHook) {
  constexpr std::uint64_t kCache = 8 << 20;
  root_persistent::RootPersistent persistent(dir_ / "persistent");
  ASSERT_TRUE(persistent.add_new_store("s"));
  ASSERT_TRUE(run(persistent.add_new_store_and_keyspace("s", "users", {1}, kCache, false)));
  ASSERT_TRUE(run(persistent_registry_.add_new_store_and_keyspace("s", "users", false, kCache, false,
                                                                  (dir_ / "structure.qzel").string())));
  // A copy of the handles in which only the persistent root is replaced, so the steps still arrive
  // in the fixture's follow_up_.
  server::ServerArgsMainArgs on_disk = handles();
  on_disk.root_persistent = kestrova::testing::borrowed(persistent);
  flags::Flags& saved_flags = flags();
  // Volume 1 and number 7, which is 4294967296 + 7 = 4294967303. A key chosen here lets the test
  // know the step texts in advance.
  const std::string k = key_to_string((Key{1} << 32) | 7);
  StoreRequest r = keyed("users", k, true);
  r.value = R"({"n":1})";
  ASSERT_EQ(run(insert_custom_key_value(r, on_disk, saved_flags)), success("\"" + k + "\""));
  // Drops the steps of the insert, so that a queue line found below can only come from the update.
  follow_up_.clear();
  r.value = R"({"n":2})";
  EXPECT_EQ(run(update_value(r, on_disk, saved_flags)), kNullSuccess);
  const auto steps = follow_up_.steps();
  const auto queued = std::ranges::find(steps, "queue persistent " + k);
  ASSERT_NE(queued, steps.end()) << ::testing::PrintToString(steps);
  // The search begins at the queue step, so an embed step that came only before it would not be
  // found and the check would fail.
  EXPECT_NE(std::find(queued, steps.end(), "embed " + k), steps.end()) << ::testing::PrintToString(steps);

  follow_up_.clear();
  StoreRequest bulk = request("users", true);
  bulk.bulk_keys_values = {{k, R"({"n":3})"}};
  EXPECT_EQ(run(update_bulk(bulk, on_disk, saved_flags)), kNullSuccess);
  const auto bulk_steps = follow_up_.steps();
  const auto bulk_queued = std::ranges::find(bulk_steps, "queue persistent " + k);
  ASSERT_NE(bulk_queued, bulk_steps.end()) << ::testing::PrintToString(bulk_steps);
  EXPECT_NE(std::find(bulk_queued, bulk_steps.end(), "embed " + k), bulk_steps.end())
      << ::testing::PrintToString(bulk_steps);
  run(persistent.close_all());
}

TEST(WriteExpiry, SecondsPastTheLastExpirySecondAreRefused) {
  constexpr std::uint64_t kLatest = std::numeric_limits<std::uint32_t>::max();
  // 0 seconds means no expiry, not one that is due at once.
  EXPECT_EQ(expiry_at(0, 100).value(), std::nullopt);
  EXPECT_EQ(expiry_at(30, 100).value(), std::optional<std::uint32_t>(130));
  // The bound itself is allowed: 4294967195 + 100 = 4294967295.
  EXPECT_EQ(expiry_at(kLatest - 100, 100).value(), std::optional<std::uint32_t>(kLatest));
  // The first pair is one second too far, 4294967196 + 100 = 4294967296. In the last, the sum
  // wraps round to 0 in 64 bits, so a check that simply compared the sum with the bound would let
  // it through.
  for (const auto& [expire, now] : {std::pair<std::uint64_t, std::uint64_t>{kLatest - 99, 100}, {kLatest + 1, 0},
                                    {std::numeric_limits<std::uint64_t>::max(), 1}}) {
    auto refused = expiry_at(expire, now);
    ASSERT_FALSE(refused) << expire;
    EXPECT_EQ(refused.error().stringify(),
              "expire of " + std::to_string(expire) + " seconds reaches past the latest expiry second 4294967295");
  }
}

TEST_F(WriteCommands, CustomKeys) {
  StoreRequest r = keyed("users", "+42");
  r.value = R"({"n":1})";
  EXPECT_EQ(run(insert_custom_key_value(r, handles(), flags())), success(R"("42")"));
  EXPECT_TRUE(follow_up_.steps().back().ends_with(" custom")) << follow_up_.steps().back();
  EXPECT_EQ(run(insert_custom_key_value(r, handles(), flags())), failure("Key already exists"));

  // The empty record goes to the volume its key names, where every read looks for it.
  const Key big = (Key{testing::kCurrent} << 32) | 5;
  EXPECT_EQ(run(insert_custom_key(keyed("users", key_to_string(big)), handles(), flags())),
            success("\"" + key_to_string(big) + "\""));
  EXPECT_EQ(item("users", big).value, "");
  // A missing key gives Invalid request here, where update_value answers No key provided.
  EXPECT_EQ(run(insert_custom_key(keyed("users", std::nullopt), handles(), flags())), failure("Invalid request"));
  EXPECT_EQ(run(insert_custom_key(keyed("users", "9", true), handles(), flags())), failure("Store s not found"));
}

TEST_F(WriteCommands, BulkUpdateListsAndFollowUp) {
  const Key a = add("users", R"({"v":1})");
  const Key b = add("users", R"({"v":2})");
  StoreRequest r = request("users");
  // One entry for each outcome: a keeps its value, b changes, x does not parse, and 5 parses but
  // lies in volume 0, where no such record was stored.
  r.bulk_keys_values = {{key_to_string(a), R"({"v":1})"}, {"+" + key_to_string(b), R"({"v":3})"}, {"x", "{}"},
                        {"5", "{}"}};
  r.expire = 30;
  // One failed key is enough to make status false, yet b was updated all the same, and its index
  // and expiry steps follow.
  EXPECT_EQ(run(update_bulk(r, handles(), flags())), R"({"status":false,"payload":{"failed":["5","x"],"no_changes":[")" +
                                                key_to_string(a) + R"("]},"error":null})");
  const auto steps = follow_up_.steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1], "queue inmemory " + key_to_string(b));
  EXPECT_EQ(steps[2].rfind("queue expiry 0:" + key_to_string(b) + " >", 0), 0u) << steps[2];

  StoreRequest persistent = request("users", true);
  persistent.bulk_keys_values = {{"1", "{}"}};
  // A missing store does not fail the command as a whole here: the key is listed as failed, and
  // error stays null.
  EXPECT_EQ(run(update_bulk(persistent, handles(), flags())), R"({"status":false,"payload":{"failed":["1"]},"error":null})");
}

}  // namespace
}  // namespace kestrova::crud::write
