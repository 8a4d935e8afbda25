/*
 * Checks how a store request is read from JSON text, and the small operations on the result.
 * request_with builds a valid document which many of the reader cases extend, alter or repeat, and
 * read_store_request gives back either a StoreRequest or an error whose text is compared by
 * fragment. A document may be an object, whose members are found by name, or an array, whose
 * elements are taken by position; both fill the same type. The last tests work on a StoreRequest
 * directly to check limits, expiry times and what a clone shares.
 */
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "src/server/requests/store/structure.hpp"

namespace kestrova::server::requests::store {
namespace {

// Every required member, with the given members appended (or replacing nothing: duplicates stay).
std::string request_with(const std::string& extra = "") {
  std::string text =
      R"({"username":"u","password":"p","keyspace":"ks","store":"st","persistent":false,"distributed":false,)"
      R"("limit_output":{},"value":"{}","command":"get_value","expire":0,"bulk_values":[],"bulk_keys":[],)"
      R"("bulk_keys_values":{},"search_criteria":"","with_pointers":false,"key_included":true,"volumes":[],)"
      R"("latest_volume":false,"pointers_metadata":false)";
  // The extra members are pasted in as raw text without braces of their own, so a case can also
  // add broken or repeated ones. The comma goes in only with them, as JSON allows none before the
  // closing brace.
  if (!extra.empty()) text += "," + extra;
  return text + "}\n";
}

TEST(StoreRequestReader, RequiredMembersOnlyGiveTheDefaults) {
  auto request = read_store_request(request_with());
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_EQ(request->username, "u");
  EXPECT_EQ(*request->store, "st");
  EXPECT_EQ(*request->keyspace, "ks");
  EXPECT_TRUE(request->key_included);
  // Members that were left out must stay unset rather than take a zero value, so a caller can tell
  // a missing min_score from one of 0.
  EXPECT_FALSE(request->schema || request->order || request->key || request->wait_for_index || request->min_score ||
               request->semantic_filter || request->semantic_vector);
  EXPECT_EQ(request->search_mode, SearchMode::Semantic);
  EXPECT_TRUE(request->semantic_vectors.empty());
  EXPECT_TRUE(request->semantic_vector_list.empty());
}

TEST(StoreRequestReader, AcceptedMemberForms) {
  struct Case {
    std::string extra;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*check)(const StoreRequest&);
  };
  // The long key is 2^128 - 1, which no 64-bit number could hold; it survives because keys are
  // kept as text. The search mode may be a plain string or an object with the mode as its one
  // member and null as the value. Whole numbers and exponents are accepted as floats, so 2e3 reads
  // as 2000.
  const std::vector<Case> cases = {
      {R"("ignored":{"deep":[1,{"x":null}]})", [](const StoreRequest& r) { EXPECT_EQ(r.command, "get_value"); }},
      {R"("key":null)", [](const StoreRequest& r) { EXPECT_FALSE(r.key); }},
      {R"("key":"340282366920938463463374607431768211455")",
       [](const StoreRequest& r) { EXPECT_EQ(r.key, "340282366920938463463374607431768211455"); }},
      {R"("order":"descending")", [](const StoreRequest& r) { EXPECT_EQ(r.order, ResultOrder::Descending); }},
      {R"("order":null)", [](const StoreRequest& r) { EXPECT_FALSE(r.order); }},
      {R"("search_mode":{"hybrid":null})", [](const StoreRequest& r) { EXPECT_EQ(r.search_mode, SearchMode::Hybrid); }},
      {R"("search_mode":"keyword")", [](const StoreRequest& r) { EXPECT_EQ(r.search_mode, SearchMode::Keyword); }},
      {R"("min_score":1)", [](const StoreRequest& r) { EXPECT_EQ(r.min_score, 1.0f); }},
      {R"("wait_for_index":true)", [](const StoreRequest& r) { EXPECT_EQ(r.wait_for_index, true); }},
      {R"("semantic_vector":[0.5,-1,2e3])",
       [](const StoreRequest& r) { EXPECT_EQ(r.semantic_vector, (std::vector<float>{0.5f, -1.0f, 2000.0f})); }},
      {R"("semantic_vectors":{"a":[1],"b":[]})", [](const StoreRequest& r) {
         // "b" holds an empty vector and is still counted: an empty list is kept as an entry, not
         // dropped.
         EXPECT_EQ(r.semantic_vectors.size(), 2u);
         EXPECT_EQ(r.semantic_vectors.at("a"), std::vector<float>{1.0f});
       }},
      {R"("semantic_vector_list":[[1,2],[]])",
       [](const StoreRequest& r) { EXPECT_EQ(r.semantic_vector_list, (std::vector<std::vector<float>>{{1, 2}, {}})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto request = read_store_request(request_with(c.extra));
    ASSERT_TRUE(request) << request.error().to_string();
    c.check(*request);
  }
}

TEST(StoreRequestReader, RefusedDocuments) {
  // Each document is paired with a fragment its error must contain. Variant names are
  // case-sensitive, so "DESCENDING" is refused where "descending" is read. A null search_mode is
  // refused although a null order is accepted, since the mode has a default but no unset state.
  // Two documents in a row fail on the second one, not on the newline between them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}\n", "missing field `username`"},
      {"\n", ""},
      {"[]\n", "invalid length 0, expected struct StoreRequest with 29 elements"},
      {"\"text\"\n", "invalid type"},
      {request_with(R"("store":"again")"), "duplicate field `store`"},
      {request_with(R"("search_mode":null)"), "invalid type: null"},
      {request_with(R"("order":"DESCENDING")"), "unknown variant `DESCENDING`"},
      {request_with(R"("search_mode":{"hybrid":1})"), "invalid type"},
      {request_with(R"("search_mode":{"hybrid":null,"keyword":null})"), ""},
      {request_with(R"("min_score":"1")"), "invalid type"},
      {request_with(R"("semantic_vector":[1,"2"])"), "invalid type"},
      {request_with() + request_with(), "trailing characters"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto request = read_store_request(text);
    ASSERT_FALSE(request);
    EXPECT_NE(request.error().to_string().find(message), std::string::npos) << request.error().to_string();
  }
}

TEST(StoreRequestReader, WrongTypesOfRequiredMembersAreRefused) {
  // Each pair swaps one member of a valid document, so the wrong type is its only flaw. For expire
  // even 1e3 is refused: its value is whole, but it is written as a floating-point number.
  const std::vector<std::pair<std::string, std::string>> swaps = {
      {R"("expire":0)", R"("expire":-1)"}, {R"("expire":0)", R"("expire":1.5)"},         {R"("expire":0)", R"("expire":"60")"},
      {R"("expire":0)", R"("expire":null)"},        {R"("expire":0)", R"("expire":1e3)"},
      {R"("persistent":false)", R"("persistent":1)"}, {R"("username":"u")", R"("username":7)"},
      {R"("volumes":[])", R"("volumes":[1])"},
      {R"("limit_output":{})", R"("limit_output":{"start":-5})"},      {R"("bulk_keys_values":{})", R"("bulk_keys_values":{"k":1})"},
  };
  for (const auto& [from, to] : swaps) {
    std::string text = request_with();
    // The text to replace must appear in request_with exactly as written. If it does not, find
    // gives npos and replace throws, so a stale case fails instead of passing unnoticed.
    text.replace(text.find(from), from.size(), to);
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_store_request(text));
  }
}

TEST(StoreRequestReader, MembersInAnyOrderFindTheirFields) {
  // Every member, last to first: each is found by name, not by its place.
  std::vector<std::string> members;
  const std::string forward = request_with(R"("key":"5","schema":"sc","order":"ascending","min_score":0.5)");
  std::string_view rest(forward);
  rest.remove_prefix(1);
  // Cuts at the last closing brace, which drops the newline along with it. The opening brace is
  // already gone, so only the members are left.
  rest = rest.substr(0, rest.rfind('}'));
  // Splits at each comma followed by a quote, which works only while no value contains that pair;
  // the lists and objects in this document are empty. Stepping on by comma + 1 drops the comma and
  // keeps the quote that opens the next name.
  for (std::size_t comma; (comma = rest.find(",\"")) != std::string_view::npos; rest.remove_prefix(comma + 1)) {
    members.emplace_back(rest.substr(0, comma));
  }
  // The last member has no comma after it, so the loop leaves it in rest.
  members.emplace_back(rest);
  std::string backward = "{";
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    // Only the opening brace is there before the first member, so a size above 1 means that a
    // comma is due.
    backward += (backward.size() > 1 ? "," : "") + *member;
  }
  backward += "}";
  auto a = read_store_request(forward);
  auto b = read_store_request(backward);
  ASSERT_TRUE(a && b) << backward;
  EXPECT_EQ(b->key, "5");
  EXPECT_EQ(b->schema, "sc");
  EXPECT_EQ(b->order, ResultOrder::Ascending);
  EXPECT_EQ(b->min_score, 0.5f);
  // Compared with the forward reading rather than with literals, so both orders must give the same
  // values. The names are dereferenced to compare their text, not their pointers.
  EXPECT_EQ(std::tie(b->username, *b->store, *b->keyspace, b->command, b->key_included),
            std::tie(a->username, *a->store, *a->keyspace, a->command, a->key_included));

  // Unknown names close to known ones (same length and first and last letters) are skipped.
  auto near = read_store_request(request_with(R"("kay":"1","key":"2","cxmmand":"x","vxlue":"y")"));
  ASSERT_TRUE(near) << near.error().to_string();
  EXPECT_EQ(near->key, "2");
  // "cxmmand" and "vxlue" must not overwrite the command and value that request_with has already
  // set.
  EXPECT_EQ(near->command, "get_value");
  EXPECT_EQ(near->value, "{}");
}

TEST(StoreRequestReader, ArrayFormReadsByDeclaredOrder) {
  // Holds 22 elements and is left without its closing bracket, so that each case can end it or go
  // on. The elements follow the declared order, starting with the schema.
  const std::string first22 =
      R"(["schema1","u","p","ks","st",true,false,{"start":2},"ascending","5","v","insert_value",9,["a"],["1"],)"
      R"({"1":"a"},"crit",true,false,["7"],true,false)";
  auto request = read_store_request(first22 + "]\n");
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_EQ(request->schema, "schema1");
  EXPECT_TRUE(request->persistent);
  EXPECT_EQ(request->order, ResultOrder::Ascending);
  EXPECT_EQ(request->expire, 9u);
  EXPECT_EQ(request->volumes, std::vector<std::string>{"7"});
  EXPECT_TRUE(request->latest_volume);
  // The elements after the 22nd may be left out, and the search mode then falls back to its
  // default.
  EXPECT_EQ(request->search_mode, SearchMode::Semantic);

  // Seven more elements bring the count to 29, the full record.
  auto full = read_store_request(first22 + R"(,null,0.25,"f",[1],"keyword",{},[[3]]])");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->min_score, 0.25f);
  EXPECT_EQ(full->search_mode, SearchMode::Keyword);

