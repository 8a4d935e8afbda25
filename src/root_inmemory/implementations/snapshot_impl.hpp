// Snapshots of in-memory keyspaces: the save of every changed snapshot keyspace (the snapshot loop's
// pass), the load of every snapshot file at start-up, the emptying of one keyspace's files (the
// clean-snapshots command) and the removal of a removed store's or keyspace's files. The file layout is
// in snapshot_files.hpp.
//
// Saves, cleans and removals of one process are ordered by one lock: a removal waits for a save pass in
// progress, so no pass can write a removed keyspace's files again after they are gone. Names are checked
// against the identifier rule before any path is made from them. Every operation here may run on any
// runtime task; file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_item/structure.hpp"
#include "src/server/handles_fwd.hpp"
#include "src/value_types/index_value.hpp"

namespace kestrova::root_inmemory::implementations::snapshot_impl {

using SharedText = std::shared_ptr<const std::string>;

// What a batch of loaded records of one keyspace leaves to be done: every record's value to index, the
// timestamps and schema names of the records that have them, and the expiry registrations (expiry second
// -> keys). Entry i of each list belongs to key i of the list beside it.
struct LoadedWork {
  std::vector<std::optional<value_types::IndexValue>> values;
  std::vector<Key> keys;
  std::vector<std::optional<root_item::TimestampMap>> timestamps;
  std::vector<Key> timestamp_keys;
  std::vector<std::string> schemas;
  std::vector<Key> schema_keys;
  std::map<std::uint32_t, std::vector<Key>> expiries;
};

// Where the load hands that work (the background queues at start-up). Called from the reader tasks, many
// at once; may wait, for room in a queue.
class LoadedWorkSink {
 public:
  virtual ~LoadedWorkSink() = default;
  virtual asio::awaitable<void> queue(const SharedText& store, const SharedText& keyspace, LoadedWork work) = 0;
};

// Writes every snapshot keyspace marked as changed that the root holds, one task per keyspace, each
// volume to its own file; a keyspace directory then holds exactly the keyspace's volumes. A keyspace's
// mark is cleared before its records are copied and set again when its files cannot be written, so a
// write that lands meanwhile is in this snapshot or in the next. A keyspace that cannot be written is
// logged and stays marked; the others are saved all the same. "Internal async join runtime error" when
// a writer task ends abnormally.
asio::awaitable<Result<void>> save_to_disk(RootInmemory& root,
                                           system_structure::inmemory_structure::SystemStructureInmemory& structure,
                                           std::filesystem::path directory);

// Reads every "<store>/<keyspace>/<N>.dat" below `directory` into `root` (a root that holds no record yet,
// with empty change channels), one task per file, and hands the index and expiry work of every record
// read to `sink`, each record being in the root before its work is handed on. Store and keyspace
// directories without files come back as empty stores and keyspaces. A file that cannot be read whole
// (it cannot be opened, a record does not decode, or it ends inside a record) is logged with its name,
// loads with the records that could be read and is renamed aside, so that no later snapshot overwrites
// it; a store or keyspace directory that cannot be listed is logged and skipped. A snapshot directory
// that cannot be listed fails the load ("Error reading files") with nothing loaded; so does a reader
// task that ends abnormally, after the others have loaded what they read.
asio::awaitable<Result<void>> load_from_disk(RootInmemory& root, std::filesystem::path directory,
                                             LoadedWorkSink& sink);

// Empties (cuts to length 0 and syncs) the existing files of the volumes the keyspace holds in memory; no
// file is created, and nothing happens for a keyspace that is not in memory. A file that cannot be
// emptied is logged and the others are still emptied; the result is then "Error reading files". A name
// that fails the identifier rule gives that rule's error.
asio::awaitable<Result<void>> clean_snapshots(const RootInmemory& root, std::filesystem::path directory,
                                              std::string store, std::string keyspace);

// Deletes the snapshot files of the keyspace (or of the whole store when `keyspace` is none), after any
// save pass in progress has ended. A failure is logged; a name that fails the identifier rule has no
// files and is left alone.
asio::awaitable<void> remove_snapshots(std::filesystem::path directory, std::string store,
                                       std::optional<std::string> keyspace);

}  // namespace kestrova::root_inmemory::implementations::snapshot_impl
