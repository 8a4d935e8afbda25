// The user's guide run as written: every exchange of README.md is sent to a fresh server started with the
// environment its quick start names, so the guide cannot drift from what the server answers.
//
// The guide's conventions, which a reader sees as plain request and reply lines:
// - A ```jsonl block alternates a request line and the reply line under it. All such blocks share one
//   connection to the main listener, in the order they appear.
// - A ```jsonl retry block holds reads that see background work (the indexer, embeddings): each request is
//   sent again until its reply matches, for a bounded time.
// - A ```jsonl subscriber block is a connection to the subscription listener: a line that begins with
//   {"subscribe" is sent on a new one, every other line is the next line that connection receives.
// - In an expected line, <name> stands for a value that differs from run to run (a generated key): the
//   first occurrence takes the value found there, and every later <name>, in requests too, is that value.
//   "…" stands for any text.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/support/requests.hpp"

namespace kestrova::e2e::readme_guide {

constexpr std::string_view kAnyText = "…";
// How long a retried read may take to match: the first embedding waits for the model to load, which in a
// sanitizer build on a busy machine can take a minute.
constexpr auto kRetryFor = std::chrono::seconds(90);

struct GuideLine {
  int number = 0;  // 1-based line number in README.md, for failure messages
  std::string text;
};

struct FencedBlock {
  std::string info;  // the words after the opening fence
  std::vector<GuideLine> lines;
};

std::vector<FencedBlock> fenced_blocks(const std::string& text) {
  std::vector<FencedBlock> blocks;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.starts_with("```")) {
      if (!inside) blocks.push_back({line.substr(3), {}});
      inside = !inside;
    } else if (inside) {
      blocks.back().lines.push_back({number, line});
    }
  }
  return blocks;
}

