/*
 * Arguments are found by searching the tokens for a keyword and taking what follows, so their
 * order in the request does not matter. The single-value and the list lookup share one search
 * helper, and the manifest reader uses the single-value lookup for both the document and its
 * format. A missing keyword comes back as an empty result, leaving it to the caller to decide
 * whether that is an error.
 */
#include "src/raw_operations/governance_ops/arguments.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kestrova_external_utils/protocol/responses.hpp"

namespace kestrova::raw_operations::governance_ops {

namespace {

// These words end a value list, so none of them can itself be a value in one. The array size is
// fixed, and adding a word means raising the 9 as well.
constexpr std::array<std::string_view, 9> kKeywords = {"owner", "store",  "keyspace", "capability", "types",
                                                       "model", "models", "action",   "document"};

// The position after the first token equal to `keyword`, or the end.
std::span<const std::string>::iterator after(std::span<const std::string> tokens, std::string_view keyword) {
  // When the keyword is the last token, found + 1 is the end too, so callers treat a keyword
  // without a value like a missing one.
  const auto found = std::find(tokens.begin(), tokens.end(), keyword);
  return found == tokens.end() ? found : found + 1;
}

}  // namespace

std::optional<std::string_view> token(std::span<const std::string> tokens, std::string_view keyword) {
  const auto value = after(tokens, keyword);
  if (value == tokens.end()) return std::nullopt;
  return std::string_view(*value);
}

std::vector<std::string> values_after(std::span<const std::string> tokens, std::string_view keyword) {
  // With tokens "types", "a", "b", "models", "m", asking for "types" gives "a" and "b", as
  // "models" stops the scan. An absent keyword, or one followed directly by another keyword, makes
  // begin equal end and the result empty.
  const auto begin = after(tokens, keyword);
  const auto end = std::find_if(begin, tokens.end(), [](const std::string& candidate) {
    return std::find(kKeywords.begin(), kKeywords.end(), candidate) != kKeywords.end();
  });
  return std::vector<std::string>(begin, end);
}

std::expected<governance::PolicyManifest, std::string> manifest(std::span<const std::string> tokens) {
  const auto document = token(tokens, "document");
  // Checked before the format, so a request lacking a document gets this message even if its
  // format word is unsupported.
  if (!document) return std::unexpected(std::string("missing policy document"));
  const auto format = token(tokens, "format");
  if (!format || *format == "json") {
    auto read = governance::manifest_from_json(*document);
    if (!read) return std::unexpected(fmt::format("invalid JSON policy document: {}", read.error()));
    return std::move(*read);
  }
  if (*format == "yaml" || *format == "yml") {
    auto read = governance::manifest_from_yaml(*document);
    if (!read) return std::unexpected(fmt::format("invalid YAML policy document: {}", read.error()));
    return std::move(*read);
  }
  return std::unexpected(fmt::format("unsupported policy format: {}", *format));
}

std::string failure(std::string message) {
  return protocol::ServerResponse<>::failure(std::nullopt, std::move(message));
}

}  // namespace kestrova::raw_operations::governance_ops
