/*
 * Maps store and keyspace names to directories under the data directory, and creates, probes,
 * moves aside and deletes those directories. Removal has two phases: move_aside renames the
 * directories and records each pair of paths in a DetachedDirectories, whose holder then either
 * restores or discards them. Apart from add_new_store, the disk work runs as a lambda on the
 * blocking pool. These lambdas capture locals by reference, so each coroutine has to await its job
 * before it returns.
 */
#include "src/raw_operations/root_ops/persistent_keyspaces.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "kestrova_external_utils/functions/functions.hpp"
#include "kestrova_external_utils/functions/io_error.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/governance/state/functions.hpp"
#include "src/raw_operations/root_ops/names.hpp"

namespace kestrova::raw_operations::root_ops {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kestrova_bin::root_persistent";
constexpr std::string_view kStoreRemovalFailed = "Failed to remove store directory";
constexpr std::string_view kKeyspaceRemovalFailed = "Failed to remove keyspace directories";

std::string error_text(const std::error_code& code) { return functions::os_error_text(code.value()); }

Result<void> make_directory(const fs::path& path) {
  std::error_code code;
  // A directory that already exists leaves the error code clear, so creating it again succeeds.
  // The boolean result is false in that case too, which is why the code is tested instead.
  fs::create_directories(path, code);
  if (code) {
    LOG_ERROR(kLogTarget, "{}", error_text(code));
    return std::unexpected(CustomError(ErrorKind::InternalSystemError));
  }
  return {};
}

// Runs blocking work on the blocking pool; the text of a job that could not run to its end otherwise.
// Callers name the work before awaiting this (g++ 12 mishandles temporaries inside an awaited call).
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<std::decay_t<F>&>, std::string>> on_blocking_pool(F& work) {
  try {
    // A void job has no value to wrap, so it is awaited first and success is returned as an empty
    // expected.
    if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>) {
      co_await runtime::run_blocking(work);
      co_return std::expected<void, std::string>{};
    } else {
      co_return co_await runtime::run_blocking(work);
    }
  } catch (...) {
  }
  // Reached only after an exception, whose own text is dropped. Callers see this as the outer
  // error, separate from any error that the job itself returned as its value.
  co_return std::unexpected(std::string("background task failed"));
}

// Whether `path` is a directory that holds at least one entry.
bool holds_anything(const fs::path& path) {
  std::error_code code;
  return fs::is_directory(path, code) && !fs::is_empty(path, code) && !code;
}

}  // namespace

asio::awaitable<void> DetachedDirectories::restore() {
  // Taking the list out leaves the member empty, so a later restore or discard finds nothing to
  // do. The job then works on the local list alone.
  auto moved = std::move(moved_);
  auto work = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      // With RENAME_NOREPLACE, a directory that has meanwhile appeared under the original name is
      // not overwritten: the rename fails, the moved one stays aside, and the loop goes on with
      // the next entry.
      if (::renameat2(AT_FDCWD, it->second.c_str(), AT_FDCWD, it->first.c_str(), RENAME_NOREPLACE) != 0) {
        LOG_ERROR(kLogTarget, "Failed to move {} back to {}: {}", it->second.string(), it->first.string(),
                  functions::os_error_text(errno));
      }
    }
  };
  auto restored = co_await on_blocking_pool(work);
  // Failed renames were logged one by one inside the job; this reports a job that did not run to
  // its end.
  if (!restored) LOG_ERROR(kLogTarget, "Failed to move directories back: {}", restored.error());
}

asio::awaitable<void> DetachedDirectories::discard(std::string what) {
  auto moved = std::move(moved_);
  // The job's result is the text of the first deletion error, which also ends the loop, or an
  // empty string when everything was deleted.
  auto work = [&]() -> std::string {
    for (const auto& entry : moved) {
      std::error_code code;
      fs::remove_all(entry.second, code);
      if (code) return error_text(code);
    }
    return {};
  };
  auto removed = co_await on_blocking_pool(work);
  // Merges both kinds of failure, a deletion error and a job that broke off, into one text for a
  // single log line.
  const std::string failure = removed ? *removed : removed.error();
  if (!failure.empty()) LOG_ERROR(kLogTarget, "{}: {}", what, failure);
}

PersistentKeyspaces::PersistentKeyspaces(fs::path data_directory) : data_directory_(std::move(data_directory)) {}

std::shared_ptr<PersistentKeyspaces> PersistentKeyspaces::from_globals() {
  return std::make_shared<PersistentKeyspaces>(
      functions::get_path(static_values_global::DEFAULT_FILEPATH_PERSISTENT_DATA));
}

fs::path PersistentKeyspaces::store_directory(const std::string& store) const { return data_directory_ / store; }

// For store "shop" and keyspace "orders" this gives shop/orders and shop/orders__index__ under the
// data directory. The order matters: callers take the first as data and the second as indexes.
std::pair<fs::path, fs::path> PersistentKeyspaces::keyspace_directories(const std::string& store,
                                                                        const std::string& keyspace) const {
  const fs::path directory = store_directory(store);
  return {directory / keyspace, directory / (keyspace + std::string(kIndexDirectorySuffix))};
}

