// The read commands as the dispatcher runs them: key texts, reply shapes, the windows each side checks,
// bulk reads with and without keys, and depending keys.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "src/crud/read/functions.hpp"
#include "tests/unit/src/crud/crud_fixture.hpp"

namespace kestrova::crud::read {
namespace {

using testing::kCurrent;
using testing::ResultOrder;
using testing::text;

class ReadCommands : public testing::CrudFixture {
 protected:
  // The read:: prefix is needed: inside the class the bare name would find this member, which
  // hides the command of the same name.
  std::string get_value(const StoreRequest& r) { return run(read::get_value(r, handles())); }
  std::string get_len(const StoreRequest& r) { return run(read::get_len(r, handles())); }
  std::string get_keys(const StoreRequest& r) { return run(read::get_keys(r, handles())); }
  std::string get_bulk(const StoreRequest& r) { return run(read::get_bulk(r, handles())); }
  std::string depending(const StoreRequest& r) { return run(read::list_all_depending_keys(r, handles())); }
};

TEST_F(ReadCommands, KeyTexts) {
  put("users", "42", R"({"n":42})");
  // 2^128 - 1, the largest value a key can hold. All its bits are set, so the volume read from
  // bits 32 to 63 is 4294967295.
  const std::string max = "340282366920938463463374607431768211455";
  struct Case {
    std::optional<std::string> key;
    std::string reply;
    std::vector<std::string> logged;
  };
  // A key text may carry a plus sign and leading zeros, so +42 and 0042 both read record 42. A key
  // that parses but is missing gets a reply and no log line. A parse failure echoes the text as it
  // came and also logs the reason, so the row with a leading blank has two spaces before 42 in its
  // reply.
  const Case cases[] = {
      {"42", success(R"("{\"n\":42}")"), {}},
      {"+42", success(R"("{\"n\":42}")"), {}},
      {"0042", success(R"("{\"n\":42}")"), {}},
      {"0", failure("Key not found: 0"), {}},
      {std::nullopt, failure("No key provided"), {}},
      {"-42", failure("Key parsing error -42"), {"invalid digit found in string"}},
      {"+", failure("Key parsing error +"), {"invalid digit found in string"}},
      {" 42", failure("Key parsing error  42"), {"invalid digit found in string"}},
      {"", failure("Key parsing error "), {"cannot parse integer from empty string"}},
      // The largest key is read from its volume, which the keyspace does not have.
      {max, failure("Internal volume not found 4294967295"), {}},
      {"340282366920938463463374607431768211456", failure("Key parsing error 340282366920938463463374607431768211456"),
       {"number too large to fit in target type"}},
  };
  for (const Case& c : cases) {
    clear_logs();
    EXPECT_EQ(get_value(keyed("users", c.key)), c.reply) << c.key.value_or("(none)");
    EXPECT_EQ(errors(), c.logged) << c.key.value_or("(none)");
  }
  // A missing key is reported before the side is looked at.
  EXPECT_EQ(get_value(keyed("users", std::nullopt, true)), failure("No key provided"));
}

TEST_F(ReadCommands, ValuesAndMissingLevels) {
  const Key key = add("users", "{ \"a\" : \"x\\ty\" }");
  // Unshaped, the stored text comes back byte for byte, as a JSON string.
  EXPECT_EQ(get_value(keyed("users", key_to_string(key))), success(R"("{ \"a\" : \"x\\ty\" }")"));
  // With key_included the payload is still one JSON string, but its text is an object of key and
  // value. The value is written anew there, so the blanks stored around the braces and the colon
  // are gone.
  auto shaped = keyed("users", key_to_string(key));
  shaped.key_included = true;
  EXPECT_EQ(payload(get_value(shaped)), R"({"__key__":")" + key_to_string(key) + R"(","__value__":{"a":"x\ty"}})");

  EXPECT_EQ(get_value(keyed("nope", "1")), failure("Keyspace nope not found"));
  EXPECT_EQ(get_value(keyed("users", key_to_string(key + 1))), failure("Key not found: " + key_to_string(key + 1)));
  // Clears the 32 volume bits of the key and sets them to 9, leaving the other bits alone, so the
  // lookup stops at the volume and does not get as far as the record.
  const Key other_volume = (key & ~(Key{0xFFFFFFFF} << 32)) | (Key{9} << 32);
  EXPECT_EQ(get_value(keyed("users", key_to_string(other_volume))), failure("Internal volume not found 9"));
  auto other_store = keyed("users", "1");
  other_store.store = text("t");
  EXPECT_EQ(get_value(other_store), failure("Store t not found"));
  // The side is chosen by the flag alone: no persistent store exists.
  EXPECT_EQ(get_value(keyed("users", key_to_string(key), true)), failure("Store s not found"));
}

TEST_F(ReadCommands, Len) {
  // add puts its three records in a volume other than 0, while the keys 1 and 2 are below 2^32 and
  // so belong to volume 0: 3 + 2 = 5 records in 2 volumes.
  for (int i = 0; i < 3; ++i) add("users", "{}");
  put("users", "1", "{}");
  put("users", "2", "{}");
  EXPECT_EQ(get_len(request("users")), success(R"({"len":5,"volumes":2})"));
  // Volumes count even when they hold no record.
  EXPECT_EQ(get_len(request("orders")), success(R"({"len":0,"volumes":2})"));
  EXPECT_EQ(get_len(request("nope")), failure("Keyspace nope not found"));
  EXPECT_EQ(get_len(request("users", true)), failure("Store s not found"));
}

TEST_F(ReadCommands, KeyListingWindows) {
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(key_to_string(add("users", "{}")));
  put("users", "5", "{}");  // volume 0 is listed only when asked for

  auto listing = [](std::unordered_map<std::string, std::uint64_t> limit, std::optional<ResultOrder> order,
                    std::vector<std::string> volumes = {}, bool persistent = false) {
    auto r = request("users", persistent);
    r.limit_output = std::move(limit);
    r.order = order;
    r.volumes = std::move(volumes);
    return r;
  };
  const nlohmann::json ascending = keys;
  const nlohmann::json descending = std::vector<std::string>(keys.rbegin(), keys.rend());
  EXPECT_EQ(get_keys(listing({}, std::nullopt)), success("[]"));
  EXPECT_EQ(payload(get_keys(listing({}, ResultOrder::Ascending))), ascending);
  // A window of 0 to 0 stands for all keys, and without an order the newest comes first.
  EXPECT_EQ(payload(get_keys(listing({{"start", 0}, {"stop", 0}}, std::nullopt))), descending);
  // Positions count from the newest key and stop is exclusive: of keys 3, 2, 1, 0 the positions 1
  // and 2 are taken, which gives keys 2 and 1.
  EXPECT_EQ(payload(get_keys(listing({{"start", 1}, {"stop", 3}}, std::nullopt))),
            nlohmann::json({keys[2], keys[1]}));
  // Naming a volume is enough to list it without a window. The text abc is no volume number and is
  // passed over without an error.
  EXPECT_EQ(payload(get_keys(listing({}, std::nullopt, {"0", "abc"}))), nlohmann::json({"5"}));
  // In memory a window that ends before it starts lists nothing; the persistent side refuses it first.
  EXPECT_EQ(get_keys(listing({{"start", 5}, {"stop", 2}}, std::nullopt)), success("[]"));
  EXPECT_EQ(get_keys(listing({{"start", 5}, {"stop", 2}}, std::nullopt, {}, true)), failure("Invalid key range provided"));
  // A start without a stop fails the persistent check even though a volume is named. With neither
  // bound, a named volume is enough to pass, and the request then fails on the missing store.
  EXPECT_EQ(get_keys(listing({{"start", 5}}, std::nullopt, {"1"}, true)), failure("Invalid key range provided"));
  EXPECT_EQ(get_keys(listing({}, std::nullopt, {}, true)), failure("Invalid key range provided"));
  EXPECT_EQ(get_keys(listing({}, std::nullopt, {"1"}, true)), failure("Store s not found"));
  EXPECT_EQ(get_keys(listing({}, std::nullopt, {}, false)), success("[]"));
}

TEST_F(ReadCommands, BulkWithKeys) {
  put("users", "12", R"({"n":12})");
  put("users", "13", R"({"n":13})");
  auto bulk = [](std::vector<std::string> keys) {
    auto r = request("users");
    r.bulk_keys = std::move(keys);
    return r;
  };
  // Good keys come back in request order, and 12 appears twice because duplicates are kept. In the
  // failed list x7 and -1 keep their text since they did not parse, while 0014 did parse and is
  // listed as 14.
  nlohmann::json reply = payload(get_bulk(bulk({"12", "x7", "+13", "-1", "0014", "12"})));
  EXPECT_EQ(reply["succeeded"], nlohmann::json({R"({"n":12})", R"({"n":13})", R"({"n":12})"}));
  EXPECT_EQ(reply["failed"], nlohmann::json({"x7", "-1", "14"}));
  // Unlike get_value, the bulk read logs nothing for a key that does not parse.
  EXPECT_TRUE(errors().empty());

  // Volumes and the newest volume together with keys are refused; either alone is ignored.
  auto refused = bulk({"12"});
  refused.volumes = {"0"};
  refused.latest_volume = true;
  EXPECT_EQ(get_bulk(refused), failure("Invalid request"));
  refused.volumes.clear();
  EXPECT_EQ(payload(get_bulk(refused))["succeeded"], nlohmann::json({R"({"n":12})"}));

  // A store that does not exist fails every key, on either side.
  auto elsewhere = bulk({"12"});
  elsewhere.persistent = true;
  EXPECT_EQ(payload(get_bulk(elsewhere)), nlohmann::json::parse(R"({"failed":["12"],"succeeded":[]})"));
}

TEST_F(ReadCommands, BulkWithoutKeys) {
  const Key first = add("users", R"({"i":1})");
  const Key second = add("users", R"({"i":2})");
  auto r = request("users");
  EXPECT_EQ(get_bulk(r), success(R"({"failed":[],"succeeded":[]})"));
  r.order = ResultOrder::Ascending;
  r.key_included = true;
  EXPECT_EQ(payload(get_bulk(r))["succeeded"],
            nlohmann::json({R"({"__key__":")" + key_to_string(first) + R"(","__value__":{"i":1}})",
                            R"({"__key__":")" + key_to_string(second) + R"(","__value__":{"i":2}})"}));
  // The window check of the bulk read also applies in memory: a start without a stop is refused on
  // both sides.
  r.limit_output = {{"start", 4}};
  EXPECT_EQ(get_bulk(r), failure("Invalid key range provided"));
  r.persistent = true;
  EXPECT_EQ(get_bulk(r), failure("Invalid key range provided"));
  // A stop without a start passes the check, so the missing store is what fails.
  r.limit_output = {{"stop", 4}};
  EXPECT_EQ(get_bulk(r), failure("Store s not found"));
}

TEST_F(ReadCommands, DependingKeys) {
  const Key target = add("users", R"({"name":"a"})");
  const Key lonely = add("users", R"({"name":"b"})");
  // The member name inside pointers does not matter: owner and buyer both point to target, and the
  // reply groups the pointing keys by their keyspace, including the target's own.
  const Key first = add("orders", R"({"pointers":{"owner":)" + root_inmemory::testing::ref("users", target) + "}}");
  const Key second = add("orders", R"({"pointers":{"buyer":)" + root_inmemory::testing::ref("users", target) + "}}");
  const Key own = add("users", R"({"pointers":{"friend":)" + root_inmemory::testing::ref("users", target) + "}}");

  EXPECT_EQ(payload(depending(keyed("users", key_to_string(target)))),
            nlohmann::json({{"orders", {key_to_string(first), key_to_string(second)}},
                            {"users", {key_to_string(own)}}}));
  // No record points to lonely, but it exists, so the answer is an empty object. The key 100
  // further on was not stored and is an error.
  EXPECT_EQ(depending(keyed("users", key_to_string(lonely))), success("{}"));
  EXPECT_EQ(depending(keyed("users", key_to_string(lonely + 100))),
            failure("Key not found: " + key_to_string(lonely + 100)));
  EXPECT_EQ(depending(keyed("users", std::nullopt)), failure("No key provided"));
  EXPECT_EQ(depending(keyed("users", "x")), failure("Key parsing error x"));
  EXPECT_EQ(depending(keyed("users", key_to_string(target), true)), failure("Store s not found"));
}

}  // namespace
}  // namespace kestrova::crud::read
