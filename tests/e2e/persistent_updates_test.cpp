// Updates, bulk updates, lookups and subscriptions of persistent keyspaces over the real server: the
// replies, the index work that follows a change (found by the new value, no longer by the old one, never
// by a timestamp field's text), the lookup windows and error order, and the change events of every kind
// of write.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/keys/key.hpp"
#include "tests/e2e/support/persistent_fixture.hpp"
#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e {
namespace {

// The acknowledgement is compared as raw text, so its member order counts, unlike the change
// events, which are parsed first.
constexpr std::string_view kSubscribed = R"({"status":true,"message":"Subscription started","payload":null,"error":null})";

// Helpers that pair each write with its index work, so a lookup issued right after a write can be
// compared with an exact reply and needs no polling.
class PersistentUpdates : public PersistentDataServer {
 protected:
  // A data request on s/k that waits for its index work.
  std::string waiting(const std::string& command, nlohmann::json fields = nlohmann::json::object()) {
    // Set last, so it overrides any value a caller passed. Without the wait, a lookup could run
    // before the index has caught up with the write.
    fields["wait_for_index"] = true;
    return send(command, std::move(fields));
  }

  // A refused insert is recorded as a test failure and yields an empty string, so the test runs on
  // unless the caller asserts on the key.
  std::string inserted(const std::string& value, const std::string& keyspace = "k") {
    const auto reply = nlohmann::json::parse(waiting("insert_value", {{"value", value}, {"keyspace", keyspace}}));
    EXPECT_EQ(reply["status"], true) << reply.dump();
    return reply["payload"].is_string() ? reply["payload"].get<std::string>() : std::string();
  }

  // The criteria travel as JSON text inside a string member, not as a nested object.
  std::string lookup(const std::string& criteria, nlohmann::json fields = nlohmann::json::object()) {
    fields["search_criteria"] = criteria;
    return waiting("lookup_keys", std::move(fields));
  }

  // The reply is compared as text, so the order of the keys is part of the expectation.
  static std::string keys_reply(const std::vector<std::string>& keys) {
    return success_json(nlohmann::json(keys).dump());
  }

