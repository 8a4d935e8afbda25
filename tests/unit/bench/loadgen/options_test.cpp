/*
 * Checks how the load generator turns command-line words into options, which hosts it accepts as
 * loopback, how it reads request lines from a file and how it condenses latencies into
 * percentiles. Argument cases go through one small helper that yields either the options or an
 * error text, and refusals are matched on part of that text. The tests share no state, and the one
 * that needs a file removes it before its first assertion.
 */
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bench/loadgen/latency.hpp"
#include "bench/loadgen/options.hpp"

namespace kestrova::bench {
namespace {

// The words start directly with an option, without a program name. They are views, here of string
// literals, so they stay valid after the vector is gone.
std::expected<LoadgenOptions, std::string> parse(std::vector<std::string_view> args) {
  return parse_loadgen_options(args);
}

TEST(LoadgenOptions, DefaultsAndEveryOption) {
  // Exactly one request source is required, so --line is given here merely to let the other
  // options show their defaults.
  const auto defaults = parse({"--line", "{}"});
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->host, "127.0.0.1");
  EXPECT_EQ(defaults->port, 21210);
  EXPECT_EQ(defaults->connections, 1u);
  EXPECT_EQ(defaults->requests, 10'000u);
  EXPECT_EQ(defaults->seconds, 10.0);
  EXPECT_EQ(defaults->warmup, 0u);
  EXPECT_EQ(defaults->pipeline, 1u);
  EXPECT_EQ(defaults->hold, 0.0);
  EXPECT_EQ(defaults->timeout, 5.0);
  EXPECT_EQ(defaults->first, 0u);

  // The doubles are compared exactly, which works because 2.5 and 0 have exact binary forms. A
  // hold of 0 is accepted, whereas --seconds 0 is refused in the table below.
  const auto all = parse({"--host", "::1", "--port", "4000", "--connections", "64", "--requests", "500",
                          "--seconds", "2.5", "--warmup", "3", "--file", "requests.txt", "--pipeline", "16",
                          "--hold", "0"});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->host, "::1");
  EXPECT_EQ(all->port, 4000);
  EXPECT_EQ(all->connections, 64u);
  EXPECT_EQ(all->requests, 500u);
  EXPECT_EQ(all->seconds, 2.5);
  EXPECT_EQ(all->warmup, 3u);
  EXPECT_EQ(all->file, "requests.txt");
  EXPECT_EQ(all->pipeline, 16u);
  EXPECT_EQ(all->hold, 0.0);
  EXPECT_FALSE(all->line);

