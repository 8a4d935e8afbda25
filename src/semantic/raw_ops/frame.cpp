/*
 * Gives the semantic commands their common steps: reading keywords, checking the caller, saving
 * and forming replies. The gate yields either a finished refusal, which the command returns as it
 * is, or none, and the command goes on to change the state and pass it to the save helper.
 * Keywords are found by plain search in the request's words, with no list of known ones. Nothing
 * is kept between calls.
 */
#include "src/semantic/raw_ops/frame.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/raw_operations/root_ops/admission.hpp"
#include "src/raw_operations/root_ops/replies.hpp"
#include "src/semantic/embedding/registry.hpp"
#include "src/semantic/log_target.hpp"
#include "src/semantic/state/structure.hpp"

namespace kestrova::semantic::raw_ops {

namespace root_ops = raw_operations::root_ops;

// In `store shop keyspace` the value of "store" is "shop", while "keyspace", being last, has none.
// In `store keyspace items`, "store" yields "keyspace" and "keyspace" yields "items". The first
// match decides, so later values of a repeated keyword are ignored.
std::optional<std::string> token_value(std::span<const std::string> words, std::string_view keyword) {
  const auto found = std::find(words.begin(), words.end(), keyword);
  if (found == words.end() || found + 1 == words.end()) return std::nullopt;
  return *(found + 1);
}

bool has_word(std::span<const std::string> words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string unknown_model_message(std::string_view model) {
  std::string keys;
  for (const auto& entry : embedding::MODEL_REGISTRY) {
    if (!keys.empty()) keys += ", ";
    keys += entry.key;
  }
  return fmt::format("unknown embedding model '{}' — supported: {}", model, keys);
}

std::string model_load_failed_message(std::string_view model) {
  return fmt::format("embedding model '{}' failed to download/load — see server logs", model);
}

// `file` and `log_prefix` are not copied, so the caller has to await the result while they still
// exist.
asio::awaitable<bool> save_configs_logged(state::SemanticState& state, const std::filesystem::path& file,
                                          std::string_view log_prefix) {
  auto saved = co_await runtime::run_blocking([&] { return state.vector_index.save_configs(file); });
  if (saved) co_return true;
  LOG_ERROR(kLogTarget, "{}: {}", log_prefix, saved.error().to_string());
  co_return false;
}

std::string failure(std::string_view message) {
  return root_ops::failure_displayed(CustomError::generic(std::string(message)));
}

std::string success_text(std::string_view text) { return root_ops::success(text); }

std::string success_json(const nlohmann::json& payload) {
  return protocol::ServerResponse<nlohmann::json>::success(payload);
}

// An absent text becomes JSON null, so its key stays present in the reply.
nlohmann::json optional_text_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// A configuration without a model key is accepted and gives an empty "model".
nlohmann::json semantic_config_json(const vector_index::SemanticConfig& config) {
  return nlohmann::json{
      {"backfill_pending", config.backfill_pending},
      {"dimensions", config.dim},
      {"embedding_space", optional_text_json(config.embedding_space)},
      {"enrolled", true},
      {"field", optional_text_json(config.field)},
      {"model", config.model_key ? *config.model_key : std::string()},
      {"persistent", config.persistent},
      {"source", config.source == vector_index::SemanticSource::External ? "external" : "onboard"},
  };
}

// The result reads the other way round from a success flag: none lets the caller through, a text
// stops it.
asio::awaitable<std::optional<std::string>> semantic_authenticated(const protocol::RawRequest& request,
                                                                   credentials::SharedCredentials& credentials,
                                                                   governance::state::GovernanceHandle governance,
                                                                   std::optional<std::string> model) {
  // Must precede the two indexed reads below, which need both items to be there.
  if (request.credentials.size() < 2) co_return root_ops::failure(CustomError(ErrorKind::InvalidCredentials));
  const root_ops::Caller caller{request.credentials[0], request.credentials[1]};
  // The result answers two questions: an error means that the pair was not accepted, while a plain
  // false means an account that is not the superowner and still has to pass governance.
  auto superowner = co_await root_ops::match_governed_caller(caller, credentials);
  if (!superowner) co_return root_ops::failure(superowner.error());
  if (*superowner) co_return std::nullopt;
  auto store = token_value(request.raw, "store");
  auto keyspace = token_value(request.raw, "keyspace");
  // Only other accounts get this far; the superowner has returned already and may leave out either
  // word.
  if (!store || !keyspace) {
    co_return root_ops::failure(
        CustomError::governance_permission_denied("capability 'manage-semantic' requires store and keyspace scope"));
  }
  // Built as a named value: a braced temporary in a co_await's arguments is destroyed twice by g++ 12.
  root_ops::GovernedScope scope{governance::Capability::ManageSemantic, std::move(*store), std::move(*keyspace),
                                std::nullopt, std::move(model)};
  // Only an error matters here; the decision's own value is not used.
  auto decision = co_await root_ops::decide_governed(caller, false, std::move(scope), std::move(governance));
  if (!decision) co_return root_ops::failure(decision.error());
  co_return std::nullopt;
}

}  // namespace kestrova::semantic::raw_ops
