/*
 * Tests the per-keyspace schema registry and the static check that compares a record with a schema
 * definition. The check cases parse JSON literals and compare one boolean, with optional pointer
 * and timestamp maps that change which type name a field must declare. The registry cases drive
 * its coroutines to completion on a local io_context. They address a definition by store, keyspace
 * and schema name, then read the underlying table to confirm which entries exist. The last case
 * shares one registry, started from a saved table, among four threads.
 */
#include "src/traits/enforced_schemas/structure.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <asio.hpp>

namespace kestrova::traits::enforced_schemas {
namespace {

using nlohmann::json;

// Drives one coroutine on the calling thread and returns its result, rethrowing an exception that
// escaped it. The future is filled only while io.run() executes, so calling get() before it would
// block forever.
template <typename T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return result.get();
}

// Both maps default to nullopt, which leaves the plain type rules in force. The literals must be
// valid JSON, since json::parse throws on malformed text.
bool check(const char* record, const char* definition, std::optional<root_item::PointerMap> pointers = {},
           std::optional<root_item::TimestampMap> timestamps = {}) {
  return RootEnforcedSchemas::check_schema_definition(json::parse(record), json::parse(definition), pointers,
                                                      timestamps);
}

// Each row pairs a record with a definition. The second element of a definition array is the
// nullable flag: with true, null passes beside the named type, while a missing or false flag
// rejects null unless the type is "Null".
TEST(CheckSchemaDefinition, TypeTable) {
  struct Case {
    const char* record;
    const char* definition;
    bool passes;
  };
  const Case cases[] = {
      {R"({})", R"("not an object")", true},  // nothing to check
      {R"({})", R"({"a":["String"]})", true},  // definition fields are not required
      {R"([])", R"({})", false},
      {R"("text")", R"({})", false},
      {R"(5)", R"({})", false},
      {R"(true)", R"({})", false},
      {R"(null)", R"({})", false},
      {R"({"a":"x","b":1,"c":2.5,"d":true,"e":null,"f":[1],"g":{"h":1}})",
       R"({"a":["String"],"b":["Number"],"c":["Number"],"d":["Boolean"],"e":["Null"],"f":["Array"],"g":["Object"]})",
       true},
      {R"({"a":"x","extra":1})", R"({"a":["String"]})", false},  // a field the definition does not list
      {R"({"a":null})", R"({"a":["Null"]})", true},
      {R"({"a":null})", R"({"a":["String",true]})", true},
      {R"({"a":null})", R"({"a":["Number",true]})", true},
      {R"({"a":null})", R"({"a":["String"]})", false},
      {R"({"a":null})", R"({"a":["String",false]})", false},
      {R"({"a":"x"})", R"({"a":["String",true]})", true},
      {R"({"a":1})", R"({"a":["String",true]})", false},
      {R"({"a":null})", R"({"a":[5,true]})", true},  // first element not a string: only null passes
      {R"({"a":1})", R"({"a":[5,true]})", false},
      {R"({"a":null})", R"({"a":[]})", false},
      {R"({"a":"x"})", R"({"a":"String"})", false},  // not an array
      {R"({"a":"x"})", R"({"a":["string"]})", false},  // type names are case-sensitive
      {R"({"a":{"deep":[1,"x"]}})", R"({"a":["Object"]})", true},  // nothing below the top level
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.record, c.definition), c.passes) << c.record << " vs " << c.definition;
}

TEST(CheckSchemaDefinition, PointerAndTimestampFields) {
  // The maps are keyed by record field name: "p" is the pointer field here and "t" the timestamp
  // field.
  const root_item::PointerMap pointer{{"p", {"other", 7}}};
  const root_item::TimestampMap stamp{{"t", 1}};
  EXPECT_TRUE(check(R"({"t":"2024-03-05"})", R"({"t":["Timestamp"]})", {}, stamp));
  // The value is a JSON string, yet "String" is refused, because membership in the timestamp map
  // decides the required type name.
  EXPECT_FALSE(check(R"({"t":"2024-03-05"})", R"({"t":["String"]})", {}, stamp));
  // A timestamp field that is not a member of the record gets no entry.
  EXPECT_TRUE(check(R"({})", R"({})", {}, stamp));
  // A pointer field needs "Pointer" even when the record has no such member.
  EXPECT_TRUE(check(R"({})", R"({"p":["Pointer"]})", pointer));
  EXPECT_FALSE(check(R"({})", R"({})", pointer));
  // The same record and definition pass in the type table. Here the pointer map demands an entry
  // for "p", which a non-object definition cannot supply.
  EXPECT_FALSE(check(R"({})", R"("not an object")", pointer));
  EXPECT_TRUE(check(R"({"p":"7"})", R"({"p":["Pointer"]})", pointer));
  EXPECT_FALSE(check(R"({"p":"7"})", R"({"p":["String"]})", pointer));
  // Both a pointer and a timestamp field: "Timestamp" wins.
  const root_item::TimestampMap pointer_stamp{{"p", 1}};
  EXPECT_TRUE(check(R"({"p":"2024-03-05"})", R"({"p":["Timestamp"]})", pointer, pointer_stamp));
  EXPECT_FALSE(check(R"({"p":"2024-03-05"})", R"({"p":["Pointer"]})", pointer, pointer_stamp));
  // A pointer map fails a non-object record before anything else.
  EXPECT_FALSE(check(R"([])", R"({"p":["Pointer"]})", pointer));
}