std::string read_guide() {
  std::ifstream in(KESTROVA_README);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One piece of an expected line: literal text, a named value, or any text.
struct Piece {
  enum class Kind { kLiteral, kName, kAny } kind;
  std::string text;  // the literal, or the name
};

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// Where a <name> starts at `pos`, its length (brackets included); 0 when none does.
std::size_t name_at(std::string_view text, std::size_t pos) {
  if (text[pos] != '<' || pos + 1 >= text.size() || !(text[pos + 1] >= 'a' && text[pos + 1] <= 'z')) return 0;
  std::size_t end = pos + 1;
  while (end < text.size() && is_name_char(text[end])) ++end;
  return end < text.size() && text[end] == '>' ? end + 1 - pos : 0;
}

std::vector<Piece> pieces_of(std::string_view expected) {
  std::vector<Piece> pieces;
  std::string literal;
  const auto flush = [&] {
    if (!literal.empty()) pieces.push_back({Piece::Kind::kLiteral, std::exchange(literal, {})});
  };
  for (std::size_t pos = 0; pos < expected.size();) {
    if (const std::size_t length = name_at(expected, pos); length != 0) {
      flush();
      pieces.push_back({Piece::Kind::kName, std::string(expected.substr(pos + 1, length - 2))});
      pos += length;
    } else if (expected.substr(pos).starts_with(kAnyText)) {
      flush();
      pieces.push_back({Piece::Kind::kAny, {}});
      pos += kAnyText.size();
    } else {
      literal += expected[pos++];
    }
  }
  flush();
  return pieces;
}

// A named value never spans JSON structure: it is a key, a number or a path inside one string or value.
bool fits_a_value(char c) { return c != '"' && c != ',' && c != '{' && c != '}' && c != '[' && c != ']'; }

using Bindings = std::map<std::string, std::string>;

// Matches `actual` from `pos` against pieces[i..]; names met for the first time are added to `bound`,
// and stay there only when the whole line matches.
bool match_from(const std::vector<Piece>& pieces, std::size_t i, std::string_view actual, std::size_t pos,
                Bindings& bound) {
  if (i == pieces.size()) return pos == actual.size();
  const Piece& piece = pieces[i];
  if (piece.kind == Piece::Kind::kAny) {
    for (std::size_t end = pos; end <= actual.size(); ++end) {
      if (match_from(pieces, i + 1, actual, end, bound)) return true;
    }
    return false;
  }
  if (piece.kind == Piece::Kind::kName && !bound.contains(piece.text)) {
    for (std::size_t end = pos + 1; end <= actual.size() && fits_a_value(actual[end - 1]); ++end) {
      bound[piece.text] = std::string(actual.substr(pos, end - pos));
      if (match_from(pieces, i + 1, actual, end, bound)) return true;
    }
    bound.erase(piece.text);
    return false;
  }
  const std::string& literal = piece.kind == Piece::Kind::kName ? bound.at(piece.text) : piece.text;
  return actual.substr(pos).starts_with(literal) &&
         match_from(pieces, i + 1, actual, pos + literal.size(), bound);
}

bool matches(const std::string& expected, const std::string& actual, Bindings& bindings) {
  Bindings trial = bindings;
  if (!match_from(pieces_of(expected), 0, actual, 0, trial)) return false;
  bindings = std::move(trial);
  return true;
}

// The request with every <name> replaced by its value; nullopt (and a test failure) when one is unknown.
std::optional<std::string> filled_in(const GuideLine& request, const Bindings& bindings) {
  std::string out;
  const std::string& text = request.text;
  for (std::size_t pos = 0; pos < text.size();) {
    if (const std::size_t length = name_at(text, pos); length != 0) {
      const std::string name = text.substr(pos + 1, length - 2);
      const auto value = bindings.find(name);
      if (value == bindings.end()) {
        ADD_FAILURE() << "README.md:" << request.number << ": <" << name << "> is used before any reply gave it";
        return std::nullopt;
      }
      out += value->second;
      pos += length;
    } else {
      out += text[pos++];
    }
  }
  return out;
}

// The NAME=value words of the quick start's command line, which the guide's server is started with.
std::map<std::string, std::string> quick_start_environment(const std::vector<FencedBlock>& blocks) {
  std::map<std::string, std::string> environment;
  for (const auto& block : blocks) {
    for (const auto& line : block.lines) {
      if (line.text.find("scripts/run") == std::string::npos) continue;
      std::istringstream words(line.text);
      for (std::string word; words >> word && word.starts_with("KESTROVA_");) {
        const auto equals = word.find('=');
        if (equals != std::string::npos) environment[word.substr(0, equals)] = word.substr(equals + 1);
      }
      if (!environment.empty()) return environment;
    }
  }
  return environment;
}

bool is_exchange_block(const std::string& info) {
  return info == "jsonl" || info == "jsonl retry" || info == "jsonl subscriber";
}

bool is_request(const std::string& line) {
  return line.starts_with(R"({"raw")") || line.starts_with(R"({"command")") || line.starts_with(R"({"subscribe")");
}

class ReadmeGuide : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = fenced_blocks(read_guide()); }

  // Sends `request` and matches the reply line, again and again while `retry` and time allow.
  void exchange(const GuideLine& request, const GuideLine& expected, bool retry) {
    const auto deadline = std::chrono::steady_clock::now() + kRetryFor;
    std::string reply;
    while (true) {
      const auto line = filled_in(request, bindings_);
      if (!line) return;
      if (!main_) main_.emplace(server_.port());
      reply = round_trip(*main_, *line + "\n");
      if (reply.empty()) main_.reset();  // the connection ended: later lines start a new one
      if (matches(expected.text, reply, bindings_)) return;
      if (!retry || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "README.md:" << expected.number << ": the reply does not match\n  sent:     " << request.text
                  << "\n  expected: " << expected.text << "\n  received: " << reply;
  }

  void subscriber_line(const GuideLine& line) {
    if (line.text.starts_with(R"({"subscribe")")) {
      const auto request = filled_in(line, bindings_);
      if (!request) return;
      subscriber_.emplace(static_cast<std::uint16_t>(server_.port() + 1));
      ASSERT_TRUE(subscriber_->send(*request + "\n")) << "README.md:" << line.number;
      return;
    }
    ASSERT_TRUE(subscriber_) << "README.md:" << line.number << ": a subscriber line before any subscription";
    const std::string received = subscriber_->read_line();
    EXPECT_TRUE(matches(line.text, received, bindings_))
        << "README.md:" << line.number << ": the subscriber's line does not match\n  expected: " << line.text
        << "\n  received: " << received;
  }

  std::vector<FencedBlock> blocks_;
  ServerProcess server_;
  std::optional<LineClient> main_;
  std::optional<LineClient> subscriber_;
  Bindings bindings_;
};

TEST_F(ReadmeGuide, EveryExchangeAnswersAsWritten) {
  const auto environment = quick_start_environment(blocks_);
  ASSERT_FALSE(environment.empty()) << "no KESTROVA_ settings on the quick start's scripts/run line";
  for (const auto& [name, value] : environment) {
    // The fixture chooses where the server keeps its files and listens.
    if (name != "KESTROVA_BASE_DIR" && name != "KESTROVA_PORT") server_.set_env(name, value);
  }
  ASSERT_NO_FATAL_FAILURE(start_ready(server_));

  int exchanges = 0;
  for (const auto& block : blocks_) {
    if (block.info == "jsonl subscriber") {
      for (const auto& line : block.lines) ASSERT_NO_FATAL_FAILURE(subscriber_line(line));
      continue;
    }
    if (!is_exchange_block(block.info)) continue;
    ASSERT_EQ(block.lines.size() % 2, 0U) << "README.md:" << block.lines.front().number
                                          << ": a jsonl block alternates requests and replies";
    for (std::size_t i = 0; i < block.lines.size(); i += 2) {
      exchange(block.lines[i], block.lines[i + 1], block.info == "jsonl retry");
      ++exchanges;
    }
  }
  EXPECT_GT(exchanges, 0) << "README.md holds no jsonl block";
  main_.reset();
  subscriber_.reset();
  EXPECT_TRUE(stops_cleanly(server_));
}

// A request shown anywhere else would be one the test above never sends.
TEST_F(ReadmeGuide, EveryRequestLineIsInAnExchangeBlock) {
  for (const auto& block : blocks_) {
    if (is_exchange_block(block.info)) continue;
    for (const auto& line : block.lines) {
      EXPECT_FALSE(is_request(line.text)) << "README.md:" << line.number << ": a request outside a jsonl block";
    }
  }
}

// The matcher itself, on the cases the guide relies on.
TEST(ReadmeGuideMatcher, NamesBindOnceAndAnyTextMatchesAnything) {
  Bindings bound;
  EXPECT_TRUE(matches(R"({"payload":"<ada>"})", R"({"payload":"217305"})", bound));
  EXPECT_EQ(bound.at("ada"), "217305");
  // A bound name must recur with the same value; a failed match binds nothing.
  EXPECT_FALSE(matches(R"(["<ada>","<bob>"])", R"(["1","2"])", bound));
  EXPECT_FALSE(bound.contains("bob"));
  EXPECT_TRUE(matches(R"(["<ada>","<bob>"])", R"(["217305","2"])", bound));
  // A name covers one value, never JSON structure.
  EXPECT_FALSE(matches(R"({"a":<n>})", R"({"a":{"b":1}})", bound));
  EXPECT_TRUE(matches(R"({"a":…,"c":3})", R"({"a":{"b":1},"c":3})", bound));
  EXPECT_FALSE(matches(R"({"a":…,"c":3})", R"({"a":1,"c":4})", bound));
  // Text in angle brackets that is no name stays literal.
  EXPECT_TRUE(matches(R"("<A> <1>")", R"("<A> <1>")", bound));
}

}  // namespace kestrova::e2e::readme_guide
