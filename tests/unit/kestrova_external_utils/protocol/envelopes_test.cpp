/*
 * Pins the exact text of the JSON replies and the exact errors of the raw request reader. The
 * envelope types are given payloads from plain strings and nested maps to nlohmann values and a
 * local struct with its own writer, and the resulting string is compared byte for byte, so member
 * order and spacing count. When a payload cannot be written, the reply becomes a fixed failure
 * text and the reason goes to the log, which a fixture captures through a sink. The request reader
 * takes one line of text and yields either two string lists or an error with its position.
 */
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/protocol/requests.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"

namespace kestrova::protocol {
namespace {

// A payload with its own writer, as the search hit and the policy decision bring theirs.
struct Hit {
  std::string key;
  double score;
};
// Appends to out as it goes, so a score that write_f64 refuses, such as INFINITY, leaves an
// unfinished object behind. The status must therefore reach the caller, and the text written so
// far is of no use after a failure.
json::Status write_json(std::string& out, const Hit& hit) {
  out += R"({"__key__":)";
  json::write_string(out, hit.key);
  out += R"(,"__score__":)";
  if (auto status = json::write_f64(out, hit.score); !status) return status;
  out.push_back('}');
  return {};
}

TEST(ServerResponse, WritesTheExactEnvelopeBytes) {
  using Json = nlohmann::json;
  EXPECT_EQ(ServerResponse<std::vector<std::string>>::success({"1", "2"}),
            R"({"status":true,"payload":["1","2"],"error":null})");
  EXPECT_EQ(ServerResponse<>::failure(std::nullopt, "Invalid request"),
            R"({"status":false,"payload":null,"error":"Invalid request"})");
  // An empty container is still a payload and is written as [] or {}; only an absent one, as in
  // the failure above, gives null.
  EXPECT_EQ(ServerResponse<std::vector<std::string>>::success({}), R"({"status":true,"payload":[],"error":null})");
  EXPECT_EQ((ServerResponse<std::map<std::string, std::vector<std::string>>>::success({})),
            R"({"status":true,"payload":{},"error":null})");
  // A default nlohmann object keeps its members sorted by key, so "b", given first, comes out
  // after "a".
  EXPECT_EQ(ServerResponse<Json>::success(Json{{"b", 1}, {"a", {true, nullptr}}}),
            R"({"status":true,"payload":{"a":[true,null],"b":1},"error":null})");
  // The newline and the quote are escaped, while the slash and the two-byte UTF-8 character pass
  // through unchanged.
  EXPECT_EQ(ServerResponse<std::string>::success("line\nquote\" / \xc3\xa9"),
            "{\"status\":true,\"payload\":\"line\\nquote\\\" / \xc3\xa9\",\"error\":null}");
  EXPECT_EQ(ServerResponse<std::string>::success(""), R"({"status":true,"payload":"","error":null})");
  EXPECT_EQ(ServerResponse<Json>::success(Json::array({1.0, 0.5, 0.0000001})),
            R"({"status":true,"payload":[1.0,0.5,1e-7],"error":null})");
  EXPECT_EQ(ServerResponse<Json>::failure(Json{{"keys", {"7"}}}, "Key not found: 7"),
            R"({"status":false,"payload":{"keys":["7"]},"error":"Key not found: 7"})");
  EXPECT_EQ((ServerResponse<std::map<std::string, std::map<std::string, std::uint64_t>>>::success(
                {{"index", {{"q0", 3}, {"q1", 0}}}})),
            R"({"status":true,"payload":{"index":{"q0":3,"q1":0}},"error":null})");
  EXPECT_EQ((ServerResponse<std::vector<std::map<std::string, Json>>>::success({{{"user", "u"}}})),
            R"({"status":true,"payload":[{"user":"u"}],"error":null})");
  EXPECT_EQ(ServerResponse<std::vector<Hit>>::success({{"12", 0.5}}),
            R"({"status":true,"payload":[{"__key__":"12","__score__":0.5}],"error":null})");
  // Built member by member, an envelope sends what it holds: a false status does not suppress the
  // payload, and a default-built one reads as a failure with no reason.
  const ServerResponse<std::vector<std::string>> filled{false, std::vector<std::string>{"3"}, "partial"};
  EXPECT_EQ(filled.prepare_for_sending(), R"({"status":false,"payload":["3"],"error":"partial"})");
  EXPECT_EQ(ServerResponse<>{}.prepare_for_sending(), R"({"status":false,"payload":null,"error":null})");
}

TEST(ServerSubResponse, WritesAllFourMembers) {
  EXPECT_EQ(ServerSubResponse<>::initiate(std::nullopt, std::nullopt, std::nullopt, true),
            R"({"status":true,"message":null,"payload":null,"error":null})");
  using TextMap = std::map<std::string, std::string>;
  EXPECT_EQ(ServerSubResponse<TextMap>::initiate("Key inserted/updated", TextMap{{"key", "5"}}, std::nullopt, true),
            R"({"status":true,"message":"Key inserted/updated","payload":{"key":"5"},"error":null})");
}

TEST(Envelopes, FallbackFailure) {
  EXPECT_EQ(fallback_failure(std::nullopt), R"({"status":false,"payload":null,"error":null})");
  EXPECT_EQ(fallback_failure("a\"b"), R"({"status":false,"payload":null,"error":"a\"b"})");
}

class WriterErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to remove it before lines_ is destroyed; a
    // later log call would otherwise write into a dead object.
    logging::set_sink([this](logging::Level level, std::string_view target, std::string message) {
      lines_.push_back({level, std::string(target), std::move(message)});
    });
  }
  void TearDown() override { logging::set_sink(nullptr); }

  struct Line {
    logging::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines_;
};