  // Elements past the 29th are not read, whatever they hold; the record stands as read.
  auto longer = read_store_request(first22 + R"(,null,0.25,"f",[1],"keyword",{},[[3]],{"x":[1]},7])");
  ASSERT_TRUE(longer) << longer.error().to_string();
  EXPECT_EQ(longer->semantic_vector_list, (std::vector<std::vector<float>>{{3}}));
  // Skipped elements must still be well formed: here the 30th opens an object that is never
  // closed, and the whole document is refused.
  EXPECT_FALSE(read_store_request(first22 + R"(,null,0.25,"f",[1],"keyword",{},[[3]],{]))"));

  // The last element is a bare false, so cutting at the last comma removes exactly one element and
  // leaves 21, one too few. The error still names 29 as the expected length, although 22 are
  // enough.
  const std::string first21 = first22.substr(0, first22.rfind(','));
  auto short_form = read_store_request(first21 + "]");
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().message.find("invalid length 21, expected struct StoreRequest with 29 elements"),
            std::string::npos);
}

TEST(StoreRequestOperations, GetLimit) {
  struct Case {
    std::unordered_map<std::string, std::uint64_t> limit;
    std::uint64_t default_stop;
    std::pair<std::uint64_t, std::uint64_t> expected;
  };
  // A missing start becomes 0 and a missing stop becomes the default. A stop of 0 that was given
  // is kept, not taken as missing. The pair is not put in order either: start 7 with stop 3 comes
  // back as {7, 3}. Unknown names are ignored.
  const std::vector<Case> cases = {
      {{}, 0, {0, 0}},
      {{}, 10, {0, 10}},
      {{{"start", 5}}, 10, {5, 10}},
      {{{"stop", 0}}, 10, {0, 10}},
      {{{"start", 7}, {"stop", 3}}, 10, {7, 3}},
      {{{"other", 4}}, 10, {0, 10}},
  };
  for (const auto& c : cases) {
    StoreRequest request;
    request.limit_output = c.limit;
    EXPECT_EQ(request.get_limit(c.default_stop), c.expected);
  }
}