TEST(RootEnforcedSchemas, EnforceRemoveAndQuery) {
  RootEnforcedSchemas registry;
  // Names and definitions live outside the coroutines: g++ 12 cannot initialise coroutine temporaries
  // from character arrays.
  const std::string s = "s", s2 = "s2", upper_s = "S", k = "k", k2 = "k2", nope = "nope", ghost = "ghost";
  const std::string person = "person", absent = "absent";
  const json first = json::parse(R"({"name":["String"]})");
  const json second = json::parse(R"({"other":["Number"]})");
  // The lambda's captures live in the closure object, not in the coroutine frame. The closure is a
  // temporary that lasts until the full expression ends, and run() returns only after the
  // coroutine has finished, so the references stay valid.
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await registry.enforce_schema(s, k, person, first));
    // Enforcing a name already in use returns false and keeps the first definition, as the next
    // query shows.
    EXPECT_FALSE(co_await registry.enforce_schema(s, k, person, second));
    EXPECT_EQ(co_await registry.is_schema_enforced(s, k, person), first);
    EXPECT_TRUE(co_await registry.enforce_schema(s, k2, person, second));
    // A null definition is stored like another value, so the query returns a JSON null rather than
    // nullopt, which means nothing is enforced.
    EXPECT_TRUE(co_await registry.enforce_schema(s2, k, person, json()));
    EXPECT_EQ(co_await registry.is_schema_enforced(s2, k, person), json());
    EXPECT_EQ(co_await registry.is_schema_enforced(upper_s, k, person), std::nullopt);  // case-sensitive

    // Removal reports false whether the schema name, the keyspace or the store is missing, and the
    // existing schema survives these attempts.
    EXPECT_FALSE(co_await registry.remove_schema(s, k, absent));
    EXPECT_FALSE(co_await registry.remove_schema(s, nope, person));
    EXPECT_FALSE(co_await registry.remove_schema(nope, k, person));
    EXPECT_TRUE(co_await registry.has_enforced_schemas(s, k));
    EXPECT_TRUE(co_await registry.remove_schema(s, k, person));
    // The answer covers one keyspace only: k2 still holds a schema named person.
    EXPECT_FALSE(co_await registry.has_enforced_schemas(s, k));
    EXPECT_FALSE(co_await registry.remove_schema(s, k, person));
    EXPECT_TRUE(co_await registry.enforce_schema(s, k, person, second));
    EXPECT_EQ(co_await registry.is_schema_enforced(s, k, person), second);
  }());

  // Emptied keyspace maps stay; lookups of absent stores create nothing.
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await registry.is_schema_enforced(ghost, k, person), std::nullopt);
    EXPECT_FALSE(co_await registry.has_enforced_schemas(ghost, k));
    auto table = co_await registry.table().read();
    EXPECT_FALSE(table->contains(ghost));
    // The two stores are s and s2. The failed removal from nope and the lookups of ghost added
    // none.
    EXPECT_EQ(table->size(), 2u);
  }());
}

// A plain coroutine function, so its arguments live in its own frame.
asio::awaitable<void> enforce_and_read(RootEnforcedSchemas& registry, int i) {
  // Indexes 0 to 63 share eight names, so 3, 11, 19 and so on compete for schema_3. Only one of
  // them can succeed, which is why the result of enforce_schema is ignored. Nothing is removed, so
  // both checks hold whichever task won.
  const std::string store = "s", keyspace = "k", name = "schema_" + std::to_string(i % 8);
  co_await registry.enforce_schema(store, keyspace, name, json(i));
  EXPECT_TRUE((co_await registry.is_schema_enforced(store, keyspace, name)).has_value());
  EXPECT_TRUE(co_await registry.has_enforced_schemas(store, keyspace));
}

TEST(RootEnforcedSchemas, StartsFromSavedTableAndServesManyThreads) {
  EnforcedSchemaMap saved;
  const json kept = json::parse(R"({"a":["Number"]})");
  saved["s"]["k"]["kept"] = kept;
  RootEnforcedSchemas registry(std::move(saved));

  asio::io_context io;
  constexpr int kTasks = 64;
  // The tasks are queued before the threads start, because io.run() returns at once when the
  // context has no work. They hold the registry by reference, so it must outlive them; the joins
  // below ensure that.
  for (int i = 0; i < kTasks; ++i) asio::co_spawn(io, enforce_and_read(registry, i), asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();

  run([&]() -> asio::awaitable<void> {
    auto table = co_await registry.table().read();
    // Eight names from the tasks plus the saved "kept" make nine.
    EXPECT_EQ(table->at("s").at("k").size(), 9u);
    EXPECT_EQ(table->at("s").at("k").at("kept"), kept);
  }());
}

}  // namespace
}  // namespace kestrova::traits::enforced_schemas
