// "do-snapshots-for-keyspace", "stop-snapshots-for-keyspace" and "clean-snapshots-for-keyspace": the
// superowner, or an owner whom governance grants "manage-snapshots" on the keyspace, enrols an in-memory
// keyspace in the snapshot set (the snapshot loop then writes it at the configured rate, and start-up
// loads it back), withdraws it, or empties its snapshot files. Each request is
// (command, "store", <store>, "keyspace", <keyspace>); further words are ignored. Callable from any task.
#pragma once

#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/credentials/shared.hpp"
#include "src/governance/state/structure.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::raw_operations::conf_ops {

// What the snapshot-set commands work with besides the request and the credentials; the referenced
// records outlive every command.
struct SnapshotSetHandles {
  configuration::SharedConfiguration& configuration;
  system_structure::inmemory_structure::SystemStructureInmemory& structure;
  const root_inmemory::RootInmemory& root;
  governance::state::GovernanceHandle governance;
  std::string structure_path;            // the in-memory structure file
  std::filesystem::path snapshot_directory;
};

// Enrols the keyspace marked as changed and saves the structure file. Refused with "Snapshot rate is not
// set" while the rate is 0, and with the identifier rule's error for names that could never name its
// snapshot directory. It checks neither that the keyspace exists nor that it is in-memory (the snapshot
// loop passes over names that hold no in-memory data). "Snapshots started for keyspace".
asio::awaitable<std::string> do_snapshots_raw_processing(protocol::RawRequest request,
                                                         credentials::SharedCredentials& credentials,
                                                         SnapshotSetHandles handles);

// Withdraws the keyspace and saves the structure file; its files keep the last snapshot. "Snapshot is not
// enabled" when it was not enrolled. "Snapshots stopped for keyspace".
asio::awaitable<std::string> stop_snapshots_raw_processing(protocol::RawRequest request,
                                                           credentials::SharedCredentials& credentials,
                                                           SnapshotSetHandles handles);

// Cuts the existing snapshot files of the volumes the keyspace holds in memory to length 0; creates and
// removes nothing. "Error reading files" when a file could not be emptied (the others are emptied all
// the same). "Snapshots cleaned for keyspace".
asio::awaitable<std::string> clean_snapshots_raw_processing(protocol::RawRequest request,
                                                            credentials::SharedCredentials& credentials,
                                                            SnapshotSetHandles handles);

}  // namespace kestrova::raw_operations::conf_ops
