// What the load generator reads from a reply line: whether the server refused the request, and the text
// payload of a successful reply (the key an insert returns). Header-only and pure; safe from any thread.
#pragma once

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

}  // namespace kestrova::bench
