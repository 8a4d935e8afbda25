// SystemStructurePersisted: the registry of persistent stores and keyspaces (volumes, byte usage and the
// per-volume key counters), their cache size and compression settings, and the enforced schemas of
// persistent keyspaces, with the persistent structure file. One instance is shared by pointer with every
// task; every member may be called from any thread or coroutine at any time. Locks are taken in the order
// `cache_compression`, `enforced_schemas`, map shards; files are saved after the mutation's locks are
// released.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/functions/fatal.hpp"
#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "src/system_structure/schema_table/functions.hpp"
#include "src/system_structure/structure_file/format.hpp"
#include "src/traits/keyspace_record/structure.hpp"

namespace kestrova::system_structure::persistent_structure {

using CacheCompression = structure_file::SavedCacheCompression;
// store -> keyspace -> cache settings
using CacheCompressionMap = std::unordered_map<std::string, std::unordered_map<std::string, CacheCompression>>;

class SystemStructurePersisted;

// What a removal took out of the registry, everything the store or keyspace had there, so that a command
// that cannot complete can put it back as it was.
struct RemovedPersistentStore {
  std::string store;
  std::shared_ptr<traits::keyspace_record::KeyspaceMap> keyspaces;
  std::unordered_map<std::string, CacheCompression> cache_compression;
  traits::enforced_schemas::KeyspaceSchemas schemas;
};
struct RemovedPersistentKeyspace {
  std::string store;
  std::string keyspace;
  std::shared_ptr<traits::keyspace_record::KeyspaceRecord> record;
  CacheCompression cache_compression;
  traits::enforced_schemas::SchemaDefinitions schemas;
};

// What reading the persistent structure file yields: the registry and the decoded sections that the
// start-up rebuild of the persistent roots uses.
struct PersistentStructureRead {
  std::shared_ptr<SystemStructurePersisted> registry;
  structure_file::SavedStructureMap structure;
  structure_file::SavedParameterMap parameters;
};

class SystemStructurePersisted {
 public:
  // An empty registry; nothing is saved.
  SystemStructurePersisted();
  SystemStructurePersisted(const SystemStructurePersisted&) = delete;
  SystemStructurePersisted& operator=(const SystemStructurePersisted&) = delete;

  // ---- Registry mutations. A successful change saves the file at `path`. A failed save is the result;
  // an addition stays made, while a removal is put back so that the registry and its file agree. ----

  // "Store already exists" when the store is in any of the three maps (entries added before the
  // conflicting map stay; nothing is saved).
  asio::awaitable<Result<void>> add_new_store(std::string store, std::string path);
  // Registers the keyspace (and the store when missing) with volume 0 and a new current volume, which is
  // the result; records the cache settings when both are given. "Keyspace already exists" changes and
  // saves nothing.
  asio::awaitable<Result<std::uint32_t>> add_new_store_and_keyspace(std::string store, std::string keyspace,
                                                                    bool distributed,
                                                                    std::optional<std::uint64_t> cache_size,
                                                                    std::optional<bool> compression, std::string path);
  // Takes the store, with every keyspace, cache setting and schema of it, out of the three maps and
  // yields what it took. "Store {} not found" unless the store is in all three (nothing changes then).
  asio::awaitable<Result<RemovedPersistentStore>> remove_store(std::string store, std::string path);
  // Takes the keyspace's record, cache settings and schemas out and yields them. "Keyspace {} not found"
  // unless the keyspace is in all three maps (nothing changes then).
  asio::awaitable<Result<RemovedPersistentKeyspace>> remove_keyspace(std::string store, std::string keyspace,
                                                                     std::string path);
  // Put back what a removal took (over anything registered under the names since) and save.
  asio::awaitable<Result<void>> restore(RemovedPersistentStore removed, std::string path);
  asio::awaitable<Result<void>> restore(RemovedPersistentKeyspace removed, std::string path);

  // ---- Look-ups ----

  // Whether the store, or the keyspace, is in all three maps, as a removal needs it to be.
  asio::awaitable<bool> holds_store(std::string store);
  asio::awaitable<bool> holds_keyspace(std::string store, std::string keyspace);

  // ---- The structure file. ----

  // Saves every record as it is (the key counters are not saved), the cache settings and the schemas.
  // The read locks of `cache_compression` and `enforced_schemas` stay held until the file is written.
  // Saves of one registry run one after another. "Error saving files" or "Value parsing error".
  asio::awaitable<Result<void>> save_to_file(std::string path);

  // Reads the file at `path` and builds a new registry, volumes and counts as saved, every record with an
  // empty key-counter map. "Error reading files" or "Value parsing error" (the cause is logged); a digest
  // mismatch ends the process.
  static asio::awaitable<Result<PersistentStructureRead>> read_from_file(std::string path);

  // Start-up: the file's registry; on a first start (no file) an empty registry, saved at once, unless
  // `refuse_empty` (run on the blocking pool) gives a reason not to, which then ends start-up (logged and
  // written to standard error). A file that exists but cannot be used, or a failed save, is returned as
  // the error that ends the process; such a file is never replaced.
  static asio::awaitable<std::expected<PersistentStructureRead, functions::FatalStartupError>> load_or_create(
      std::string path, std::function<std::optional<std::string>()> refuse_empty = {});

  static PersistentStructureRead build(structure_file::PersistentDocument document);
  // build() over a parsed file's document; "Value parsing error" (logged) when a section is misshapen.
  static Result<PersistentStructureRead> decode(const nlohmann::json& value);

  // store -> keyspace -> record
  traits::keyspace_record::StructureMap root_persistent_current;
  runtime::AsyncRwLocked<CacheCompressionMap> cache_compression;
  schema_table::EnforcedSchemas enforced_schemas;

 private:
  asio::awaitable<bool> add_store_only_inner(std::string store);
  asio::awaitable<Result<std::uint32_t>> add_store_and_keyspace_inner(std::string store, std::string keyspace,
                                                                      bool distributed,
                                                                      std::optional<std::uint64_t> cache_size,
                                                                      std::optional<bool> compression);
  asio::awaitable<std::optional<RemovedPersistentStore>> remove_store_inner(std::string store);
  asio::awaitable<std::optional<RemovedPersistentKeyspace>> remove_keyspace_inner(std::string store,
                                                                                  std::string keyspace);
  // Whether the store (keyspace null) or the keyspace is in all three maps; the caller holds both locks.
  bool registered(const CacheCompressionMap& parameters, const schema_table::SchemaMap& schemas,
                  const std::string& store, const std::string* keyspace) const;
  asio::awaitable<void> put_back(RemovedPersistentStore removed);
  asio::awaitable<void> put_back(RemovedPersistentKeyspace removed);

  runtime::AsyncRwLock save_order_;
};

}  // namespace kestrova::system_structure::persistent_structure