  std::uint16_t sub_port() const { return static_cast<std::uint16_t>(server_.port() + 1); }
};

TEST_F(PersistentUpdates, UpdateValueRepliesAndIndexFollowUp) {
  // The target must be stored first: a pointer to a key that does not exist is refused.
  const std::string target = inserted("{}", "users");
  const std::string key = inserted(R"({"name":"A","age":1,"timestamps":{"at":"2000-01-01 00:00:00"},)"
                                   R"("pointers":{"p":["users",")" + target + R"("]}})");
  ASSERT_FALSE(key.empty());
  // The same number with a sign and leading zeros. Replies must still name the key in its plain
  // form, as the no_changes reply below does.
  const std::string padded = "+000" + key;

  // The update is merged into the record: age is not sent, yet the read below still returns it as
  // 1.
  EXPECT_EQ(waiting("update_value", {{"value", R"({"name":"B","at":"2001-01-01 00:00:00"})"}, {"key", padded}}),
            kNullSuccess);
  EXPECT_EQ(waiting("get_value", {{"key", key}}),
            success_json(nlohmann::json(R"({"age":1,"at":"2001-01-01 00:00:00","name":"B"})").dump()));
  // Found by the new value, no longer by the old one, never by a timestamp field's text; the timestamp
  // moved in its own index.
  EXPECT_EQ(lookup(R"({"name":"B","age":1})"), keys_reply({key}));
  EXPECT_EQ(lookup(R"({"name":"A"})"), keys_reply({}));
  EXPECT_EQ(lookup(R"({"at":"2001-01-01 00:00:00"})"), keys_reply({}));
  // The bound lies between the old time, 2000-01-01, and the new one, 2001-01-01. An entry left
  // behind under the old time would make the before_timestamp lookup return the key.
  EXPECT_EQ(lookup(R"({"at":{"after_timestamp":"2000-06-01 00:00:00"}})"), keys_reply({key}));
  EXPECT_EQ(lookup(R"({"at":{"before_timestamp":"2000-06-01 00:00:00"}})"), keys_reply({}));
  EXPECT_EQ(lookup(R"({"pointers":{"p":["users",")" + target + R"("]}})"), keys_reply({key}));

  // The record already holds name B, so the update succeeds but lists the key as unchanged.
  EXPECT_EQ(waiting("update_value", {{"value", R"({"name":"B"})"}, {"key", padded}}),
            success_json(R"({"no_changes":[")" + key + R"("]})"));
  // The field at became a timestamp field at insert, so its new text must be a real date, and 30
  // February is not one.
  EXPECT_EQ(waiting("update_value", {{"value", R"({"at":"2021-02-30 00:00:00"})"}, {"key", key}}),
            R"({"status":false,"payload":")" + key + R"(","error":"Unable to update the value"})");
  // Here p needs no pointers wrapper: the record already has a pointer of that name, so the new
  // target is checked in users.
  EXPECT_EQ(waiting("update_value", {{"value", R"({"p":["users","1"]})"}, {"key", key}}),
            failure("Corresponding pointer 1 not found"));
  // 1 is a well-formed key without a record, while -1 already fails to parse, hence the two
  // different errors.
  EXPECT_EQ(waiting("update_value", {{"value", "{}"}, {"key", "1"}}), failure("Key not found: 1"));
  EXPECT_EQ(waiting("update_value", {{"value", "{}"}, {"key", "-1"}}), failure("Key parsing error -1"));
}

TEST_F(PersistentUpdates, BulkUpdateRepliesAndIndexFollowUp) {
  const std::string changed = inserted(R"({"name":"A"})");
  const std::string same = inserted(R"({"name":"S"})");
  // A braced list of pairs that each start with a string becomes a JSON object, so this maps each
  // key to its new value.
  const nlohmann::json entries = {{changed, R"({"name":"C"})"}, {same, R"({"name":"S"})"}, {"1", "{}"}, {"x1", "{}"}};
  // One failed entry turns the status false, but the others are still applied: the lookup below
  // finds name C. The changed key itself appears in neither list.
  EXPECT_EQ(waiting("update_bulk", {{"bulk_keys_values", entries}}),
            R"({"status":false,"payload":{"failed":["1","x1"],"no_changes":[")" + same + R"("]},"error":null})");
  EXPECT_EQ(lookup(R"({"name":"C"})"), keys_reply({changed}));
  EXPECT_EQ(lookup(R"({"name":"A"})"), keys_reply({}));
  EXPECT_EQ(waiting("update_bulk", {{"bulk_keys_values", {{changed, R"({"name":"D"})"}}}}), kNullSuccess);
  // A keyspace that does not exist refuses every key.
  EXPECT_EQ(waiting("update_bulk", {{"bulk_keys_values", {{changed, "{}"}}}, {"keyspace", "gone"}}),
            R"({"status":false,"payload":{"failed":[")" + changed + R"("]},"error":null})");
}

TEST_F(PersistentUpdates, LookupWindowsOrderAndErrors) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(inserted(R"({"kind":"x","i":)" + std::to_string(i) + "}"));
  const std::string criteria = R"({"kind":"x"})";
  EXPECT_EQ(lookup(criteria), keys_reply(keys));
  // A stop past the end is clipped: of five keys, the window 2 to 10 leaves indexes 2, 3 and 4.
  EXPECT_EQ(lookup(criteria, {{"limit_output", {{"start", 2}, {"stop", 10}}}}),
            keys_reply({keys[2], keys[3], keys[4]}));
  // start >= end answers the whole list on persistent keyspaces.
  EXPECT_EQ(lookup(criteria, {{"limit_output", {{"start", 2}, {"stop", 2}}}}), keys_reply(keys));
  // The order is applied before the window: reversed, the list starts 4, 3, 2, so 0 to 2 takes
  // keys 4 and 3.
  EXPECT_EQ(lookup(criteria, {{"order", "descending"}, {"limit_output", {{"start", 0}, {"stop", 2}}}}),
            keys_reply({keys[4], keys[3]}));
  EXPECT_EQ(lookup(criteria, {{"limit_output", {{"start", 3}}}}), failure("Invalid key range provided"));
  const auto values = nlohmann::json::parse(waiting("lookup_values", {{"search_criteria", R"({"i":3})"}}));
  // Each element is the stored text as a string. It keeps kind before i, where a parsed and dumped
  // object would sort i first.
  EXPECT_EQ(values["payload"], nlohmann::json::array({R"({"kind":"x","i":3})"})) << values.dump();