TEST(StoreRequestOperations, ExpirationTime) {
  StoreRequest request;
  EXPECT_FALSE(request.get_expiration_time());
  request.expire = 60;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const auto at = request.get_expiration_time();
  ASSERT_TRUE(at);
  // The clock is read once here and again inside the call. A second may tick over in between, so
  // both now + 60 and now + 61 are right.
  EXPECT_GE(*at, now + 60);
  EXPECT_LE(*at, now + 61);
  // Past the 32-bit range the instant is held at its last value rather than wrapping into the past.
  EXPECT_EQ(request.expiration_time_at(4294967290), 4294967295u);
  // Here even a 64-bit sum would wrap, as UINT64_MAX + 1 is 0. The result must still be the 32-bit
  // maximum.
  request.expire = UINT64_MAX;
  EXPECT_EQ(request.expiration_time_at(1), 4294967295u);
}

TEST(StoreRequestOperations, CloneSharesOnlyTheNames) {
  auto request = read_store_request(request_with());
  ASSERT_TRUE(request);
  StoreRequest copy = request->clone();
  copy.bulk_keys.push_back("2");
  copy.username = "other";
  EXPECT_TRUE(request->bulk_keys.empty());
  EXPECT_EQ(request->username, "u");
  // Compares addresses, not text: the store and keyspace names are the same objects in both
  // requests, while the list and the username changed above belong to the copy alone.
  EXPECT_EQ(copy.store.get(), request->store.get());
  EXPECT_EQ(copy.keyspace.get(), request->keyspace.get());
}

}  // namespace
}  // namespace kestrova::server::requests::store
