/*
 * Loads the governance policy and its audit log, and commits changes to both so that memory and
 * disk stay in step. Loading repairs provisioning rules, adds principals for the owner names and
 * saves the result, unless a failure has marked the state unhealthy. A commit applies the change
 * in memory, saves the policy and then the audit log, and undoes the earlier steps when a save
 * fails. File reads, renames and restores of raw bytes run through run_blocking, away from the
 * coroutine.
 */
#include "src/governance/persist/functions.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/governance/state/functions.hpp"
#include "src/governance/state/structure.hpp"

namespace kestrova::governance::persist {

namespace {

// Union that keeps the order of the existing entries and adds new ones at the end: a, b joined
// with b, c gives a, b, c.
template <typename T>
void append_missing(std::vector<T>& into, const std::vector<T>& from) {
  for (const auto& entry : from) {
    if (std::find(into.begin(), into.end(), entry) == into.end()) into.push_back(entry);
  }
}

// Renames the unreadable audit file to a free "<path>.unreadable-<unix seconds>[-n]" sibling, so the
// events it may still hold are kept for inspection. Gives the new path.
functions::IoResult<std::string> move_aside(const std::string& path) {
  // At second 1700000000 the first name tried ends in .unreadable-1700000000, the next in
  // .unreadable-1700000000-1, and so on up to -999.
  const std::string base = fmt::format("{}.unreadable-{}", path, state::now());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string target = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
    std::error_code error;
    // Renaming onto an existing file would replace it, so taken names are skipped. A name whose
    // existence cannot be checked counts as taken.
    if (std::filesystem::exists(target, error) || error) continue;
    std::filesystem::rename(path, target, error);
    if (error) return std::unexpected(functions::IoError::from_errno(error.value(), "moving aside " + path));
    return target;
  }
  return std::unexpected(functions::IoError::of(functions::IoErrorKind::Other,
                                                "no free name to move aside " + path));
}

// The policy file's bytes, none when there is no file.
functions::IoResult<std::optional<std::string>> read_previous(const std::string& path) {
  auto bytes = traits::read_file_bytes(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // An absent file is a valid earlier state, kept distinct from an empty one so that put_back
  // knows whether to delete or to write.
  if (bytes.error().is_not_found()) return std::optional<std::string>();
  return std::unexpected(std::move(bytes.error()));
}

// Brings back what read_previous found. Without bytes the file is removed, and removing one that
// is already gone is not an error.
functions::IoResult<void> put_back(const std::string& path, const std::optional<std::string>& bytes) {
  if (bytes) return functions::write_file_atomically(path, *bytes);
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error) return std::unexpected(functions::IoError::from_errno(error.value(), "removing " + path));
  return {};
}

}  // namespace

GovernanceFiles GovernanceFiles::defaults() {
  return GovernanceFiles{static_values_global::DEFAULT_FILEPATH_GOVERNANCE(),
                         static_values_global::DEFAULT_FILEPATH_GOVERNANCE_AUDIT(), static_values_global::PAGE_SIZE};
}

// Saves the policy first and stops if that fails. If the audit save fails, the new policy is
// already on disk; undoing that is left to the caller, as commit_change does for its own saves.
asio::awaitable<functions::IoResult<void>> persist_documents(const GovernanceFiles& files,
                                                             const GovernanceDocument& document,
                                                             const GovernanceAuditDocument& audit) {
  auto saved = co_await save_atomic(files.policy_path, document, files.block_size);
  if (!saved) co_return saved;
  co_return co_await save_atomic(files.audit_path, audit, files.block_size);
}

// The state is changed in place and may be rolled back after several suspension points, so nothing
// else may modify it until this finishes. The change may only append audit events: the rollback
// cuts the list back to its old length and cannot bring back removed or edited entries.
asio::awaitable<ChangeResult> commit_change(const GovernanceFiles& files, state::GovernanceState& state,
                                            const std::function<void(state::GovernanceState&)>& change) {
  std::optional<std::string> previous_bytes;
  // An unhealthy state may not match the policy file, so its raw bytes are kept for a rollback. If
  // they cannot be read, the commit ends before the change has run.
  if (!state.healthy) {
    const auto read_bytes = [&]() { return read_previous(files.policy_path); };
    auto read = co_await runtime::run_blocking(read_bytes);
    if (!read) co_return std::unexpected(read.error().to_string());
    previous_bytes = std::move(*read);
  }
  GovernanceDocument before = state.document;
  const bool healthy_before = state.healthy;
  // With 12 events before and 2 added by the change, the rollback erases from position 12 and
  // leaves the first 12.
  const std::size_t events_before = state.audit.events.size();
  change(state);

  // Records whether the policy file already holds the change, since only then does the rollback
  // have to touch the disk.
  bool policy_replaced = false;
  auto saved = co_await save_atomic(files.policy_path, state.document, files.block_size);
  if (saved) {
    policy_replaced = true;
    saved = co_await save_atomic(files.audit_path, state.audit, files.block_size);
  }
  if (saved) co_return ChangeResult{};

  state.document = std::move(before);
  state.healthy = healthy_before;
  state.audit.events.erase(state.audit.events.begin() + static_cast<std::ptrdiff_t>(events_before),
                           state.audit.events.end());
  if (policy_replaced) {
    functions::IoResult<void> restored;
    // In a healthy state the restored document stands for what the file held, so saving it again
    // is enough. Otherwise the exact earlier bytes go back, even if they could not be parsed.
    if (healthy_before) {
      restored = co_await save_atomic(files.policy_path, state.document, files.block_size);
    } else {
      const auto put_back_bytes = [&]() { return put_back(files.policy_path, previous_bytes); };
      restored = co_await runtime::run_blocking(put_back_bytes);
    }
    if (!restored) {
      LOG_ERROR(kLogTarget, "governance policy file holds a change that was undone in memory: {}",
                restored.error().to_string());
    }
  }
  // The caller gets the error of the save that failed; a failed restore is only logged.
  co_return std::unexpected(saved.error().to_string());
}

