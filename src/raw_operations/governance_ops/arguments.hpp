// How the policy commands read their arguments and answer failures. A policy command's tokens hold
// keywords anywhere, each followed by its value (or, for "types" and "models", its values); a keyword is
// found by its first occurrence, compared byte for byte. Pure functions of the tokens; views returned
// borrow the tokens.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_external_utils/governance/manifest.hpp"

namespace kestrova::raw_operations::governance_ops {

// The token after the first token equal to `keyword`; none when there is no such token or it is the last.
std::optional<std::string_view> token(std::span<const std::string> tokens, std::string_view keyword);

// The tokens after the first token equal to `keyword`, up to the next keyword of the policy commands
// ("owner", "store", "keyspace", "capability", "types", "model", "models", "action", "document") or the
// end; empty when there is no such token.
std::vector<std::string> values_after(std::span<const std::string> tokens, std::string_view keyword);

// The manifest after "document", read as the format after "format" says ("json" when there is none,
// "yaml" or "yml"). Fails with "missing policy document", "unsupported policy format: {word}", or the
// reader's message after "invalid JSON policy document: " or "invalid YAML policy document: ".
std::expected<governance::PolicyManifest, std::string> manifest(std::span<const std::string> tokens);

// The failure reply: {"status":false,"payload":null,"error":message}.
std::string failure(std::string message);

}  // namespace kestrova::raw_operations::governance_ops
