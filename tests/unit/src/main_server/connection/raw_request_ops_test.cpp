/*
 * Checks the readers that pick arguments out of the token list of a raw request. Some expect
 * keywords at fixed positions, with the value right after the keyword; others search the list for
 * a keyword and take the token that follows. The tests pin where those two styles differ: what is
 * ignored, what leaves an option unset and what refuses the whole request. Refusals share the text
 * "Invalid request", so one helper checks them for every result type.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/main_server/connection/raw_request_ops.hpp"

namespace kestrova::main_server::connection {
namespace {

// The credentials are fixed because the cases vary only the tokens.
protocol::RawRequest tokens(std::vector<std::string> raw) { return protocol::RawRequest{std::move(raw), {"u", "p"}}; }

template <typename T>
void expect_invalid(const Result<T>& result) {
  // The assertion leaves the helper when the result holds a value, so error() is not called on a
  // success.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().stringify(), "Invalid request");
}

TEST(Matcher, PositionsAndKeywords) {
  const std::vector<std::string> raw = {"cmd", "store", "s", "keyspace", "k"};
  // Positions and keywords pair up by index: token 1 must be "store" and token 3 "keyspace". With
  // no pairs there is nothing to contradict, so the empty call matches.
  EXPECT_TRUE(matcher({1, 3}, {"store", "keyspace"}, raw));
  EXPECT_TRUE(matcher(std::span<const std::size_t>{}, std::span<const std::string_view>{}, raw));
  // Two positions with one keyword do not match, and neither does position 5 in a list of five
  // tokens, whose last index is 4. The comparison is case-sensitive.
  EXPECT_FALSE(matcher({1, 3}, {"store"}, raw));
  EXPECT_FALSE(matcher({5}, {"x"}, raw));
  EXPECT_FALSE(matcher({1}, {"Store"}, raw));
}

TEST(GetStoreOnly, Cases) {
  // Tokens after the name are not looked at, so longer commands can use the same reader.
  EXPECT_EQ(get_store_only(tokens({"cmd", "store", "name", "anything"})), "name");
  expect_invalid(get_store_only(tokens({"cmd", "store"})));
  expect_invalid(get_store_only(tokens({"cmd", "Store", "name"})));
  expect_invalid(get_store_only(tokens({})));
}

TEST(GetStoreKeyspaceInfo, Cases) {
  const std::vector<std::string> base = {"cmd", "store", "s", "keyspace", "k"};
  // Appends after the five base tokens, so the first added token has index 5 and its value index
  // 6.
  auto with = [&](std::vector<std::string> more) {
    auto raw = base;
    raw.insert(raw.end(), more.begin(), more.end());
    return tokens(raw);
  };
  auto neither = get_store_keyspace_info(with({"ignored", "zzz"}), false, false);
  ASSERT_TRUE(neither);
  EXPECT_EQ(neither->store, "s");
  EXPECT_EQ(neither->keyspace, "k");
  EXPECT_FALSE(neither->persistent || neither->distributed);

  auto persistent = get_store_keyspace_info(with({"any", "y"}), true, false);
  ASSERT_TRUE(persistent);
  EXPECT_EQ(persistent->persistent, true);
  EXPECT_FALSE(persistent->distributed);

  // With both flags wanted, persistent is read at index 6 ("n") and distributed at index 8 ("y").
  // The words before them are not checked, which is why "a" and "b" pass.
  auto both = get_store_keyspace_info(with({"a", "n", "b", "y"}), true, true);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->persistent, false);
  EXPECT_EQ(both->distributed, true);

  // When only distributed is wanted, it moves up to index 6, the place persistent has otherwise.
  auto distributed_only = get_store_keyspace_info(with({"d", "y"}), false, true);
  ASSERT_TRUE(distributed_only);
  EXPECT_EQ(distributed_only->distributed, true);

  // A flag value must be exactly "y" or "n"; longer or upper-case forms refuse the request, as
  // does a missing value.
  expect_invalid(get_store_keyspace_info(with({"any", "yes"}), true, false));
  expect_invalid(get_store_keyspace_info(with({"any", "Y"}), true, false));
  expect_invalid(get_store_keyspace_info(with({}), true, false));
  expect_invalid(get_store_keyspace_info(with({"a", "n", "b"}), true, true));
  expect_invalid(get_store_keyspace_info(tokens({"cmd", "store", "s", "keyspace"}), false, false));
  expect_invalid(get_store_keyspace_info(tokens({"cmd", "store", "s", "keyspaces", "k"}), false, false));
}

TEST(GetCacheAndCompression, Cases) {
  // The first member tells whether the size is forced, the second is a size in bytes, here 8 *
  // 1048576 = 8388608. Unforced, it acts as a lower limit for what the request asks.
  const CacheSettings floor{false, 8388608};
  struct Case {
    std::vector<std::string> raw;
    std::optional<std::pair<std::uint64_t, bool>> expected;
  };
  // The cache token counts units of 1048576 bytes: 64 gives 67108864, while 4 gives 4194304 and is
  // raised to the floor of 8388608. 17592186044415 is the largest count whose product fits in 64
  // bits. A trailing "cache" without a value falls back to the floor, but leaving the keyword out
  // refuses the request. The two keywords may come in either order.
  const std::vector<Case> cases = {
      {{"cmd", "cache", "64", "compression", "y"}, std::pair{67108864ull, true}},
      {{"cmd", "compression", "n", "cache", "4"}, std::pair{8388608ull, false}},
      {{"cmd", "cache", "+16", "compression", "y"}, std::pair{16777216ull, true}},
      {{"cmd", "compression", "y", "cache"}, std::pair{8388608ull, true}},
      {{"cmd", "cache", "17592186044415", "compression", "y"}, std::pair{18446744073708503040ull, true}},
      {{"cmd", "cache", "17592186044416", "compression", "y"}, std::nullopt},  // bytes beyond 64 bits
      {{"cmd", "cache", "1.5", "compression", "y"}, std::nullopt},
      {{"cmd", "cache", "-1", "compression", "y"}, std::nullopt},
      {{"cmd", "cache", "", "compression", "y"}, std::nullopt},
      {{"cmd", "cache", "64", "compression", "yes"}, std::nullopt},
      {{"cmd", "cache", "64", "compression"}, std::nullopt},
      {{"cmd", "cache", "64"}, std::nullopt},
      {{"cmd", "compression", "y"}, std::nullopt},
      // A store called "cache" before the keyword is taken for it.
      {{"cmd", "store", "cache", "cache", "64", "compression", "y"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.raw));
    auto result = get_cache_and_compression(tokens(c.raw), floor);
    if (!c.expected) {
      expect_invalid(result);
      // A refused case has no expected pair to compare with.
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->cache_bytes, c.expected->first);
    EXPECT_EQ(result->compression, c.expected->second);
  }

  // With a forced size the cache value is not even parsed, so "not-a-number" passes. The keyword
  // itself is still required, as the last check shows.
  const CacheSettings forced{true, 8388608};
  auto fixed = get_cache_and_compression(tokens({"cmd", "cache", "not-a-number", "compression", "n"}), forced);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->cache_bytes, 8388608u);
  expect_invalid(get_cache_and_compression(tokens({"cmd", "compression", "n"}), forced));
}

TEST(GetOwnerPermissionStore, Cases) {
  const std::vector<std::string> base = {"cmd", "owner", "o", "permission", "read", "store", "s"};
  auto request = tokens(base);
  auto plain = get_owner_permission_store_keyspace_optional(request);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->owner, "o");
  EXPECT_EQ(plain->permission, "read");
  EXPECT_EQ(plain->store, "s");
  // No list at all is distinct from an empty list: the first means the keyword was absent, the
  // second that nothing followed it.
  EXPECT_FALSE(plain->keyspaces);

  auto empty_list = tokens({"cmd", "owner", "o", "permission", "read", "store", "s", "keyspaces"});
  auto with_empty = get_owner_permission_store_keyspace_optional(empty_list);
  ASSERT_TRUE(with_empty && with_empty->keyspaces);
  EXPECT_TRUE(with_empty->keyspaces->empty());

  auto listed = tokens({"cmd", "owner", "o", "permission", "read", "store", "s", "keyspaces", "a", "b"});
  EXPECT_EQ(get_owner_permission_store_keyspace_optional(listed)->keyspaces, (std::vector<std::string>{"a", "b"}));
  // The singular "keyspace" is not the keyword. The request still reads, with the list left unset.
  auto singular = tokens({"cmd", "owner", "o", "permission", "read", "store", "s", "keyspace", "a"});
  EXPECT_FALSE(get_owner_permission_store_keyspace_optional(singular)->keyspaces);

  expect_invalid(get_owner_permission_store_keyspace_optional(tokens({"cmd", "owner", "o", "permission", "read", "store"})));
  expect_invalid(get_owner_permission_store_keyspace_optional(tokens({"cmd", "owner", "o", "perm", "read", "store", "s"})));
}

TEST(GetSelfTlsOptions, Cases) {
  auto none = tokens({"init-self-tls"});
  auto empty = get_self_tls_options(none);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->days || empty->dns || empty->ip || empty->force);

  // Zero days is kept as a real value, distinct from unset. "true" is matched without regard to
  // case, and the comma-separated names stay one text.
  auto full = tokens({"cmd", "days", "0", "force", "TrUe", "dns", "a.example,b", "ip", "10.0.0.1"});
  auto read = get_self_tls_options(full);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->days, 0u);
  EXPECT_TRUE(read->force);
  EXPECT_EQ(read->dns, "a.example,b");
  EXPECT_EQ(read->ip, "10.0.0.1");

  auto max_days = tokens({"cmd", "days", "4294967295"});
  // The largest 32-bit value is accepted; one more, at the end of this test, refuses the request.
  EXPECT_EQ(get_self_tls_options(max_days)->days, 4294967295u);
  auto last = tokens({"cmd", "days"});
  // A keyword at the very end has no value and counts as not given, rather than as an error.
  EXPECT_FALSE(get_self_tls_options(last)->days);
  auto yes = tokens({"cmd", "force", "yes"});
  // A force value other than "true" leaves the option off without refusing the request.
  EXPECT_FALSE(get_self_tls_options(yes)->force);
  // The first "dns" takes the "days" token as its value, and that token also counts as the keyword.
  auto overlapping = tokens({"cmd", "dns", "days", "7"});
  auto both = get_self_tls_options(overlapping);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->dns, "days");
  EXPECT_EQ(both->days, 7u);

  expect_invalid(get_self_tls_options(tokens({"cmd", "days", "4294967296"})));
  expect_invalid(get_self_tls_options(tokens({"cmd", "days", "-5"})));
}

TEST(GetSchemaArguments, NameAndDefinition) {
  // The tail starts at index 7, after the store, keyspace and persistent tokens. That puts the
  // schema name at index 8 and the definition text at index 10.
  auto schema = [](std::vector<std::string> tail) {
    std::vector<std::string> raw = {"enforce-schema", "store", "s", "keyspace", "k", "persistent", "n"};
    raw.insert(raw.end(), tail.begin(), tail.end());
    return tokens(raw);
  };
  std::vector<std::string> logged;
  // Collects only Error messages, so the test can tell a definition that failed to parse from one
  // that read cleanly.
  logging::set_sink([&](logging::Level level, std::string_view, std::string message) {
    if (level == logging::Level::Error) logged.push_back(std::move(message));
  });

  auto object = get_schema_name_and_definition(schema({"schema_name", "person", "schema_content",
                                                        "{'name':'String','age':'Number'}", "ignored"}));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->name, "person");
  // Apostrophes are turned into double quotes before parsing, which lets the definition be written
  // without JSON quotes. The extra token after it is ignored.
  EXPECT_EQ(object->definition, nlohmann::json::parse(R"({"name":"String","age":"Number"})"));
  // Any JSON value is a definition.
  EXPECT_EQ(get_schema_name_and_definition(schema({"schema_name", "n", "schema_content", " 42 "}))->definition, 42);
  // After the quotes are replaced this is the JSON string "x".
  EXPECT_EQ(get_schema_name_and_definition(schema({"schema_name", "n", "schema_content", "'x'"}))->definition, "x");
  EXPECT_TRUE(logged.empty());

  // An apostrophe inside a string becomes a quote too, so the text no longer reads: one ERROR line.
  expect_invalid(get_schema_name_and_definition(schema({"schema_name", "n", "schema_content", "{'note':'it's'}"})));
  EXPECT_EQ(logged.size(), 1u);
  expect_invalid(get_schema_name_and_definition(schema({"schema_name", "n", "schema_content"})));
  expect_invalid(get_schema_name_and_definition(schema({"Schema_name", "n", "schema_content", "1"})));
  expect_invalid(get_schema_name_and_definition(schema({"schema_name", "n", "content", "1"})));
  // The sink refers to the local vector, so it has to come off before the test returns.
  logging::set_sink(nullptr);

  // Reading the name alone needs no definition after it, so the list may end at index 8.
  EXPECT_EQ(get_schema_name(schema({"schema_name", "person"})), "person");
  expect_invalid(get_schema_name(schema({"schema_name"})));
  expect_invalid(get_schema_name(schema({"schema", "person"})));
}

}  // namespace
}  // namespace kestrova::main_server::connection
