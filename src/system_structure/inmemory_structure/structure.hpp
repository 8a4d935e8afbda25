// SystemStructureInmemory: the registry of in-memory stores and keyspaces (their volumes and byte usage),
// the snapshot set (which keyspaces are snapshotted and whether they changed since their last snapshot),
// and the enforced schemas of in-memory keyspaces, with the in-memory structure file that carries them
// across restarts. One instance is shared by pointer with every task; every member may be called from any
// thread or coroutine at any time. Mutations save the structure file after releasing every registry lock.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestrova_external_utils/configuration/structure.hpp"
#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/functions/fatal.hpp"
#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "kestrova_external_utils/runtime/sharded_map.hpp"
#include "src/system_structure/schema_table/functions.hpp"
#include "src/system_structure/structure_file/format.hpp"
#include "src/traits/keyspace_record/structure.hpp"

namespace kestrova::system_structure::inmemory_structure {

using SharedConfiguration = runtime::AsyncRwLocked<configuration::Configuration>;

// keyspace name -> changed flag. One entry per keyspace, so that marking a keyspace changed or clean is a
// single step and a concurrent save always sees the keyspace in one state or the other.
using SnapshotSet = runtime::ShardedMap<std::string, bool>;
// store name -> its snapshot set
using SnapshotMap = runtime::ShardedMap<std::string, std::shared_ptr<SnapshotSet>>;

class SystemStructureInmemory;

// What a removal took out of the registry, everything the store or keyspace had there, so that a command
// that cannot complete can put it back as it was.
struct RemovedInmemoryStore {
  std::string store;
  std::shared_ptr<traits::keyspace_record::KeyspaceMap> keyspaces;
  std::shared_ptr<SnapshotSet> snapshot;  // null when none of its keyspaces was snapshotted
  std::optional<traits::enforced_schemas::KeyspaceSchemas> schemas;
};
struct RemovedInmemoryKeyspace {
  std::string store;
  std::string keyspace;
  std::shared_ptr<traits::keyspace_record::KeyspaceRecord> record;
  std::optional<bool> snapshot_changed;  // none when it was not snapshotted
  std::optional<traits::enforced_schemas::SchemaDefinitions> schemas;
};

// What reading the in-memory structure file yields: the registry and the decoded sections that the
// start-up rebuild of the in-memory roots uses (the structure carrying the fresh volumes given to
// keyspaces that came back without one).
struct InmemoryStructureRead {
  std::shared_ptr<SystemStructureInmemory> registry;
  structure_file::SavedStructureMap structure;
  structure_file::SavedSnapshotMap snapshot;
};

class SystemStructureInmemory {
 public:
  // An empty registry; nothing is saved.
  SystemStructureInmemory();
  SystemStructureInmemory(const SystemStructureInmemory&) = delete;
  SystemStructureInmemory& operator=(const SystemStructureInmemory&) = delete;

  // ---- Registry mutations. Each saves the file at `path` with the snapshot flag taken from the
  // configuration (snapshot_rate not 0). A failed save is the result; an addition stays made, while a
  // removal is put back so that the registry and its file agree. ----

  // "Store already exists" when registered (nothing changes, nothing is saved).
  asio::awaitable<Result<void>> add_new_store(std::string store, SharedConfiguration& configuration, std::string path);
  // Registers the keyspace (and the store when missing) with volume 0 and a new current volume, which is
  // the result. An existing keyspace stays as it is and gives "Keyspace already exists", after the
  // missing schema entries are created and the file is saved.
  asio::awaitable<Result<std::uint32_t>> add_new_store_and_keyspace(std::string store, std::string keyspace,
                                                                    bool distributed,
                                                                    SharedConfiguration& configuration,
                                                                    std::string path);
  // Takes the store out with its keyspaces, snapshot set and schemas and yields them; "Store {} not
  // found" when missing.
  asio::awaitable<Result<RemovedInmemoryStore>> remove_store(std::string store, SharedConfiguration& configuration,
                                                             std::string path);
  // Takes the keyspace out with its snapshot element and schemas and yields them; the store stays
  // registered. "Store {} not found" / "Keyspace {} not found" when missing (nothing changes).
  asio::awaitable<Result<RemovedInmemoryKeyspace>> remove_keyspace(std::string store, std::string keyspace,
                                                                   SharedConfiguration& configuration,
                                                                   std::string path);
  // Put back what a removal took (over anything registered under the names since) and save.
  asio::awaitable<Result<void>> restore(RemovedInmemoryStore removed, SharedConfiguration& configuration,
                                              std::string path);
  asio::awaitable<Result<void>> restore(RemovedInmemoryKeyspace removed,
                                                 SharedConfiguration& configuration, std::string path);

