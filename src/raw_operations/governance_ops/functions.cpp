/*
 * Each policy command here follows one path: identify the caller, read the arguments, call the
 * governance layer, and turn its result or error into a reply line. Administrative commands demand
 * the superowner, whereas the view, explain and history commands admit any valid account and pass
 * its identity on. Credentials are checked before arguments, and their lock is released before
 * governance is called. Governance calls are stored in a named task and awaited in the next
 * statement, which keeps temporaries out of the awaited expression.
 */
#include "src/raw_operations/governance_ops/functions.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "src/governance/policy/functions.hpp"
#include "src/governance/resources/functions.hpp"
#include "src/raw_operations/governance_ops/arguments.hpp"

namespace kestrova::raw_operations::governance_ops {

namespace {

using governance::Capability;
using governance::KeyspaceType;
using governance::policy::RuleTarget;
using governance::views::CallerIdentity;
using protocol::RawRequest;

std::string success(const nlohmann::json& payload) { return protocol::ServerResponse<nlohmann::json>::success(payload); }

// Tokens are returned as views into the request. This makes an independent copy for governance
// calls that take an optional string, and keeps an absent argument absent.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// A missing word and an unknown word both give nothing, which is why callers answer "missing or
// invalid capability" for either.
std::optional<Capability> capability_named(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  auto capability = governance::capability_from_str(*word);
  return capability ? std::optional<Capability>(*capability) : std::nullopt;
}

// The audit action and reply word of a mutation mode.
std::string_view mutation_word(bool add, bool denials) {
  // For example add=false with denials=true gives "policy-remove-denial", and add=false with
  // denials=false gives "policy-revoke". The views point at string literals, so they stay valid
  // for as long as the program runs.
  if (denials) return add ? "policy-deny" : "policy-remove-denial";
  return add ? "policy-grant" : "policy-revoke";
}

// The actor is the superowner who sent the request, and target.owner-side data comes from the
// tokens. A change needs both, while a preview uses the target alone.
struct TargetRequest {
  std::string actor;
  RuleTarget target;
};

// The superowner check, then "owner", "capability" and "store" (required, in that order), "keyspace",
// "types" (every type when one of them is "all") and "models".
asio::awaitable<std::expected<TargetRequest, std::string>> read_target(const RawRequest& request,
                                                                       SharedCredentials& credentials) {
  // Done before any token is looked at, so only a superowner gets to see an argument error.
  auto actor = co_await require_superowner(request, credentials);
  if (!actor) co_return std::unexpected(std::move(actor.error()));
  const auto& tokens = request.raw;
  const auto owner = token(tokens, "owner");
  if (!owner) co_return std::unexpected(std::string("missing owner"));
  const auto capability = capability_named(token(tokens, "capability"));
  if (!capability) co_return std::unexpected(std::string("missing or invalid capability"));
  const auto store = token(tokens, "store");
  if (!store) co_return std::unexpected(std::string("missing store"));

  RuleTarget target{std::string(*owner), *capability,
                    governance::PolicyScope{std::string(*store), owned(token(tokens, "keyspace"))}, {}};
  const auto types = values_after(tokens, "types");
  // "all" anywhere in the list wins and the other words are then not parsed, so "types", "all",
  // "xyz" is accepted. Without "all", one word the parser rejects fails the whole request.
  if (std::find(types.begin(), types.end(), "all") != types.end()) {
    target.constraints.keyspace_types = {KeyspaceType::Inmemory, KeyspaceType::Persistent, KeyspaceType::Distributed};
  } else {
    auto parsed = governance::policy::parse_keyspace_types(types);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    target.constraints.keyspace_types = std::move(*parsed);
  }
  // Model names are taken as written, with no check here. No "models" keyword gives an empty list.
  target.constraints.semantic_models = values_after(tokens, "models");
  // Provisioning is decided for a whole store, so its rules never name a keyspace.
  if (target.capability == Capability::ProvisionKeyspace) target.scope.keyspace.reset();
  co_return TargetRequest{std::move(*actor), std::move(target)};
}

}  // namespace

asio::awaitable<std::expected<CallerIdentity, std::string>> identity(const RawRequest& request,
                                                                     SharedCredentials& credentials) {
  // Both entries are indexed next, so a shorter list must be refused first.
  if (request.credentials.size() < 2) co_return std::unexpected(CustomError(ErrorKind::InvalidRequest).stringify());
  const std::string& username = request.credentials[0];
  const std::string& password = request.credentials[1];
  // One read lock covers both questions, so the password match and the superowner flag describe
  // the same state of the record. It is released when this coroutine completes, before callers go
  // on to governance.
  auto record = co_await credentials.read();
  if (!record->match_username_password(username, password)) {
    co_return std::unexpected(CustomError(ErrorKind::InvalidCredentials).stringify());
  }
  // The name is copied into the result, so the identity does not depend on the request staying
  // alive.
  co_return CallerIdentity{username, record->is_superowner(username, password)};
}

// Wrong credentials keep the error from identity, and a valid account that is not the superowner
// gets the permission error instead. On success the returned name serves as the actor of a policy
// change.
asio::awaitable<std::expected<std::string, std::string>> require_superowner(const RawRequest& request,
                                                                            SharedCredentials& credentials) {
  auto caller = co_await identity(request, credentials);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  if (!caller->is_superowner) {
    co_return std::unexpected(
        CustomError::governance_permission_denied("superowner authority is required for policy administration")
            .stringify());
  }
  co_return std::move(caller->username);
}

// The manifest is parsed and planned but never handed to apply_manifest. "valid" is only ever true
// in a reply, because an invalid manifest is answered as a failure.
asio::awaitable<std::string> validate_manifest(RawRequest request, SharedCredentials& credentials) {
  auto caller = co_await require_superowner(request, credentials);
  if (!caller) co_return failure(std::move(caller.error()));
  auto submitted = manifest(request.raw);
  if (!submitted) co_return failure(std::move(submitted.error()));
  auto planning = governance::policy::plan_manifest(governance::state::GOVERNANCE(), std::move(*submitted));
  auto plan = co_await std::move(planning);
  if (!plan) co_return failure(std::move(plan.error()));
  co_return success(nlohmann::json::object({{"plan", std::move(*plan)}, {"valid", true}}));
}

// Planning is the same work as validation, so both commands give the same payload and the same
// errors.
asio::awaitable<std::string> plan_manifest(RawRequest request, SharedCredentials& credentials) {
  auto validation = validate_manifest(std::move(request), credentials);
  co_return co_await std::move(validation);
}

asio::awaitable<std::string> apply_manifest(RawRequest request, SharedCredentials& credentials) {
  auto caller = co_await require_superowner(request, credentials);
  if (!caller) co_return failure(std::move(caller.error()));
  auto submitted = manifest(request.raw);
  if (!submitted) co_return failure(std::move(submitted.error()));
  // The caller's name goes along as the actor. It is moved out of caller, which must not be read
  // for it afterwards.
  auto applying =
      governance::policy::apply_manifest(governance::state::GOVERNANCE(), std::move(*caller), std::move(*submitted));
  auto applied = co_await std::move(applying);
  if (!applied) co_return failure(std::move(applied.error()));
  co_return success(
      nlohmann::json::object({{"applied", true}, {"denials", applied->denials}, {"grants", applied->grants}}));
}

asio::awaitable<std::string> export_manifest(RawRequest request, SharedCredentials& credentials) {
  auto caller = co_await require_superowner(request, credentials);
  if (!caller) co_return failure(std::move(caller.error()));
  auto exporting = governance::policy::export_manifest(governance::state::GOVERNANCE());
  const governance::PolicyManifest exported = co_await std::move(exporting);
  const auto format = token(request.raw, "format");
  // Comparing an empty optional with a word is false, so a request without "format" gets JSON. So
  // does any other word, whereas manifest refuses unknown formats on input. "yml" is accepted but
  // answered as "yaml".
  if (format == "yaml" || format == "yml") {
    auto text = governance::manifest_to_yaml(exported);
    if (!text) co_return failure(fmt::format("failed to serialize YAML policy: {}", text.error()));
    co_return success(nlohmann::json::object({{"document", std::move(*text)}, {"format", "yaml"}}));
  }
  // In JSON form the document is a nested value inside the reply, while the YAML form carries it
  // as one string.
  co_return success(nlohmann::json::object({{"document", governance::to_value(exported)}, {"format", "json"}}));
}

asio::awaitable<std::string> view(RawRequest request, SharedCredentials& credentials) {
  auto caller = co_await identity(request, credentials);
  if (!caller) co_return failure(std::move(caller.error()));
  // The optional filters are passed with the caller's identity, including its superowner flag. An
  // ordinary account's "owner" word is not refused here but handed over with that identity.
  auto viewing = governance::views::effective_view(governance::state::GOVERNANCE(), std::move(*caller),
                                                   owned(token(request.raw, "owner")),
                                                   owned(token(request.raw, "store")));
  const nlohmann::json payload = co_await std::move(viewing);
  co_return success(payload);
}

asio::awaitable<std::string> explain(RawRequest request, SharedCredentials& credentials) {
  auto caller = co_await identity(request, credentials);
  if (!caller) co_return failure(std::move(caller.error()));
  const auto& tokens = request.raw;
  auto capability_word = token(tokens, "capability");
  // "action" is read only when "capability" has no value. A "capability" value that cannot be
  // parsed is an error even if a good "action" follows.
  if (!capability_word) capability_word = token(tokens, "action");
  const auto capability = capability_named(capability_word);
  if (!capability) co_return failure("missing or invalid capability");
  const auto store = token(tokens, "store");
  if (!store) co_return failure("missing store");
  // A type word that names no keyspace type is left out of the question rather than refused.
  std::optional<KeyspaceType> type;
  if (const auto type_word = token(tokens, "type")) {
    if (auto parsed = governance::keyspace_type_from_str(*type_word)) type = *parsed;
  }
  // The superowner may ask for another account, which is then judged as that account.
  const auto owner = token(tokens, "owner");
  // A superowner root naming owner ann gives username ann with as_superowner false. Root without
  // "owner" is judged as root with superowner rights. An ordinary bob naming ann is still judged
  // as bob, his "owner" word being ignored.
  const bool for_other = caller->is_superowner && owner.has_value();
  std::string username = for_other ? std::string(*owner) : std::move(caller->username);
  // Only the name may have been moved out of caller above, so the flag can still be read. It has
  // to be cleared for another account, or the answer would reflect the superowner's rights instead
  // of that account's.
  const bool as_superowner = caller->is_superowner && !for_other;

  auto deciding = governance::resources::decide(governance::state::GOVERNANCE(), std::move(username), as_superowner,
                                                *capability, std::string(*store), owned(token(tokens, "keyspace")),
                                                type, owned(token(tokens, "model")));
  const auto decision = co_await std::move(deciding);
  // A refusal by policy is still a successful reply, with the decision as its payload. Failure
  // replies are kept for requests that could not be asked.
  co_return protocol::ServerResponse<governance::state::PolicyDecision>::success(decision);
}

asio::awaitable<std::string> history(RawRequest request, SharedCredentials& credentials) {
  auto caller = co_await identity(request, credentials);
  if (!caller) co_return failure(std::move(caller.error()));
  // Like view, this passes identity and optional filters together. Absent words stay empty
  // optionals rather than empty strings, so they can be told apart from a filter that was given.
  auto reading = governance::views::history(governance::state::GOVERNANCE(), std::move(*caller),
                                            owned(token(request.raw, "owner")), owned(token(request.raw, "store")),
                                            owned(token(request.raw, "keyspace")));
  const nlohmann::json payload = co_await std::move(reading);
  co_return success(payload);
}

// Serves four commands through two switches: add chooses between setting and withdrawing a rule,
// and denials between denials and grants. The same word goes to mutate_rule and into the reply.
asio::awaitable<std::string> mutate(RawRequest request, SharedCredentials& credentials, bool add, bool denials) {
  auto read = co_await read_target(request, credentials);
  if (!read) co_return failure(std::move(read.error()));
  const std::string_view action = mutation_word(add, denials);
  auto mutating = governance::policy::mutate_rule(governance::state::GOVERNANCE(), std::move(read->actor),
                                                  std::string(action), std::move(read->target), add, denials);
  auto outcome = co_await std::move(mutating);
  if (!outcome) co_return failure(std::move(outcome.error()));
  co_return success(nlohmann::json::object(
      {{"action", action}, {"changed", outcome->changed}, {"creator_authority", outcome->creator_authority}}));
}

// Reads its target exactly as mutate does, so a request refused there for its arguments is refused
// here with the same message. It calls preview_rule in place of mutate_rule and returns the result
// unchanged as the payload.
asio::awaitable<std::string> preview_mutation(RawRequest request, SharedCredentials& credentials, bool add,
                                             bool denials) {
  auto read = co_await read_target(request, credentials);
  if (!read) co_return failure(std::move(read.error()));
  auto previewing =
      governance::policy::preview_rule(governance::state::GOVERNANCE(), std::move(read->target), add, denials);
  auto preview = co_await std::move(previewing);
  if (!preview) co_return failure(std::move(preview.error()));
  co_return success(*preview);
}

}  // namespace kestrova::raw_operations::governance_ops
