// What the four administrative semantic commands share: reading a keyword's value from the request's
// words, the caller check, and the reply forms (a command's own failures reach the client wrapped in the
// generic error's display form, "Generic error. Some(\"…\")"; the gate's refusals are not wrapped).
// Pure functions except the gate, which reads the credentials and asks governance; callable from any task.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/governance/state/structure.hpp"
#include "src/semantic/vector_index/structure.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::semantic::raw_ops {

inline constexpr std::string_view kPersistFailed = "failed to persist semantic settings — see server logs";

// "unknown embedding model '{}' — supported: " and the registry's keys in registry order.
std::string unknown_model_message(std::string_view model);
// "embedding model '{}' failed to download/load — see server logs"
std::string model_load_failed_message(std::string_view model);

// The word after the first word equal to `keyword` (byte for byte, the command word included in the
// search); none when no word matches or the match is the last word. The value is taken as it stands, even
// when it is itself a keyword.
std::optional<std::string> token_value(std::span<const std::string> words, std::string_view keyword);

// Whether any word equals `word`.
bool has_word(std::span<const std::string> words, std::string_view word);

// The failure reply carrying `message` as the generic error's display form.
std::string failure(std::string_view message);
// Success replies: a text payload, or a JSON object written with its keys in ascending order.
std::string success_text(std::string_view text);
std::string success_json(const nlohmann::json& payload);

// The text, or null.
nlohmann::json optional_text_json(const std::optional<std::string>& text);

// The status form of one keyspace's configuration: "backfill_pending", "dimensions", "embedding_space"
// (or null), "enrolled" (always true), "field" (or null), "model", "persistent", "source".
nlohmann::json semantic_config_json(const vector_index::SemanticConfig& config);

// Saves the settings and configurations to `file` on the blocking pool. On failure logs ERROR
// "{log_prefix}: {error}" and yields false; what changed in memory stays.
asio::awaitable<bool> save_configs_logged(state::SemanticState& state, const std::filesystem::path& file,
                                          std::string_view log_prefix);

// The caller check every semantic command runs first; none when the caller passes, else the refusal's
// reply text. The superowner passes whatever the scope. Any other account must name "store" and
// "keyspace" and be allowed "manage-semantic" there by governance, asked with `model` so that the
// account's model constraints apply. Fewer than two credential items, or a pair that matches no account:
// "Invalid credentials". The credentials are read-locked only while comparing.
asio::awaitable<std::optional<std::string>> semantic_authenticated(const protocol::RawRequest& request,
                                                                   credentials::SharedCredentials& credentials,
                                                                   governance::state::GovernanceHandle governance,
                                                                   std::optional<std::string> model);

}  // namespace kestrova::semantic::raw_ops
