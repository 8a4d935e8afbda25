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

struct LoadgenOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 21210;
  std::uint64_t connections = 1;
  std::uint64_t requests = 10'000;  // measured requests over all connections
  double seconds = 10;              // time limit of the measured phase
  std::uint64_t warmup = 0;         // unmeasured requests per connection before the measured phase
  std::uint64_t pipeline = 1;       // requests written together on a connection before reading replies
  double hold = 0;                  // seconds the connections stay open, idle, after the measured phase
  std::optional<std::string> line;  // exactly one of line and file is set after parsing
  std::optional<std::string> file;
};

inline constexpr std::string_view kLoadgenUsage =
    "usage: loadgen (--line TEXT | --file PATH) [--host 127.0.0.1] [--port 21210] [--connections 1]\n"
    "               [--requests 10000] [--seconds 10] [--warmup 0] [--pipeline 1] [--hold 0]\n"
    "  On each connection, writes --pipeline request lines together and then reads their reply lines,\n"
    "  until --requests replies in total or --seconds have passed. --file sends its non-empty lines\n"
    "  round-robin. --warmup requests per connection are sent first, one at a time, and not measured.\n"
    "  --hold keeps every connection open and idle for that many seconds after the run (printing\n"
    "  \"holding\" when it starts), for measuring what idle connections cost. Only loopback hosts.\n";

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
    } else if (name == "--seconds" || name == "--hold") {
      auto seconds = detail::parse_seconds(name, value, name == "--hold");
      if (!seconds) return std::unexpected(seconds.error());
      (name == "--hold" ? options.hold : options.seconds) = *seconds;
    } else if (name == "--line") {
      if (value.empty() || value.find_first_of("\r\n") != std::string_view::npos) {
        return std::unexpected(std::string("--line must be one non-empty line"));
      }
      options.line = value;
    } else if (name == "--file") {
      options.file = value;
    } else {
      return std::unexpected("unknown option \"" + std::string(name) + "\"");
    }
  }
  if (options.line.has_value() == options.file.has_value()) {
    return std::unexpected(std::string("give exactly one of --line and --file"));
  }
  return options;
}

// The request lines to send, each ending in a line feed: the --line text, or every non-empty line of the
// --file (a trailing carriage return is dropped).
inline std::expected<std::vector<std::string>, std::string> load_request_lines(const LoadgenOptions& options) {
  if (options.line) return std::vector<std::string>{*options.line + "\n"};
  std::ifstream in(*options.file, std::ios::binary);
  if (!in) return std::unexpected("cannot read \"" + *options.file + "\"");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line + "\n");
  }
  if (lines.empty()) return std::unexpected("\"" + *options.file + "\" holds no request line");
  return lines;
}

}  // namespace kestrova::bench
