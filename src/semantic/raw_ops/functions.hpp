// The administrative semantic commands: "get-semantic-status" (read only), "enable-semantic-search"
// (database, store or keyspace scope, or an external vector profile for one keyspace),
// "disable-semantic-search" (the same scopes, optionally dropping stored vectors) and
// "reembed-semantic-search" (another model or field for one keyspace, its vectors rebuilt by a backfill).
// Every command checks its caller first (frame.hpp) and answers one reply text; each change of
// enrolments or settings is saved to the semantic configurations file before the command answers.
// Handlers run as tasks on the runtime; any number may run at once (two enabling the same keyspace at the
// same time: the later enrolment wins).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/governance/state/structure.hpp"
#include "src/semantic/embedding/registry.hpp"
#include "src/semantic/records/functions.hpp"
#include "src/semantic/vector_index/structure.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::semantic::raw_ops {

class VectorTrees;

struct SemanticCommandHandles {
  state::SemanticState* state = nullptr;  // null: the semantic state is not installed
  std::shared_ptr<credentials::SharedCredentials> credentials;
  governance::state::GovernanceHandle governance;
  records::DataRoots roots;
  std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory> inmemory_structure;
  std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> persistent_structure;
  std::shared_ptr<VectorTrees> vector_trees;
  std::filesystem::path configs_file;
};

asio::awaitable<std::string> semantic_status_raw_processing(protocol::RawRequest request,
                                                            SemanticCommandHandles handles);
asio::awaitable<std::string> enable_semantic_search_raw_processing(protocol::RawRequest request,
                                                                   SemanticCommandHandles handles);
asio::awaitable<std::string> disable_semantic_search_raw_processing(protocol::RawRequest request,
                                                                    SemanticCommandHandles handles);
asio::awaitable<std::string> reembed_semantic_search_raw_processing(protocol::RawRequest request,
                                                                    SemanticCommandHandles handles);

// ---- Enrolment, shared with the keyspace commands and re-embedding. ----

// An onboard configuration of `entry` with `field`, no embedding space and no pending backfill.
vector_index::SemanticConfig config_from_entry(const embedding::ModelEntry& entry, std::optional<std::string> field,
                                               bool persistent);

// Enrols, with a pending backfill, every registered keyspace that the filters admit and that has no
// configuration yet (persistent registry first); existing enrolments are never changed. Saves nothing.
struct Enrolled {
  std::string store;
  std::string keyspace;
  bool persistent = false;
};
std::vector<Enrolled> enroll_missing(
    state::SemanticState& state, const embedding::ModelEntry& entry, const std::optional<std::string>& field,
    const system_structure::inmemory_structure::SystemStructureInmemory& inmemory,
    const system_structure::persistent_structure::SystemStructurePersisted& persistent,
    const std::optional<std::string>& store, const std::optional<std::string>& keyspace);

// Enrols a keyspace just created, as its creation words ask, while semantic search is on database-wide:
// not with "semantic" "off", not when already enrolled, not with a model outside the registry (logged).
// True when it enrolled it; saves nothing.
bool auto_enroll_keyspace_with(state::SemanticState& state, std::string_view store, std::string_view keyspace,
                               bool persistent, const std::vector<std::string>& words);

}  // namespace kestrova::semantic::raw_ops