  // 1000000000 is the largest --first accepted: the refusal table holds 1000000001.
  const auto templated = parse({"--template", "t.txt", "--keys", "k.txt", "--payloads", "p.txt", "--first",
                                "1000000000", "--timeout", "30", "--rate", "5000", "--probe", "l.txt"});
  ASSERT_TRUE(templated) << templated.error();
  EXPECT_EQ(templated->template_file, "t.txt");
  EXPECT_EQ(templated->keys_file, "k.txt");
  EXPECT_EQ(templated->payloads_file, "p.txt");
  EXPECT_EQ(templated->first, 1'000'000'000u);
  EXPECT_EQ(templated->timeout, 30.0);
  EXPECT_EQ(templated->rate, 5000u);
  EXPECT_EQ(templated->probe_file, "l.txt");

  const auto following = parse({"--follow", "100", "--file", "subscribe.txt"});
  ASSERT_TRUE(following) << following.error();
  EXPECT_EQ(following->follow, 100u);
  // 0 stands for "not following" and comes from leaving the option out; an explicit --follow 0 is
  // refused.
  EXPECT_EQ(defaults->follow, 0u);
}

TEST(LoadgenOptions, RefusedArguments) {
  // Each row pairs the words with a part of the expected message. Rows that test another option
  // also give a valid --line, so that a missing source cannot be the reason for the refusal.
  // Numeric rows sit just outside a limit, such as port 65536, which would wrap to 0 in 16 bits.
  // The "nan" row matters because NaN compares false with both limits, so a check that only
  // rejects "too small" or "too large" would let it through.
  const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> cases = {
      {{"--line", "{}", "--host", "10.0.0.1"}, "--host must be a loopback address"},
      {{"--line", "{}", "--host", "128.0.0.1"}, "--host must be a loopback address"},
      {{"--line", "{}", "--host", "::2"}, "--host must be a loopback address"},
      {{"--line", "{}", "--host", "example.com"}, "--host must be a loopback address"},
      {{"--line", "{}", "--port", "0"}, "--port takes"},
      {{"--line", "{}", "--port", "65536"}, "--port takes"},
      {{"--line", "{}", "--connections", "0"}, "--connections takes"},
      {{"--line", "{}", "--connections", "1025"}, "--connections takes"},
      {{"--line", "{}", "--requests", "10000001"}, "--requests takes"},
      {{"--line", "{}", "--requests", "12x"}, "--requests takes"},
      {{"--line", "{}", "--requests", "-1"}, "--requests takes"},
      {{"--line", "{}", "--warmup", "100001"}, "--warmup takes"},
      {{"--line", "{}", "--seconds", "0"}, "--seconds takes"},
      {{"--line", "{}", "--seconds", "601"}, "--seconds takes"},
      {{"--line", "{}", "--seconds", "nan"}, "--seconds takes"},
      {{"--line", "{}", "--pipeline", "0"}, "--pipeline takes"},
      {{"--line", "{}", "--pipeline", "1025"}, "--pipeline takes"},
      {{"--line", "{}", "--hold", "-1"}, "--hold takes a number from 0"},
      {{"--line", "{}", "--hold", "601"}, "--hold takes"},
      {{"--line", "a\nb"}, "--line must be one non-empty line"},
      {{"--line", ""}, "--line must be one non-empty line"},
      {{"--line", "{}", "--file", "x"}, "give exactly one of --line, --file and --template"},
      {{"--file", "x", "--template", "y"}, "give exactly one of --line, --file and --template"},
      {{"--port", "1"}, "give exactly one of --line, --file and --template"},
      {{"--file", "x", "--keys", "k"}, "--keys needs --template"},
      {{"--line", "{}", "--first", "1000000001"}, "--first takes"},
      {{"--line", "{}", "--timeout", "0"}, "--timeout takes"},
      {{"--line", "{}", "--rate", "10000001"}, "--rate takes"},
      {{"--line", "{}", "--follow", "0"}, "--follow takes"},
      {{"--line", "{}", "--follow", "1025"}, "--follow takes"},
      {{"--template", "t", "--follow", "2"}, "--follow takes its request from --line or --file"},
      {{"--line"}, "--line needs a value"},
      {{"--line", "{}", "--verbose", "1"}, "unknown option \"--verbose\""},
  };
  for (const auto& [args, message] : cases) {
    const auto parsed = parse(args);
    // A row that parses ends the test here, since error() may not be called on a result that holds
    // a value. The last word is printed to identify the row, so no row may be empty.
    ASSERT_FALSE(parsed) << args[args.size() - 1];
    EXPECT_NE(parsed.error().find(message), std::string::npos) << parsed.error();
  }
}

TEST(LoadgenOptions, LoopbackHosts) {
  for (const std::string_view host : {"127.0.0.1", "127.255.3.4", "localhost", "::1"}) {
    EXPECT_TRUE(parse_loopback_host(host)) << host;
  }
  const auto v6 = parse_loopback_host("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->family, AF_INET6);
}

TEST(LoadgenOptions, RequestLinesFromFileSkipEmptyLinesAndCarriageReturns) {
  // The process id keeps test processes running in parallel from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / ("loadgen_lines_" + std::to_string(::getpid()));
  // The temporary stream is closed at the end of this statement, so the text is on disk before it
  // is loaded. The last line has no newline on purpose: it must still come back with one.
  std::ofstream(path) << "first\r\n\nsecond\nthird";
  LoadgenOptions options;
  options.file = path.string();
  const auto lines = load_request_lines(options);
  // Removed before the assertions because a failing ASSERT returns at once and would leave the
  // file behind. The removal also sets up the missing-file case below.
  std::filesystem::remove(path);
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{"first\n", "second\n", "third\n"}));

  options.file = path.string();  // now missing
  EXPECT_FALSE(load_request_lines(options));
}

TEST(LoadgenLatency, NearestRankPercentiles) {
  std::vector<std::uint64_t> thousand;
  for (std::uint64_t i = 1000; i >= 1; --i) thousand.push_back(i * 1000);  // 1..1000 µs, unsorted
  const LatencySummary summary = summarize_latencies(thousand);
  // With 1000 samples the nearest rank for p50 is 0.5 * 1000 = 500, so the 500th smallest value,
  // 500000 ns, gives 500 µs; p99 and p99.9 take ranks 990 and 999. The samples arrive in
  // descending order, so reading them by position without ordering them would give wrong values.
  EXPECT_EQ(summary.p50_us, 500.0);
  EXPECT_EQ(summary.p99_us, 990.0);
  EXPECT_EQ(summary.p999_us, 999.0);

  std::vector<std::uint64_t> one{2500};
  const LatencySummary single = summarize_latencies(one);
  // With one sample every percentile falls on rank 1, and 2500 ns shows that fractions of a
  // microsecond are kept.
  EXPECT_EQ(single.p50_us, 2.5);
  EXPECT_EQ(single.p999_us, 2.5);

  std::vector<std::uint64_t> none;
  // No samples give 0 instead of a read from an empty vector.
  EXPECT_EQ(summarize_latencies(none).p99_us, 0.0);
}

}  // namespace
}  // namespace kestrova::bench
