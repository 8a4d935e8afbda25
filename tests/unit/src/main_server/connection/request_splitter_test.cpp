#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/main_server/connection/framing.hpp"
#include "src/main_server/connection/receive_buffer.hpp"

namespace kestrova::main_server::connection {
namespace {

struct Split {
  std::vector<std::string> requests;
  std::string rest;  // bytes still waiting for the end of their request
};

// Splits everything `pieces` deliver, handing the splitter one more piece whenever it needs more bytes.
Split split(const std::vector<std::string>& pieces) {
  RequestSplitter splitter;
  Split result;
  std::string pending;
  for (const auto& piece : pieces) {
    pending += piece;
    while (const std::size_t length = splitter.next(pending)) {
      result.requests.push_back(pending.substr(0, length));
      pending.erase(0, length);
    }
  }
  result.rest = pending;
  return result;
}

Split split(const std::string& bytes) { return split(std::vector<std::string>{bytes}); }

TEST(RequestSplitter, TellsWhereEachRequestEnds) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> requests;
    std::string rest = {};
  };
  const std::vector<Case> cases = {
      {"requests back to back", "{\"a\":1}\n[2]\n\"x\"\n-1.5e+3\n", {"{\"a\":1}\n", "[2]\n", "\"x\"\n", "-1.5e+3\n"}},
      {"carriage return before the line feed", "{\"a\":1}\r\n{}\n", {"{\"a\":1}\r\n", "{}\n"}},
      {"a document over several lines is one request",
       "{\n  \"a\": [1,\n    {\"b\": null}],\n  \"c\": \"}\\\"{\"\n}\n{\"d\":true}\n",
       {"{\n  \"a\": [1,\n    {\"b\": null}],\n  \"c\": \"}\\\"{\"\n}\n", "{\"d\":true}\n"}},
      {"an array of objects over several lines", "[\n{\"a\":1},\n{\"b\":2}\n]\n", {"[\n{\"a\":1},\n{\"b\":2}\n]\n"}},
      {"blank lines join the document after them", "\n \n{}\n", {"\n \n{}\n"}},
      {"a line feed alone at the end is a request", "{}\n\n", {"{}\n", "\n"}},
      {"text that is no document ends with its line", "hello\n{}\n", {"hello\n", "{}\n"}},
      {"two documents on one line are one request", "{}{}\n{}\n", {"{}{}\n", "{}\n"}},
      {"trailing text after a document", "{} x\n[1]]\n{}\n", {"{} x\n", "[1]]\n", "{}\n"}},
      {"a line cut short does not swallow the next request", "{\"a\":1\n{\"b\":2}\n", {"{\"a\":1\n", "{\"b\":2}\n"}},
      {"a cut-short line followed by an array", "[1,2\n[3]\n", {"[1,2\n", "[3]\n"}},
      {"a broken pretty-printed document is one request",
       "{\n  \"a\": 1,,\n  \"b\": [2]\n}\n{}\n", {"{\n  \"a\": 1,,\n  \"b\": [2]\n}\n", "{}\n"}},
      {"a missing comma in a pretty-printed document", "{\n  \"a\": 1\n  \"b\": 2\n}\n{}\n",
       {"{\n  \"a\": 1\n  \"b\": 2\n}\n", "{}\n"}},
      {"broken text stops before a line that opens a document", "{\"a\":[1,,\n{\"b\":2}\n",
       {"{\"a\":[1,,\n", "{\"b\":2}\n"}},
      {"a line feed inside a string breaks the document at its line", "{\"a\":\"x\ny\"}\n{}\n",
       {"{\"a\":\"x\ny\"}\n", "{}\n"}},
      {"invalid escapes, numbers and literals",
       "{\"a\":\"\\x\"}\n{\"a\":01}\n{\"a\":tru}\n{\"a\":1.}\n{\"a\":\"\\u12G4\"}\n{}\n",
       {"{\"a\":\"\\x\"}\n", "{\"a\":01}\n", "{\"a\":tru}\n", "{\"a\":1.}\n", "{\"a\":\"\\u12G4\"}\n", "{}\n"}},
      {"an unfinished document at the end of what arrived is cut there", "{\"a\":\n", {"{\"a\":\n"}},
      {"bytes without a line feed wait", "{}\n{\"a\":1}", {"{}\n"}, "{\"a\":1}"},
      {"a document waits for its line feed", "{\"a\":1}  ", {}, "{\"a\":1}  "},
      {"broken text waits for its line feed", "{\"a\":,", {}, "{\"a\":,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Split result = split(c.bytes);
    EXPECT_EQ(result.requests, c.requests);
    EXPECT_EQ(result.rest, c.rest);
  }
}

// However the bytes are cut into reads (never right after a line feed), the requests come out the same.
TEST(RequestSplitter, PiecesSplitLikeTheWhole) {
  const std::string bytes =
      "{\"raw\":[\"list-owners\"],\"credentials\":[\"u\",\"p\\\"q\"]}\n{\n \"a\": [1, 2.5e-3, true, null]\n}\n"
      "hello\n{\"x\":\"\\u00e9\"}\n";
  const Split whole = split(bytes);
  ASSERT_EQ(whole.requests.size(), 4u);
  for (std::size_t step : {1, 2, 3, 7, 16}) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t end = std::min(at + step, bytes.size());
      while (end < bytes.size() && bytes[end - 1] == '\n') ++end;  // never end a piece at a line feed
      pieces.push_back(bytes.substr(at, end - at));
      at = end;
    }
    SCOPED_TRACE(step);
    const Split result = split(pieces);
    EXPECT_EQ(result.requests, whole.requests);
    EXPECT_EQ(result.rest, "");
  }
}

