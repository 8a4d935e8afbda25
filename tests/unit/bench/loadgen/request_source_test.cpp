/*
 * Checks how the load generator builds the text of request number n, from fixed lines or from a
 * template with number and key placeholders, and how it reads replies. A source is created once
 * and then asked for requests by number, so a test can start at any n. The reply tests need no
 * source: they pass literal reply texts to the classifying functions.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/loadgen/replies.hpp"
#include "bench/loadgen/request_source.hpp"

namespace kestrova::bench {
namespace {

// append adds to the buffer it is given, so a fresh string is used to obtain one request alone.
std::string request(const RequestSource& source, std::uint64_t n) {
  std::string out;
  source.append(n, out);
  return out;
}

TEST(LoadgenRequestSource, FixedLinesRoundRobin) {
  const auto source = RequestSource::from_lines({"a\n", "b\n"});
  // The number modulo the two lines picks the line: 0 gives a, 1 gives b and 2 gives a again.
  EXPECT_EQ(request(source, 0) + request(source, 1) + request(source, 2), "a\nb\na\n");
}

TEST(LoadgenRequestSource, TemplatePlaceholders) {
  // All rows are expanded for n = 123457. Numbers are padded to ten digits, so {n%1000} gives 457
  // and then 0000000457, and {n%1} gives ten zeros. The templates have no line end; the source
  // adds it. Since {n%0} stays plain text, it never leads to a division by zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SET k:{n} v", "SET k:0000123457 v\n"},
      {R"({"group":"{n%1000}","id":{n}})", R"({"group":"0000000457","id":0000123457})" "\n"},
      {"{n%1}{n}{n}", "000000000000001234570000123457\n"},
      // Anything that is not one of the placeholders stays as written.
      {"{m} {n%} {n%0} {n%x} {n", "{m} {n%} {n%0} {n%x} {n\n"},
  };
  for (const auto& [text, expected] : cases) {
    const auto source = RequestSource::from_template(text, {});
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(request(*source, 123457), expected) << text;
  }
  // Numbers wider than the padding keep every digit.
  EXPECT_EQ(request(*RequestSource::from_template("{n}", {}), 12345678901), "12345678901\n");
}

TEST(LoadgenRequestSource, KeysAreEachTakenOnceAndScattered) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back(std::to_string(i));
  const auto source = RequestSource::from_template("GET {key}", keys);
  ASSERT_TRUE(source) << source.error();
  std::set<std::string> seen;
  std::uint64_t neighbours = 0;  // consecutive requests that read consecutive keys
  std::string previous;
  // Any 1000 consecutive numbers must cover the 1000 keys once each, so the range starts at 5000
  // rather than 0.
  for (std::uint64_t n = 5000; n < 6000; ++n) {
    const std::string line = request(*source, n);
    seen.insert(line);
    // substr(4) skips "GET ", and stoi stops at the newline. The first request has no predecessor
    // to compare with.
    if (!previous.empty() && std::stoi(line.substr(4)) == std::stoi(previous.substr(4)) + 1) ++neighbours;
    previous = line;
  }
  // 1000 requests giving 1000 distinct lines means that no key came twice and none was left out.
  EXPECT_EQ(seen.size(), keys.size());
  // Walking the keys in order would count 999 neighbours; fewer than 10 shows that they are
  // scattered.
  EXPECT_LT(neighbours, 10u);

  // A {key} placeholder without keys is refused on creation, before any request is built.
  const auto without_keys = RequestSource::from_template("GET {key}", {});
  ASSERT_FALSE(without_keys);
  EXPECT_NE(without_keys.error().find("--keys"), std::string::npos);
}

TEST(LoadgenRequestSource, LoadsTemplateAndKeyFiles) {
  const auto dir = std::filesystem::temp_directory_path() / ("loadgen_source_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "one.tpl") << "GET {key} {n}\n";
  std::ofstream(dir / "two.tpl") << "a\nb\n";
  std::ofstream(dir / "keys") << "17\r\n\n18\n";
  LoadgenOptions options;
  options.template_file = (dir / "one.tpl").string();
  options.keys_file = (dir / "keys").string();
  const auto source = load_request_source(options);
  options.template_file = (dir / "two.tpl").string();
  const auto two_lines = load_request_source(options);
  options.template_file = (dir / "missing.tpl").string();
  const auto missing = load_request_source(options);
  // The files are gone before the first request is built below, so the source must have taken in
  // the template and keys while loading.
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(source) << source.error();
  // The carriage return and the empty line in the key file are dropped, leaving keys 17 and 18,
  // and the template's own newline is not doubled.
  EXPECT_EQ(request(*source, 0) + request(*source, 1), "GET 17 0000000000\nGET 18 0000000001\n");
  ASSERT_FALSE(two_lines);
  EXPECT_NE(two_lines.error().find("exactly one template line"), std::string::npos);
  EXPECT_FALSE(missing);
}

TEST(LoadgenReplies, TextPayloadOfSuccessfulRepliesOnly) {
  // An empty string is a payload and differs from null, which gives none. A payload with an
  // escaped quote gives none either, as does a reply cut off inside the string. The first row's
  // number exceeds 64 bits and must come back digit for digit.
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {R"({"status":true,"payload":"340282366920938463463374607431768211455","error":null})",
       "340282366920938463463374607431768211455"},
      {R"({"status":true,"payload":"","error":null})", ""},
      {R"({"status":true,"payload":null,"error":null})", std::nullopt},
      {R"({"status":true,"payload":["1"],"error":null})", std::nullopt},
      {R"({"status":false,"payload":"1","error":null})", std::nullopt},
      {R"({"status":true,"payload":"a\"b","error":null})", std::nullopt},
      {R"({"status":true,"payload":"cut)", std::nullopt},
      {"+OK", std::nullopt},
  };
  for (const auto& [reply, payload] : cases) EXPECT_EQ(text_payload(reply), payload) << reply;
  EXPECT_TRUE(is_error_reply(R"({"status":false,"payload":null,"error":"x"})"));
  // An error line of the Redis protocol is not counted here; the JSON reply with a false status
  // is.
  EXPECT_FALSE(is_error_reply("-ERR unknown command"));
  // What the index-lag probe counts as found.
  EXPECT_TRUE(lists_something(R"({"status":true,"payload":["7"],"error":null})"));
  // Finding something takes both a true status and a first element: an empty list, or a reply cut
  // right after the bracket, does not count.
  EXPECT_FALSE(lists_something(R"({"status":true,"payload":[],"error":null})"));
  EXPECT_FALSE(lists_something(R"({"status":false,"payload":["7"],"error":null})"));
  EXPECT_FALSE(lists_something(R"({"status":true,"payload":[)"));
}

TEST(LoadgenReplies, RedisBulkStringHeaders) {
  // The header is passed with its carriage return but without the newline. "$12" lacks the
  // carriage return and gives no length, as more digits could follow. "$0" is an empty value of
  // length 0, whereas "$-1", the null value, has no length.
  const std::vector<std::pair<std::string_view, std::optional<std::size_t>>> cases = {
      {"$300\r", 300}, {"$0\r", 0}, {"$-1\r", std::nullopt}, {"$\r", std::nullopt},
      {"$12", std::nullopt}, {"$1x\r", std::nullopt}, {"+OK\r", std::nullopt},
      {R"({"status":true,"payload":"$5\r"})", std::nullopt},
  };
  for (const auto& [line, length] : cases) EXPECT_EQ(resp_bulk_length(line), length) << line;
}

}  // namespace
}  // namespace kestrova::bench
