/*
 * Picks arguments out of a request's words by position, checking the word count before indexing
 * and reporting a bad shape through the return value.
 */
#include "src/raw_operations/conf_ops/arguments.hpp"

#include <limits>

#include "src/main_server/connection/raw_request_ops.hpp"

namespace kestrova::raw_operations::conf_ops {

std::expected<std::uint64_t, std::optional<functions::NumberParseError>> read_number_argument(
    std::span<const std::string> words) {
  // Separates "no argument" from "bad argument": {"x"} gives an empty error, {"x", "abc"} gives
  // the parse error.
  if (words.size() < 2) return std::unexpected(std::nullopt);
  const auto value = functions::read_unsigned_decimal(words[1], std::numeric_limits<std::uint64_t>::max());
  if (!value) return std::unexpected(value.error());
  return *value;
}

std::optional<std::pair<std::string_view, std::string_view>> read_keyword_pair(std::span<const std::string> words,
                                                                               std::string_view first,
                                                                               std::string_view second) {
  // Five words are needed because index 4 is read: {"tls-paths", "cert", "a", "key", "b"} yields
  // {"a", "b"}.
  if (!main_server::connection::matcher({1, 3}, {first, second}, words) || words.size() < 5) return std::nullopt;
  return std::pair<std::string_view, std::string_view>{words[2], words[4]};
}

}  // namespace kestrova::raw_operations::conf_ops
