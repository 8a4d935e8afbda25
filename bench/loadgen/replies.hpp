// What the load generator reads from a reply line: whether the server refused the request, the text
// payload of a successful reply (the key an insert returns), and whether a Redis reply goes on past its
// first line. Header-only and pure; safe from any thread.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrova::bench {

// A reply whose envelope says "status":false. Other servers' replies (Redis's) never match.
inline bool is_error_reply(std::string_view reply) { return reply.starts_with(R"({"status":false)"); }

// The payload of a successful reply whose payload is a JSON string without escapes, as the server writes
// it: {"status":true,"payload":"<text>",...}. Nothing for any other reply.
inline std::optional<std::string_view> text_payload(std::string_view reply) {
  constexpr std::string_view kPrefix = R"({"status":true,"payload":")";
  if (!reply.starts_with(kPrefix)) return std::nullopt;
  reply.remove_prefix(kPrefix.size());
  const std::size_t end = reply.find_first_of("\"\\");
  if (end == std::string_view::npos || reply[end] != '"') return std::nullopt;
  return reply.substr(0, end);
}

// A successful reply whose payload is a non-empty list: {"status":true,"payload":[<at least one item>...
// (what a lookup that found something answers).
inline bool lists_something(std::string_view reply) {
  constexpr std::string_view kPrefix = R"({"status":true,"payload":[)";
  return reply.starts_with(kPrefix) && reply.size() > kPrefix.size() && reply[kPrefix.size()] != ']';
}

// The length of a Redis bulk string whose header line ("$<length>\r", line feed removed) is `line`: that
// many bytes and a CRLF follow on the next lines. Nothing for any other line, a null reply ("$-1")
// included.
inline std::optional<std::size_t> resp_bulk_length(std::string_view line) {
  if (!line.starts_with('$') || !line.ends_with('\r')) return std::nullopt;
  line = line.substr(1, line.size() - 2);
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), length);
  if (line.empty() || error != std::errc{} || end != line.data() + line.size()) return std::nullopt;
  return length;
}

}  // namespace kestrova::bench