Result<void> PersistentKeyspaces::add_new_store(const std::string& store) {
  return make_directory(store_directory(store));
}

asio::awaitable<Result<void>> PersistentKeyspaces::add_new_store_and_keyspace(const std::string& store,
                                                                              const std::string& keyspace,
                                                                              std::vector<std::uint32_t>,
                                                                              std::uint64_t, bool) {
  // The databases, with the volumes' trees, the cache size and the compression switch, are opened in
  // these directories once the engine serves persistent keyspaces.
  const auto directories = keyspace_directories(store, keyspace);
  auto work = [&] {
    // This also creates a missing store directory on the way. If it fails, the index directory is
    // not attempted.
    if (auto made = make_directory(directories.first); !made) return made;
    return make_directory(directories.second);
  };
  auto created = co_await on_blocking_pool(work);
  // Covers only a job that threw. A directory that could not be made was already logged by
  // make_directory, and its error passes through in the value returned below.
  if (!created) {
    LOG_ERROR(kLogTarget, "{}", created.error());
    co_return std::unexpected(CustomError(ErrorKind::InternalSystemError));
  }
  co_return *created;
}

std::expected<DetachedDirectories, std::string> PersistentKeyspaces::move_aside(const std::vector<fs::path>& paths) {
  DetachedDirectories detached;
  for (const auto& path : paths) {
    // A random name beside the original, never replacing anything: a name that is taken is drawn again.
    while (true) {
      // The new name stays in the same parent directory, so the move is a plain rename within one
      // filesystem and copies no data.
      const fs::path aside = path.parent_path() / governance::state::new_id(".removing");
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
        // Recorded only once the rename has succeeded, so undoing touches nothing but directories
        // that really moved.
        detached.moved_.emplace_back(path, aside);
        break;
      }
      // Saved at once, because the renames that undo earlier moves can overwrite errno before the
      // error text is built.
      const int error = errno;
      if (error == EEXIST) continue;
      if (error == ENOENT) break;  // nothing there to move
      // If shop/orders was moved and shop/orders__index__ then fails, the list holds one entry,
      // and that one is renamed back before the error is returned.
      for (auto it = detached.moved_.rbegin(); it != detached.moved_.rend(); ++it) {
        ::renameat2(AT_FDCWD, it->second.c_str(), AT_FDCWD, it->first.c_str(), RENAME_NOREPLACE);
      }
      return std::unexpected(functions::os_error_text(error));
    }
  }
  // Paths that did not exist are absent from the list. When none existed the list is empty and the
  // result is still a success.
  return detached;
}

asio::awaitable<Result<DetachedDirectories>> PersistentKeyspaces::detach_store(const std::string& store) {
  const std::vector<fs::path> paths{store_directory(store)};
  auto work = [&] { return move_aside(paths); };
  auto detached = co_await on_blocking_pool(work);
  // Two layers are checked: the outer one says whether the job ran to its end, the inner one
  // whether the moves worked. Both must hold before the double dereference.
  if (detached && *detached) co_return std::move(**detached);
  const std::string reason = detached ? detached->error() : detached.error();
  LOG_ERROR(kLogTarget, "{}: {}", kStoreRemovalFailed, reason);
  co_return std::unexpected(CustomError::generic(std::string(kStoreRemovalFailed)));
}

asio::awaitable<Result<DetachedDirectories>> PersistentKeyspaces::detach_keyspace(const std::string& store,
                                                                                  const std::string& keyspace) {
  const auto directories = keyspace_directories(store, keyspace);
  const std::vector<fs::path> paths{directories.first, directories.second};
  auto work = [&] { return move_aside(paths); };
  auto detached = co_await on_blocking_pool(work);
  if (detached && *detached) co_return std::move(**detached);
  co_return std::unexpected(CustomError::generic(std::string(kKeyspaceRemovalFailed)));
}

asio::awaitable<Result<void>> PersistentKeyspaces::check_if_schema_empty(const std::string& store,
                                                                         const std::string& keyspace,
                                                                         const std::string&) {
  const fs::path store_path = store_directory(store);
  const fs::path data = keyspace_directories(store, keyspace).first;
  auto work = [&] {
    std::error_code code;
    return std::pair{fs::is_directory(store_path, code), fs::is_directory(data, code)};
  };
  auto found = co_await on_blocking_pool(work);
  // The store is tested first because a missing store also means a missing keyspace directory, and
  // the error should then name the store.
  if (!found || !found->first) co_return std::unexpected(CustomError::store_not_found(store));
  if (!found->second) co_return std::unexpected(CustomError::keyspace_not_found(keyspace));
  co_return Result<void>{};
}

asio::awaitable<bool> PersistentKeyspaces::databases_exist(const std::string& store, const std::string& keyspace) {
  const auto directories = keyspace_directories(store, keyspace);
  // Contents count, not mere presence: a keyspace whose two directories were just created and are
  // still empty gives false, while an entry in either one gives true.
  auto work = [&] { return holds_anything(directories.first) || holds_anything(directories.second); };
  auto exist = co_await on_blocking_pool(work);
  // Unknown counts as existing: a compression change is then refused rather than risked.
  co_return !exist || *exist;
}

}  // namespace kestrova::raw_operations::root_ops