TEST(RequestSplitter, DeepNestingCountsAsBrokenTextAndStillEndsWhereItBalances) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']') + "\n";
  const Split result = split(deep + "{}\n");
  EXPECT_EQ(result.requests, (std::vector<std::string>{deep, "{}\n"}));
}

TEST(ReceiveBuffer, GrowsForALargeRequestAndShrinksBackOnceItIsAnswered) {
  ReceiveBuffer buffer(4096, 65536, 262144);
  EXPECT_EQ(buffer.capacity(), 4096u);
  // A 1 MiB request arriving in full reads: each read takes at most 262144 bytes.
  std::size_t received = 0;
  while (received < (1u << 20)) {
    const auto space = buffer.space();
    EXPECT_LE(space.size(), 262144u);
    const std::size_t n = std::min(space.size(), (std::size_t{1} << 20) - received);
    std::fill_n(space.data(), n, std::uint8_t{'x'});
    buffer.commit(n);
    received += n;
  }
  EXPECT_EQ(buffer.pending().size(), std::size_t{1} << 20);
  EXPECT_EQ(buffer.pending().find_first_not_of('x'), std::string_view::npos);
  EXPECT_GE(buffer.capacity(), std::size_t{1} << 20);

  buffer.consume(buffer.pending().size() - 3);
  EXPECT_EQ(buffer.pending(), "xxx");  // what follows an answered request is kept
  buffer.consume(3);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.space().size(), 4096u);
  EXPECT_EQ(buffer.capacity(), 4096u);
}

// Fills what space() offers with `n` bytes at most; the bytes read.
std::size_t receive(ReceiveBuffer& buffer, std::size_t n) {
  const auto space = buffer.space();
  const std::size_t taken = std::min(space.size(), n);
  std::fill_n(space.data(), taken, std::uint8_t{'r'});
  buffer.commit(taken);
  return taken;
}

TEST(ReceiveBuffer, ReadsABusyStreamInLargerPiecesAndShrinksOnceItQuietens) {
  ReceiveBuffer buffer(4096, 65536, 262144);
  // Requests written back to back: every read fills its room, and the next room doubles up to the busy
  // size, however much the answered requests leave pending.
  std::vector<std::size_t> rooms;
  for (int i = 0; i < 8; ++i) {
    rooms.push_back(receive(buffer, std::size_t{1} << 20));
    buffer.consume(buffer.pending().size() - 100);  // a partial request stays
  }
  EXPECT_EQ(rooms.front(), 4096u);
  for (std::size_t i = 1; i < rooms.size(); ++i) EXPECT_GE(rooms[i], std::min<std::size_t>(2 * rooms[i - 1], 65536) - 100);
  EXPECT_EQ(buffer.capacity(), 65536u);
  for (const std::size_t room : rooms) EXPECT_LE(room, 65536u);

  // Everything answered after a large read: the stream is still busy, so the room stays.
  buffer.consume(100);
  EXPECT_EQ(receive(buffer, 20000), 20000u);
  buffer.consume(20000);
  EXPECT_GE(buffer.space().size(), 20000u);
  EXPECT_EQ(buffer.capacity(), 65536u);

  // A small request answered: back to the idle size.
  EXPECT_EQ(receive(buffer, 700), 700u);
  buffer.consume(700);
  EXPECT_EQ(buffer.space().size(), 4096u);
  EXPECT_EQ(buffer.capacity(), 4096u);
}

TEST(ReceiveBuffer, ASmallRequestPerReadKeepsTheIdleSize) {
  ReceiveBuffer buffer(4096, 65536, 262144);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(receive(buffer, 3000), 3000u);
    buffer.consume(3000);
  }
  EXPECT_EQ(buffer.capacity(), 4096u);
}

}  // namespace
}  // namespace kestrova::main_server::connection