TEST_F(WriterErrorTest, AnUnwritablePayloadIsAnsweredWithTheFallbackAndTwoErrorLines) {
  const std::string fallback = R"({"status":false,"payload":null,"error":"Value parsing error"})";
  // nlohmann's own dump would turn the NaN into null. Here it fails the whole reply, and nothing
  // of the array, not even the valid 1, is sent.
  EXPECT_EQ(ServerResponse<nlohmann::json>::success(nlohmann::json::array({1, std::nan("")})), fallback);
  // Fatal on a mismatch, because lines_[0] and lines_[1] are indexed below.
  ASSERT_EQ(lines_.size(), 2u);
  for (const auto& line : lines_) {
    EXPECT_EQ(line.level, logging::Level::Error);
    EXPECT_EQ(line.target, "kestrova_external_utils::protocol::responses");
  }
  EXPECT_EQ(lines_[0].message, "a NaN or infinite number cannot be written as JSON");
  EXPECT_EQ(lines_[1].message, " Value parsing error");
  // The subscription envelope falls back to the same reply, without a "message" member.
  EXPECT_EQ(ServerSubResponse<std::vector<Hit>>::initiate("m", std::vector<Hit>{{"1", INFINITY}}, std::nullopt, true),
            fallback);
}

struct RawCase {
  std::string_view line;
  std::string_view error;
};

TEST(RawRequest, ReadsBothListsInOrder) {
  // The unknown member "x" is skipped together with its nested object, and the line's closing
  // newline does not count as trailing characters.
  auto request = read_raw_request(R"({"raw":["a","b"],"x":{"y":1},"credentials":["u","p"]})"
                                  "\n");
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_EQ(request->raw, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(request->credentials, (std::vector<std::string>{"u", "p"}));
  auto empty = read_raw_request(R"({"raw":[],"credentials":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->raw.empty() && empty->credentials.empty());
}

TEST(RawRequest, RejectsMalformedRequestsNamingTheMember) {
  // Columns count from 1 and point at the last byte read when the error was found. `{"raw":["a"]}`
  // has 13 bytes, and a missing member is known only at the closing brace, hence column 13; the
  // repeated "raw" is refused at the closing quote of its name, column 32, before its value is
  // read.
  const RawCase cases[] = {
      {R"({"raw":["a"]})", "missing field `credentials` at line 1 column 13"},
      {R"({"credentials":[]})", "missing field `raw` at line 1 column 18"},
      {R"({"raw":[],"credentials":[],"raw":[]})", "duplicate field `raw` at line 1 column 32"},
      {R"({"raw":["a",1],"credentials":[]})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"raw":null,"credentials":[]})", "invalid type: null, expected a sequence at line 1 column 11"},
      {R"({"raw":"a b","credentials":[]})", "invalid type: string \"a b\", expected a sequence at line 1 column 12"},
      {R"({"raw":[],"credentials":[]} x)", "trailing characters at line 1 column 29"},
      {R"({"raw":[],"credentials":[])", "EOF while parsing an object at line 1 column 26"},
  };
  for (const auto& c : cases) {
    auto request = read_raw_request(c.line);
    // Calling error() on a result that holds a request is undefined, so an accepted line has to
    // end the test here.
    ASSERT_FALSE(request) << c.line;
    EXPECT_EQ(request.error().to_string(), c.error) << c.line;
  }
}

}  // namespace
}  // namespace kestrova::protocol
