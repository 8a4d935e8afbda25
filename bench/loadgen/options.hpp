// Command-line options of the load generator: parsing, bounds and the loopback-only target check.
// Header-only so the parser can be tested without linking the tool; every function is pure (apart from
// reading the request file) and safe to call from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::bench {

inline constexpr std::uint64_t kMaxConnections = 1024;
inline constexpr std::uint64_t kMaxRequests = 10'000'000;  // latencies are kept, 8 bytes each
inline constexpr double kMaxSeconds = 600;
inline constexpr std::uint64_t kMaxWarmup = 100'000;
inline constexpr std::uint64_t kMaxPipeline = 1024;
inline constexpr std::uint64_t kMaxFirst = 1'000'000'000;  // request numbers keep within their 10 padded digits
inline constexpr std::uint64_t kMaxRate = 10'000'000;

struct LoadgenOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 21210;
  std::uint64_t connections = 1;
  std::uint64_t requests = 10'000;  // measured requests over all connections
  double seconds = 10;              // time limit of the measured phase
  std::uint64_t warmup = 0;         // unmeasured requests per connection before the measured phase
  std::uint64_t pipeline = 1;       // requests written together on a connection before reading replies
  double hold = 0;                  // seconds the connections stay open, idle, after the measured phase
  double timeout = 5;               // seconds a send or a reply may take before the connection fails
  std::uint64_t first = 0;          // number of the first measured request (see RequestSource)
  std::uint64_t rate = 0;           // measured requests per second over all connections; 0: as fast as served
  std::optional<std::string> line;  // exactly one of line, file and template_file is set after parsing
  std::optional<std::string> file;
  std::optional<std::string> template_file;
  std::optional<std::string> keys_file;      // lines that a template's {key} draws from
  std::optional<std::string> payloads_file;  // where the text payloads of successful replies are written
  std::optional<std::string> probe_file;     // template of the lookup that finds request {n}'s record
  std::uint64_t follow = 0;  // subscription sessions to open and read instead of sending requests
};

inline constexpr std::string_view kLoadgenUsage =
    "usage: loadgen (--line TEXT | --file PATH | --template PATH [--keys PATH]) [--host 127.0.0.1]\n"
    "               [--port 21210] [--connections 1] [--requests 10000] [--seconds 10] [--warmup 0]\n"
    "               [--pipeline 1] [--hold 0] [--timeout 5] [--first 0] [--payloads PATH] [--rate 0]\n"
    "               [--probe PATH]\n"
    "       loadgen --follow N (--line TEXT | --file PATH) [--host 127.0.0.1] [--port 21210] [--seconds 10]\n"
    "  On each connection, writes --pipeline request lines together and then reads their reply lines,\n"
    "  until --requests replies in total or --seconds have passed. --file sends its non-empty lines\n"
    "  round-robin. --template holds one line in which {n} becomes the request's number (zero-padded to\n"
    "  10 digits), {n%M} that number modulo M, and {key} a line of the --keys file picked by that number\n"
    "  (scattered, each key once per as many requests as there are keys). Measured requests are numbered\n"
    "  from --first on, warm-up requests after them. --warmup requests per connection are sent first, one\n"
    "  at a time, and not measured. --hold keeps every connection open and idle for that many seconds\n"
    "  after the run (printing \"holding\" when it starts), for measuring what idle connections cost.\n"
    "  --timeout bounds each send and each wait for a reply. --payloads writes the text payload of each\n"
    "  successful reply (warm-up included), one a line, e.g. the keys that inserts return. --rate paces\n"
    "  the measured requests to that many per second over all connections. --probe measures how long a\n"
    "  written record takes to become findable: every 10 ms the latest request whose reply has arrived is\n"
    "  sampled, and a separate connection sends the probe template for each sampled request (its {n} that\n"
    "  request's number), in turn, until the reply's payload is a non-empty list, timing from the write's\n"
    "  reply. --follow opens N connections, sends each the first request line (a subscription request),\n"
    "  waits until every one has answered with a successful line, prints \"following\", and reads every\n"
    "  connection in one thread until SIGTERM or SIGINT arrives or --seconds have passed, then on until\n"
    "  they have been quiet for 200 ms (at most --timeout more); it then prints how many lines the\n"
    "  connections received after their first (fewest, most, total). Only loopback hosts.\n";

// The numeric form of a loopback host: 127.0.0.0/8, ::1 or "localhost"; nullopt for anything else
// (names other than "localhost" are never resolved, so the tool cannot be pointed elsewhere).
struct LoopbackAddress {
  int family = AF_INET;
  in_addr v4{};
  in6_addr v6{};
};

inline std::optional<LoopbackAddress> parse_loopback_host(std::string_view host) {
  if (host == "localhost") host = "127.0.0.1";
  const std::string text(host);
  LoopbackAddress address;
  if (::inet_pton(AF_INET, text.c_str(), &address.v4) == 1) {
    if ((ntohl(address.v4.s_addr) >> 24) != 127) return std::nullopt;
    return address;
  }
  address.family = AF_INET6;
  if (::inet_pton(AF_INET6, text.c_str(), &address.v6) == 1 &&
      std::memcmp(&address.v6, &in6addr_loopback, sizeof(in6_addr)) == 0) {
    return address;
  }
  return std::nullopt;
}