  // ---- The snapshot set; no I/O, no waiting. ----

  // The keyspace is snapshotted (changed or clean).
  bool is_snapshot_keyspace(const std::string& store, const std::string& keyspace) const;
  // Marks a snapshotted keyspace as changed; anything else is left as it is.
  void mark_snapshot_changed(const std::string& store, const std::string& keyspace);
  // Marks a changed keyspace as clean; true when it was marked changed.
  bool mark_snapshot_complete(const std::string& store, const std::string& keyspace);
  // Takes the keyspace out of the set (dropping the store's set once it is empty); true when it was in.
  bool remove_snapshot_keyspace(const std::string& store, const std::string& keyspace);
  // The same, yielding the keyspace's changed flag when it was in the set.
  std::optional<bool> take_snapshot_keyspace(const std::string& store, const std::string& keyspace);
  // Puts the keyspace in the set marked changed, so the next snapshot pass writes it; true when it was
  // not in the set before.
  bool add_snapshot_keyspace(const std::string& store, const std::string& keyspace);
  // Puts the keyspace in the set with the given changed flag; true when it was not in the set before.
  bool put_snapshot_keyspace(const std::string& store, const std::string& keyspace, bool changed);

  // ---- The structure file. ----

  // Saves the registry at `path`. With `keep_usage` clear every usage figure is written as 0; keyspaces
  // outside the snapshot set are written with current volume 0 and the volumes {0: 0}. Saves of one
  // registry run one after another, each copying the registry and writing it before the next starts.
  // "Error saving files" or "Value parsing error".
  asio::awaitable<Result<void>> save_to_file(std::string path, bool keep_usage);
  // save_to_file with usage kept when the configuration has snapshots on (snapshot_rate not 0).
  asio::awaitable<Result<void>> save_with_configured_flag(SharedConfiguration& configuration, std::string path);

  // Reads the file at `path` and builds a new registry; a keyspace saved without a volume other than 0
  // gets a fresh current volume. "Error reading files" or "Value parsing error" (the cause is logged); a
  // digest mismatch ends the process.
  static asio::awaitable<Result<InmemoryStructureRead>> read_from_file(std::string path);

  // Start-up: the file's registry; on a first start (no file) an empty registry, saved at once. A file
  // that exists but cannot be used, or a failed save, is returned as the error that ends the process;
  // such a file is never replaced.
  static asio::awaitable<std::expected<InmemoryStructureRead, functions::FatalStartupError>> load_or_create(
      std::string path);
  // load_or_create, ending the process (exit status 1) where it fails.
  static asio::awaitable<InmemoryStructureRead> initialize_system_structure(std::string path);

  // The registry that `document` describes, with the start-up adjustment applied to its structure.
  static InmemoryStructureRead build(structure_file::InmemoryDocument document);
  // build() over a parsed file's document; "Value parsing error" (logged) when a section is misshapen.
  static Result<InmemoryStructureRead> decode(const nlohmann::json& value);

  // store -> keyspace -> record
  traits::keyspace_record::StructureMap root_inmemory_current;
  // store -> (keyspace -> changed)
  SnapshotMap snapshot;
  schema_table::EnforcedSchemas enforced_schemas;

 private:
  asio::awaitable<void> put_back(RemovedInmemoryStore removed);
  asio::awaitable<void> put_back(RemovedInmemoryKeyspace removed);

  runtime::AsyncRwLock save_order_;
};

}  // namespace kestrova::system_structure::inmemory_structure
