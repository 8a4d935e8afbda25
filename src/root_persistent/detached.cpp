/*
 * Renames directories to one-off sibling names, then either renames them back and opens their
 * keyspaces again, or deletes them for good. Whether a database is still in use is read from weak
 * pointers to its data file: once they have all expired, nothing holds it any more. Both ways out
 * begin by moving moved_ into a local, so a second call finds no directories to act on. Renaming
 * back and deleting go through on_blocking_pool, while waiting is done on a timer that suspends
 * the coroutine instead of holding a thread.
 */
#include "src/root_persistent/detached.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kestrova_external_utils/functions/io_error.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "src/root_persistent/implementations/support.hpp"
#include "src/root_persistent/structure.hpp"

namespace kestrova::root_persistent {

namespace fs = std::filesystem;
using implementations::kGeneralTarget;
using implementations::on_blocking_pool;

namespace {

// How long a restore waits for the databases to close before it opens them again (an open fails while
// the earlier instance still holds the database).
constexpr std::chrono::milliseconds kReopenWait{30000};
// Ceiling of the doubling poll interval: the waits run 1, 2, 4, 8, 16, 32 and then 50 ms, so a
// long wait costs about twenty wake-ups a second.
constexpr std::chrono::milliseconds kLongestPoll{50};

// A name beside `path` for a directory on its way out: a store or keyspace could take it only by
// choosing it deliberately, and a name that is taken is drawn again.
fs::path aside_name(const fs::path& path) {
  // One counter for the whole process, so two names drawn within the same clock tick still differ
  // in their last part.
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return path.parent_path() /
         fmt::format(".removing-{:x}-{:x}", static_cast<std::uint64_t>(now), counter.fetch_add(1));
}

// An empty list counts as closed, so a value that holds no data files is not waited for.
bool all_closed(const std::vector<std::weak_ptr<vask::fs::File>>& files) {
  return std::ranges::all_of(files, [](const auto& file) { return file.expired(); });
}

// Polls until every file is closed or `limit` has passed (none: no limit).
asio::awaitable<bool> wait_files_closed(std::vector<std::weak_ptr<vask::fs::File>> files,
                                        std::optional<std::chrono::milliseconds> limit) {
  // Without a limit this deadline is simply the present moment; it is not consulted, because the
  // loop tests `limit` first.
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  std::chrono::milliseconds poll{1};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!all_closed(files)) {
    if (limit && std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
    poll = std::min(poll * 2, kLongestPoll);
  }
  co_return true;
}

// Stops at the first failure and returns its text, leaving later entries on disk; an empty string
// means success. A path that is already gone is no error to fs::remove_all.
std::string remove_all(const std::vector<std::pair<fs::path, fs::path>>& moved) {
  for (const auto& entry : moved) {
    std::error_code code;
    fs::remove_all(entry.second, code);
    if (code) return functions::os_error_text(code.value());
  }
  return {};
}

asio::awaitable<void> delete_moved(std::vector<std::pair<fs::path, fs::path>> moved, std::string what) {
  auto work = [&] { return remove_all(moved); };
  auto removed = co_await on_blocking_pool(work);
  const std::string failure = removed ? *removed : removed.error();
  if (!failure.empty()) LOG_ERROR(kGeneralTarget, "{}: {}", what, failure);
}

// Takes its arguments by value because it may run detached, after the object that started it has
// been destroyed.
asio::awaitable<void> delete_once_closed(std::vector<std::weak_ptr<vask::fs::File>> files,
                                         std::vector<std::pair<fs::path, fs::path>> moved, std::string what) {
  co_await wait_files_closed(std::move(files), std::nullopt);
  co_await delete_moved(std::move(moved), std::move(what));
}

}  // namespace

bool DetachedKeyspaces::closed() const { return all_closed(files_); }

asio::awaitable<bool> DetachedKeyspaces::wait_closed(std::chrono::milliseconds limit) const {
  co_return co_await wait_files_closed(files_, limit);
}

std::expected<void, std::string> DetachedKeyspaces::move_aside(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    while (true) {
      const fs::path aside = aside_name(path);
      // RENAME_NOREPLACE fails with EEXIST instead of replacing what is there; the next round's
      // name differs because the counter has moved on.
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
        moved_.emplace_back(path, aside);
        break;
      }
      // Saved at once, since the undo renames below can overwrite errno.
      const int error = errno;
      if (error == EEXIST) continue;
      if (error == ENOENT) break;  // nothing there to move
      // Last moved goes back first: if a child was moved and then its parent, the parent must
      // return before the child's paths resolve again.
      for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
        ::renameat2(AT_FDCWD, it->second.c_str(), AT_FDCWD, it->first.c_str(), RENAME_NOREPLACE);
      }
      moved_.clear();
      return std::unexpected(functions::os_error_text(error));
    }
  }
  return {};
}

asio::awaitable<void> DetachedKeyspaces::restore() {
  auto moved = std::move(moved_);
  auto work = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      // If something now occupies the original path it is left alone; the failure is logged and
      // the remaining directories are still tried.
      if (::renameat2(AT_FDCWD, it->second.c_str(), AT_FDCWD, it->first.c_str(), RENAME_NOREPLACE) != 0) {
        LOG_ERROR(kGeneralTarget, "Failed to move {} back to {}: {}", it->second.string(), it->first.string(),
                  functions::os_error_text(errno));
      }
    }
  };
  auto restored = co_await on_blocking_pool(work);
  if (!restored) LOG_ERROR(kGeneralTarget, "Failed to move directories back: {}", restored.error());
  if (root_ == nullptr) co_return;
  if (!co_await wait_closed(kReopenWait)) {
    LOG_ERROR(kGeneralTarget, "databases still in use after {} s; opening them again may fail",
              kReopenWait.count() / 1000);
  }
  // The store is registered before its keyspaces are opened under it. A failure is logged and the
  // keyspaces are attempted all the same.
  if (store_) {
    if (auto added = root_->add_new_store(*store_); !added) {
      LOG_ERROR(kGeneralTarget, "store {} could not be registered again: {}", *store_, added.error().stringify());
    }
  }
  for (KeyspaceOpening& keyspace : keyspaces_) {
    auto opened = co_await root_->add_new_store_and_keyspace(keyspace.store, keyspace.keyspace,
                                                             std::move(keyspace.volumes), keyspace.cache_bytes,
                                                             keyspace.compression);
    if (!opened) {
      LOG_ERROR(kGeneralTarget, "keyspace {}/{} could not be opened again: {}", keyspace.store, keyspace.keyspace,
                opened.error().stringify());
    }
  }
  keyspaces_.clear();
}

asio::awaitable<void> DetachedKeyspaces::discard(std::string what) {
  auto moved = std::move(moved_);
  keyspaces_.clear();
  if (closed()) {
    co_await delete_moved(std::move(moved), std::move(what));
    co_return;
  }
  // Still in use: the directories go as soon as the engine has let the databases go.
  const auto executor = co_await asio::this_coro::executor;
  // The task gets its own copy of files_; weak pointers keep no file open, so the copy does not
  // delay the closing it waits for.
  runtime::spawn(executor, delete_once_closed(files_, std::move(moved), std::move(what)));
}

}  // namespace kestrova::root_persistent
