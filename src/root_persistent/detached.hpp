// DetachedKeyspaces: persistent keyspaces that a removal has taken out of the root: their databases are
// released (the engine closes them once the last handle anywhere is gone) and their directories moved
// aside under names no store or keyspace can have. Exactly one of restore() and discard() should follow;
// a value left alone keeps the moved directories, which start-up removes as names nothing refers to.
// Used by one task at a time; the root it came from must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace vask::fs {
class File;
}

namespace kestrova::root_persistent {

class RootPersistent;

// How a keyspace was open, so it can be opened again as it was.
struct KeyspaceOpening {
  std::string store;
  std::string keyspace;
  std::vector<std::uint32_t> volumes;
  std::uint64_t cache_bytes = 0;
  bool compression = false;
};

class DetachedKeyspaces {
 public:
  DetachedKeyspaces() = default;
  DetachedKeyspaces(DetachedKeyspaces&&) noexcept = default;
  DetachedKeyspaces& operator=(DetachedKeyspaces&&) noexcept = default;

  // Moves the directories back, last moved first, and opens the keyspaces again as they were (the store
  // too, when the whole store was taken out). Failures are logged at ERROR.
  asio::awaitable<void> restore();
  // Deletes the moved directories once the engine has closed every database that lived in them. When
  // the databases are still in use, the deletion finishes in the background after they close. A failure
  // is logged at ERROR as "`what`: {}" with the system's text.
  asio::awaitable<void> discard(std::string what);

  // Whether every database taken out has been closed by the engine.
  bool closed() const;
  // Waits until closed() or `limit` has passed; true when closed.
  asio::awaitable<bool> wait_closed(std::chrono::milliseconds limit) const;

 private:
  friend class RootPersistent;

  // Moves each existing path aside inside its parent directory, undoing the moves made so far on the
  // first failure; the error is the system's text. Blocking.
  std::expected<void, std::string> move_aside(const std::vector<std::filesystem::path>& paths);

  RootPersistent* root_ = nullptr;
  // The store, when the whole store was taken out (restore registers it again).
  std::optional<std::string> store_;
  std::vector<KeyspaceOpening> keyspaces_;
  // The data file of each database taken out: it is closed when the engine has let the database go.
  std::vector<std::weak_ptr<vask::fs::File>> files_;
  // (original path, path it was moved to)
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved_;
};

}  // namespace kestrova::root_persistent