  // The searches run in a fixed order, so the first faulty criterion names the error.
  EXPECT_EQ(lookup(R"({"pointers":{"p":["users"]},"at":{"any_timestamp":"x"}})"), failure("Invalid request"));
  // The value is one byte over the limit, and its error comes ahead of the faulty timestamp
  // criterion.
  EXPECT_EQ(lookup(R"({"kind":")" + std::string(65537, 'y') + R"(","at":{"any_timestamp":"x"}})"),
            failure("Index value is too large for persistent index: 65537 bytes exceeds 65536 bytes"));
  EXPECT_EQ(lookup(R"({"at":{"any_timestamp":"x"}})"), failure("Search Criteria parsing error"));
  EXPECT_EQ(lookup("[1]"), failure("Search Criteria parsing error"));
  // Empty criteria match nothing, although the keyspace holds five records.
  EXPECT_EQ(lookup("{}", {{"schema", "unused"}}), keys_reply({}));
}

TEST_F(PersistentUpdates, SubscribersSeeEveryKindOfWrite) {
  LineClient follower(sub_port());
  ASSERT_TRUE(follower.send(R"({"subscribe":true,"store":"s","keyspace":"k","username":"root","password":")" +
                            kRoot[1] + R"("})" + "\n"));
  // The acknowledgement must be read before the first write, or that write could precede the
  // subscription and the first read_line would not be an event.
  ASSERT_EQ(follower.read_line(), kSubscribed);
  // The value is dumped once more because the event carries it as a string, not as an object.
  const auto changed = [](const std::string& key, const std::string& value) {
    return R"({"status":true,"message":"Key inserted/updated","payload":{"__key__":")" + key + R"(","__value__":)" +
           nlohmann::json(value).dump() + R"(},"error":null})";
  };
  const auto removed = [](const std::string& key) {
    return R"({"status":true,"message":"Key removed","payload":{"__key__":")" + key + R"("},"error":null})";
  };
  const auto event = [&] {
    // The payload members come in no fixed order: compare parsed.
    return nlohmann::json::parse(follower.read_line());
  };

  const std::string key = inserted(R"({"n":1})");
  // One event is read after each write. An extra or missing one would shift every later
  // comparison.
  EXPECT_EQ(event(), nlohmann::json::parse(changed(key, R"({"n":1})")));
  ASSERT_EQ(waiting("update_value", {{"key", key}, {"value", R"({"n":2})"}}), kNullSuccess);
  EXPECT_EQ(event(), nlohmann::json::parse(changed(key, R"({"n":2})")));
  ASSERT_EQ(waiting("update_bulk", {{"bulk_keys_values", {{key, R"({"n":3})"}}}}), kNullSuccess);
  EXPECT_EQ(event(), nlohmann::json::parse(changed(key, R"({"n":3})")));
  ASSERT_EQ(waiting("insert_bulk", {{"bulk_values", {R"({"n":4})"}}}), kNullSuccess);
  // The bulk insert's reply carries no keys, so the new key is taken from its event and used for
  // the bulk delete below.
  const auto bulk_inserted = event();
  EXPECT_EQ(bulk_inserted["payload"]["__value__"], R"({"n":4})");
  ASSERT_TRUE(waiting("delete_key", {{"key", key}}).starts_with(R"({"status":true)"));
  EXPECT_EQ(event(), nlohmann::json::parse(removed(key)));
  const std::string other = bulk_inserted["payload"]["__key__"].get<std::string>();
  ASSERT_TRUE(waiting("delete_bulk", {{"bulk_keys", {other}}}).starts_with(R"({"status":true)"));
  EXPECT_EQ(event(), nlohmann::json::parse(removed(other)));

  // A key subscription on a volume the keyspace lacks.
  LineClient missing(sub_port());
  // The upper 32 bits of a key name its volume, so this is volume 77. The subscription is
  // acknowledged first and the refusal follows as a second line.
  ASSERT_TRUE(missing.send(R"({"subscribe":true,"store":"s","keyspace":"k","username":"root","password":")" +
                           kRoot[1] + R"(","key":)" + key_to_string(Key{77} << 32) + "}\n"));
  EXPECT_EQ(missing.read_line(), kSubscribed);
  EXPECT_EQ(missing.read_line(),
            R"({"status":false,"message":null,"payload":null,"error":"Internal volume not found 77"})");
}

}  // namespace
}  // namespace kestrova::e2e