// Rebuilds the list so that provisioning rules have no keyspace and occur once per principal and
// store; other rules pass through in order. The result counts changes, not rules: a rule that
// loses its keyspace and is then merged into an earlier one counts 2.
std::size_t normalize(std::vector<PolicyRule>& rules) {
  std::size_t changes = 0;
  std::vector<PolicyRule> result;
  result.reserve(rules.size());
  for (auto& rule : rules) {
    if (rule.capability != Capability::ProvisionKeyspace) {
      result.push_back(std::move(rule));
      continue;
    }
    if (rule.scope.keyspace) {
      // Cleared before the search below, so rules that differed only in their keyspace are
      // recognised as the same.
      rule.scope.keyspace.reset();
      ++changes;
    }
    const auto twin = std::find_if(result.begin(), result.end(), [&](const PolicyRule& kept) {
      return kept.capability == Capability::ProvisionKeyspace && kept.principal_id == rule.principal_id &&
             kept.scope.store == rule.scope.store;
    });
    if (twin == result.end()) {
      result.push_back(std::move(rule));
      continue;
    }
    // The earlier rule keeps its place and takes over the later one's entries; the later rule is
    // not copied to the result.
    append_missing(twin->constraints.keyspace_types, rule.constraints.keyspace_types);
    append_missing(twin->constraints.semantic_models, rule.constraints.semantic_models);
    ++changes;
  }
  rules = std::move(result);
  return changes;
}

// Grants and denials are handled separately, so a grant is not merged with a denial for the same
// principal and store.
std::size_t normalize_provisioning_rules(GovernanceDocument& document) {
  const std::size_t grants = normalize(document.grants);
  return grants + normalize(document.denials);
}

asio::awaitable<state::GovernanceState> load_governance(const GovernanceFiles& files,
                                                        const OwnerNamesSource& owner_names) {
  state::GovernanceState loaded;

  auto policy = co_await runtime::run_blocking(
      [&]() { return traits::read_from_file<GovernanceDocument>(files.policy_path); });
  if (policy) {
    loaded.document = std::move(*policy);
    // The document stays in memory, but the unhealthy mark prevents the save at the end from
    // overwriting a file in another format.
    if (loaded.document.version != 1) {
      LOG_ERROR(kLogTarget, "unsupported governance version {}", loaded.document.version);
      loaded.healthy = false;
    }
  } else if (!policy.error().is_not_found()) {
    LOG_ERROR(kLogTarget, "governance integrity/read failure; delegated governance disabled: {}",
              policy.error().to_string());
    loaded.healthy = false;
  }

  // Changes memory only; the normalized rules reach the disk with the save at the end, if the
  // state is still healthy.
  if (const std::size_t count = normalize_provisioning_rules(loaded.document); count != 0) {
    LOG_WARN(kLogTarget, "governance migration: normalized {} provision-keyspace rule(s) to store scope", count);
  }

  auto audit = co_await runtime::run_blocking(
      [&]() { return traits::read_from_file<GovernanceAuditDocument>(files.audit_path); });
  if (audit) {
    loaded.audit = std::move(*audit);
  } else if (!audit.error().is_not_found()) {
    LOG_WARN(kLogTarget, "governance audit read failure; starting a new audit document: {}",
             audit.error().to_string());
    // The new log would replace the old file on the next save; keep the old events by moving them aside.
    auto moved = co_await runtime::run_blocking([&]() { return move_aside(files.audit_path); });
    if (moved) {
      LOG_WARN(kLogTarget, "unreadable governance audit file kept as {}", *moved);
    } else {
      LOG_ERROR(kLogTarget, "unreadable governance audit file could not be moved aside; governance disabled: {}",
                moved.error().to_string());
      // With the old audit file still in its place, a save would overwrite its events, so the
      // state is marked unhealthy to skip it.
      loaded.healthy = false;
    }
  }

  // Done before the save so that new principals are stored with it. In an unhealthy state they
  // exist in memory only.
  for (const auto& username : co_await owner_names()) loaded.ensure_principal(username);

  // Skipping the save when unhealthy leaves a policy file that could not be read untouched on
  // disk.
  if (loaded.healthy) {
    if (auto saved = co_await loaded.persist(files); !saved) {
      LOG_ERROR(kLogTarget, "failed to initialize governance persistence: {}", saved.error().to_string());
      loaded.healthy = false;
    }
  }
  co_return loaded;
}

asio::awaitable<void> initialize(const OwnerNamesSource& owner_names) {
  const GovernanceFiles files = GovernanceFiles::defaults();
  state::GovernanceState loaded = co_await load_governance(files, owner_names);
  // Installed even when unhealthy: load_governance reports failures through the healthy flag and
  // the log, not through an error result.
  state::install_governance(std::make_shared<state::SharedGovernance>(files, std::move(loaded)));
}

}  // namespace kestrova::governance::persist