namespace detail {

inline std::expected<std::uint64_t, std::string> parse_count(std::string_view name, std::string_view text,
                                                            std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::unexpected(std::string(name) + " takes a whole number from " + std::to_string(low) + " to " +
                           std::to_string(high) + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

// A number of seconds above 0 (or at least 0 when `zero_allowed`) and at most kMaxSeconds.
inline std::expected<double, std::string> parse_seconds(std::string_view name, std::string_view text,
                                                        bool zero_allowed) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The negated comparison also refuses NaN.
  if (error != std::errc{} || end != text.data() + text.size() ||
      !((zero_allowed ? value >= 0 : value > 0) && value <= kMaxSeconds)) {
    return std::unexpected(std::string(name) + " takes a number " + (zero_allowed ? "from 0" : "above 0") +
                           " and at most 600, not \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace detail

// Parses the arguments after the program name. The error text names the offending option.
inline std::expected<LoadgenOptions, std::string> parse_loadgen_options(std::span<const std::string_view> args) {
  LoadgenOptions options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string_view name = args[i];
    if (i + 1 >= args.size()) return std::unexpected(std::string(name) + " needs a value");
    const std::string_view value = args[i + 1];
    if (name == "--host") {
      if (!parse_loopback_host(value)) {
        return std::unexpected("--host must be a loopback address (127.0.0.0/8, ::1 or localhost), not \"" +
                               std::string(value) + "\"");
      }
      options.host = value;
    } else if (name == "--port") {
      auto port = detail::parse_count(name, value, 1, 65535);
      if (!port) return std::unexpected(port.error());
      options.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--connections") {
      auto count = detail::parse_count(name, value, 1, kMaxConnections);
      if (!count) return std::unexpected(count.error());
      options.connections = *count;
    } else if (name == "--requests") {
      auto count = detail::parse_count(name, value, 1, kMaxRequests);
      if (!count) return std::unexpected(count.error());
      options.requests = *count;
    } else if (name == "--warmup") {
      auto count = detail::parse_count(name, value, 0, kMaxWarmup);
      if (!count) return std::unexpected(count.error());
      options.warmup = *count;
    } else if (name == "--pipeline") {
      auto depth = detail::parse_count(name, value, 1, kMaxPipeline);
      if (!depth) return std::unexpected(depth.error());
      options.pipeline = *depth;
    } else if (name == "--seconds" || name == "--hold" || name == "--timeout") {
      auto seconds = detail::parse_seconds(name, value, name == "--hold");
      if (!seconds) return std::unexpected(seconds.error());
      (name == "--hold" ? options.hold : name == "--timeout" ? options.timeout : options.seconds) = *seconds;
    } else if (name == "--first") {
      auto first = detail::parse_count(name, value, 0, kMaxFirst);
      if (!first) return std::unexpected(first.error());
      options.first = *first;
    } else if (name == "--rate") {
      auto rate = detail::parse_count(name, value, 0, kMaxRate);
      if (!rate) return std::unexpected(rate.error());
      options.rate = *rate;
    } else if (name == "--follow") {
      auto count = detail::parse_count(name, value, 1, kMaxConnections);
      if (!count) return std::unexpected(count.error());
      options.follow = *count;
    } else if (name == "--probe") {
      options.probe_file = value;
    } else if (name == "--line") {
      if (value.empty() || value.find_first_of("\r\n") != std::string_view::npos) {
        return std::unexpected(std::string("--line must be one non-empty line"));
      }
      options.line = value;
    } else if (name == "--file") {
      options.file = value;
    } else if (name == "--template") {
      options.template_file = value;
    } else if (name == "--keys") {
      options.keys_file = value;
    } else if (name == "--payloads") {
      options.payloads_file = value;
    } else {
      return std::unexpected("unknown option \"" + std::string(name) + "\"");
    }
  }
  if (options.line.has_value() + options.file.has_value() + options.template_file.has_value() != 1) {
    return std::unexpected(std::string("give exactly one of --line, --file and --template"));
  }
  if (options.keys_file && !options.template_file) {
    return std::unexpected(std::string("--keys needs --template"));
  }
  if (options.follow > 0 && options.template_file) {
    return std::unexpected(std::string("--follow takes its request from --line or --file"));
  }
  return options;
}

// Every non-empty line of the file at `path`, without its line feed (a trailing carriage return is
// dropped); an error when it cannot be read or holds no such line.
inline std::expected<std::vector<std::string>, std::string> load_lines_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read \"" + path + "\"");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return std::unexpected("\"" + path + "\" holds no line");
  return lines;
}

// The request lines to send, each ending in a line feed: the --line text, or every non-empty line of the
// --file.
inline std::expected<std::vector<std::string>, std::string> load_request_lines(const LoadgenOptions& options) {
  if (options.line) return std::vector<std::string>{*options.line + "\n"};
  auto lines = load_lines_of(*options.file);
  if (!lines) return std::unexpected(lines.error());
  for (auto& line : *lines) line += '\n';
  return lines;
}

}  // namespace kestrova::bench
