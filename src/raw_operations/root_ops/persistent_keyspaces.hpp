// PersistentKeyspaces: the storage of persistent stores and keyspaces as the administration commands
// change it. Each store is a directory in the persistent data directory; each keyspace has two database
// directories inside its store's, one named after the keyspace for its data and one with "__index__"
// appended for its indexes. The engine's databases live in those directories: they are opened when a
// keyspace is created and closed before its directories go once persistent keyspaces are served by the
// engine; until then these operations make, move and remove the directories only.
//
// Removal is split so that a command can keep everything in agreement: detaching moves the directories
// out of the names any store or keyspace can have, in one rename each, and can be undone until the command
// has committed its registry changes; only then are the moved directories deleted. Any task may call these
// at any time; the administration commands call them one command at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"

namespace kestrova::raw_operations::root_ops {

class PersistentKeyspaces;

// Directories moved aside by a detach. Exactly one of restore() and discard() should follow; a value left
// alone keeps the moved directories where they are (start-up tidies the data directory of names no
// store or keyspace has).
class DetachedDirectories {
 public:
  DetachedDirectories() = default;
  DetachedDirectories(DetachedDirectories&&) noexcept = default;
  DetachedDirectories& operator=(DetachedDirectories&&) noexcept = default;

  // Moves every directory back to its name, last moved first; a failure is logged at ERROR.
  asio::awaitable<void> restore();
  // Deletes the moved directories with everything in them, on the blocking pool. A failure is logged at
  // ERROR with `what` ("Failed to remove store directory: {}") and leaves only a name nothing refers to.
  asio::awaitable<void> discard(std::string what);

 private:
  friend class PersistentKeyspaces;
  // (original path, path it was moved to)
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved_;
};

class PersistentKeyspaces {
 public:
  // `data_directory` is the absolute persistent data directory.
  explicit PersistentKeyspaces(std::filesystem::path data_directory);
  // Over the data directory below the base directory.
  static std::shared_ptr<PersistentKeyspaces> from_globals();

  const std::filesystem::path& data_directory() const { return data_directory_; }
  std::filesystem::path store_directory(const std::string& store) const;
  // The data and the index database directory of a keyspace.
  std::pair<std::filesystem::path, std::filesystem::path> keyspace_directories(const std::string& store,
                                                                                const std::string& keyspace) const;

  // Creates the store's directory with its missing parents; one that exists is kept with its contents. A
  // directory that cannot be created is logged at ERROR with the system's text and gives "Internal system
  // error". Runs on the calling task.
  Result<void> add_new_store(const std::string& store);
  // Creates the keyspace's two directories (and its store's) for the databases that `volumes`, the cache
  // size and the compression switch describe. "Internal system error", logged, when one cannot be created.
  asio::awaitable<Result<void>> add_new_store_and_keyspace(const std::string& store, const std::string& keyspace,
                                                           std::vector<std::uint32_t> volumes,
                                                           std::uint64_t cache_bytes, bool compression);

  // Moves the store's directory aside; a store without a directory has nothing to move. When the move
  // fails, nothing is moved, ERROR "Failed to remove store directory: {}" is logged and the result is the
  // generic error "Failed to remove store directory".
  asio::awaitable<Result<DetachedDirectories>> detach_store(const std::string& store);
  // Moves the keyspace's two directories aside (missing ones are skipped). When a move fails, nothing
  // stays moved and the result is the generic error "Failed to remove keyspace directories".
  asio::awaitable<Result<DetachedDirectories>> detach_keyspace(const std::string& store, const std::string& keyspace);

  // Succeeds unless records are filed under `schema` in the keyspace's schema index: "Store {} not found"
  // or "Keyspace {} not found" when the store's or the keyspace's data directory does not exist. A
  // keyspace holds no records before the engine serves it, so none can be filed under a schema.
  asio::awaitable<Result<void>> check_if_schema_empty(const std::string& store, const std::string& keyspace,
                                                      const std::string& schema);

  // Whether the keyspace's databases exist on disk: either of its directories holds anything.
  asio::awaitable<bool> databases_exist(const std::string& store, const std::string& keyspace);

 private:
  // Moves each existing path aside inside its parent directory, undoing the moves made so far on the
  // first failure; the error is the system's text.
  std::expected<DetachedDirectories, std::string> move_aside(const std::vector<std::filesystem::path>& paths);

  std::filesystem::path data_directory_;
};

}  // namespace kestrova::raw_operations::root_ops
