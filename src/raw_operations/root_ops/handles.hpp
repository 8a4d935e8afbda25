// The handles the store administration commands run with, and the one-at-a-time rule of the commands
// that create and remove stores and keyspaces. The server's handles are its one long-lived record, read
// by reference; a command is awaited to its end by the request that runs it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "src/credentials/shared.hpp"
#include "src/governance/state/structure.hpp"
#include "src/raw_operations/root_ops/semantic_enrolment.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/server/handles.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"

namespace kestrova::raw_operations::root_ops {

inline constexpr std::string_view kLogTarget = "kestrova_bin::raw_operations::root_ops";

// The server's handles, which must outlive the command, with what the commands read of the process-wide
// state at the time they run.
struct AdministrationHandles {
  const server::ServerArgsMainArgs& server;
  governance::state::GovernanceHandle governance;  // null: governance was never set up
  std::shared_ptr<SemanticEnrolment> semantic;     // null: semantic search takes no part
  std::string inmemory_structure_file;
  std::string persistent_structure_file;
  std::string snapshot_directory;  // empty: no snapshot files are kept
};

// Deletes the snapshot files of a removed keyspace, or of a removed store when `keyspace` is none.
asio::awaitable<void> remove_snapshot_files(const AdministrationHandles& handles, const std::string& store,
                                            std::optional<std::string> keyspace);

// Held exclusively for the whole of a command that creates or removes a store or keyspace, so that such
// commands run one after another: a name checked free in one storage class cannot be taken in the other
// before it is registered, and a removal that has to be undone finds its names still free.
runtime::AsyncRwLock& structure_changes();

}  // namespace kestrova::raw_operations::root_ops
