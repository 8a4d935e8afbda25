// The start-up rebuild of the persistent roots: the persistent structure file is read (or, on a first
// start, created empty), the persistent data directory is brought in line with it, every recorded store
// is registered and every recorded keyspace's databases are opened with its recorded cache size and
// compression, the value index is migrated, the global-keys trees and counters are synchronised (their
// rebuilds left to the background) and the legacy index trees dropped. Runs once, on the start-up task, before any other task can reach a
// persistent keyspace. Every fatal condition ends the process (status 1) from inside it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/root_persistent/pending_registrations.hpp"
#include "src/server/handles_fwd.hpp"
#include "src/system_structure/structure_file/format.hpp"

namespace kestrova::system_structure::initialization {

struct PersistentRoots {
  std::shared_ptr<root_persistent::RootPersistent> root;
  std::shared_ptr<persistent_structure::SystemStructurePersisted> registry;
  // The volumes whose global-keys trees are to be rebuilt from their records, in the background.
  std::vector<root_persistent::VolumeName> rebuilding;
};

// `data_directory` is the absolute persistent data directory, `structure_file` the persistent structure
// file's path, `pending` the volumes whose registrations the index write-ahead log replays, `clean_stop`
// whether the last stop was recorded as clean (its stored key counts then stand).
asio::awaitable<PersistentRoots> initialize_persistent_roots(std::filesystem::path data_directory,
                                                             std::string structure_file,
                                                             root_persistent::PendingRegistrations pending = {},
                                                             bool clean_stop = false);

// The root with every store and keyspace of `structure` open, after the data directory was tidied of
// what the structure does not name; the value index migrated.
asio::awaitable<std::shared_ptr<root_persistent::RootPersistent>> initial_iteration_persistent_roots(
    std::filesystem::path data_directory, structure_file::SavedStructureMap structure,
    structure_file::SavedParameterMap parameters);

// Why a missing structure file must not be replaced by an empty one: the first entry of the data
// directory that is neither a regular file nor one of the system directories, since an empty structure
// would have start-up remove it. None when the directory holds no such entry (or does not exist).
std::optional<std::string> refuse_empty_structure(const std::filesystem::path& data_directory,
                                                  const std::string& structure_file);

}  // namespace kestrova::system_structure::initialization
