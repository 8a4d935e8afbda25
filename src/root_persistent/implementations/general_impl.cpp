// The root's stores and keyspaces: registering, opening, taking out and closing them.
#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>

#include <asio/this_coro.hpp>

#include "kestrova_external_utils/functions/functions.hpp"
#include "kestrova_external_utils/functions/identifier.hpp"
#include "kestrova_external_utils/functions/io_error.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "src/root_persistent/implementations/support.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "vask/config.hpp"
#include "vask/iter.hpp"
#include "vask/oneshot_asio.hpp"

namespace kestrova::root_persistent {

namespace fs = std::filesystem;
using implementations::engine_failure;
using implementations::kGeneralTarget;
using implementations::on_blocking_pool;

namespace {

// Both ways of registering a store pass this limit to validate_identifier, so a name refused by
// one is refused by the other.
constexpr std::size_t kMaxStoreName = 255;
// How long a removal waits for the engine to close a keyspace's databases before it moves their
// directories anyway; the deletion itself always waits for the close.
constexpr std::chrono::milliseconds kCloseWait{5000};
// Used by close_all alone, where no directory is moved afterwards: when the 30000 ms run out it
// logs "30 s" and returns false instead of waiting on.
constexpr std::chrono::milliseconds kShutdownCloseWait{30000};

// Creates missing parents too, and a directory that is already there counts as success, so a
// repeated call does no harm. The system's error text goes to the log only; the caller gets the
// kind it passed in.
Result<void> make_directory(const fs::path& path, ErrorKind failure) {
  std::error_code code;
  fs::create_directories(path, code);
  if (code) {
    LOG_ERROR(kGeneralTarget, "{}", functions::os_error_text(code.value()));
    return std::unexpected(CustomError(failure));
  }
  return {};
}

// A database closes as its last holder lets go of it, and writes its recovery snapshot then: seconds for
// a large keyspace. These holders let go side by side, each on the blocking pool, so that the closes
// overlap and no runtime worker is held up by one.
asio::awaitable<void> release_on_pool(Database database) {
  // The lambda refers to the parameter in this coroutine's frame, which stays alive until the
  // await ends. If the pool could not run the work, the ignored result does not leak the holder:
  // it is released with the frame.
  auto work = [&database] { database.reset(); };
  (void)co_await on_blocking_pool(work);
}

// Starts a release for every database before it joins the first one. Joining inside the first loop
// would run the closes one after another and lose the overlap.
asio::awaitable<void> release_side_by_side(std::vector<Database> databases) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> releasing;
  releasing.reserve(databases.size());
  for (Database& database : databases) {
    // The move matters: a copy would leave a second holder in the vector until this coroutine
    // ends, and the reset on the pool would then not be the last one.
    releasing.push_back(runtime::spawn(executor, release_on_pool(std::move(database))));
  }
  for (auto& handle : releasing) (void)co_await handle.join();
}

// Opens every tree the keyspace is registered with. `new_store` selects the error kinds the store's
// first keyspace reports for its directory and for tree names that are not UTF-8.
struct KeyspaceOpener {
  // The reference members borrow from the caller, so an opener must not outlive the names, paths
  // and volume list it was built from. add_new_store_and_keyspace keeps them in its coroutine
  // frame while open() runs.
  PersistentMaps& maps;
  const std::string& store;
  const std::string& keyspace;
  const fs::path& data_directory;
  const fs::path& index_directory;
  const std::vector<std::uint32_t>& volumes;
  // Passed unchanged to both opens, so it is a figure per database and not per keyspace: with 1000
  // here, data and index are each opened with 1000.
  std::uint64_t cache_bytes;
  bool compression;
  bool new_store;

  Result<void> open() const {
    if (auto made = make_directory(data_directory, new_store ? ErrorKind::ValueParsingError
                                                             : ErrorKind::InternalSystemError);
        !made) {
      return made;
    }
    // The two databases open side by side: opening reads each one's page table back, which takes
    // seconds for a large keyspace, and neither needs the other. The thread joins before either is used.
    auto opening_index =
        std::async(std::launch::async, [&] { return open_new_vask_db(index_directory, cache_bytes, compression); });
    auto data = open_new_vask_db(data_directory, cache_bytes, compression);
    // get() comes before either result is checked, so an error is returned only once both opens
    // have ended. If both fail, the data error is the one reported. If one succeeded, its database
    // is a local that closes on return, and the maps have not been touched yet.
    auto index = opening_index.get();
    if (!data) return std::unexpected(engine_failure(kGeneralTarget, data.error()));
    if (!index) return std::unexpected(engine_failure(kGeneralTarget, index.error()));

    auto data_level = root_inmemory::ensure_store_level(maps.root_dbs, store).first;
    data_level->insert_or_assign(keyspace, std::make_shared<const vask::Db>(std::move(*data)));
    auto index_level = root_inmemory::ensure_store_level(maps.index_dbs, store).first;
    index_level->insert_or_assign(keyspace, std::make_shared<const vask::Db>(std::move(*index)));
    // The locals were moved into the maps, so the databases are looked up again. The two holders
    // taken here also keep them open through the tree opens below, even if another task takes the
    // keyspace out meanwhile.
    const Database data_db = maps.data_database(store, keyspace);
    const Database index_db = maps.index_database(store, keyspace);
    if (!data_db || !index_db) {
      // Reached when the entries vanished right after they were inserted. A missing store level in
      // either map is reported as the store not found, otherwise the keyspace is the one that is
      // gone.
      if (!root_inmemory::find_level(maps.root_dbs, store) || !root_inmemory::find_level(maps.index_dbs, store)) {
        return std::unexpected(CustomError::store_not_found(store));
      }
      return std::unexpected(CustomError::keyspace_not_found(keyspace));
    }

    std::vector<std::uint32_t> opened = volumes;
    // Volume 0 is opened whether or not it was asked for: {3, 5} opens 3, 5 and 0, an empty list
    // opens just 0, and {0, 2} is left as it is.
    if (std::ranges::find(opened, 0U) == opened.end()) opened.push_back(0);
    for (const std::uint32_t volume : opened) {
      auto tree = data_db->open_tree(layout::volume_tree_name(volume));
      if (!tree) return std::unexpected(engine_failure(kGeneralTarget, tree.error()));
      maps.insert_kv_trees(store, keyspace, volume, std::move(*tree));
    }
    for (const std::string_view name : layout::kFixedIndexTrees) {
      if (auto registered = open_index_tree(*index_db, name); !registered) return registered;
    }
    // Beyond the fixed trees, the database can hold trees that index writes created under other
    // names in an earlier run. Its own list of names is the source for those, so that they are
    // registered again on reopening.
    for (const vask::IVec& stored : index_db->tree_names()) {
      const std::string_view name(reinterpret_cast<const char*>(stored.data()), stored.size());
      // Tree names are raw bytes in the engine but text keys in the maps. One name that is not
      // UTF-8 fails the whole open, and the kinds are the reverse of those for the data directory:
      // internal for a new store, value parsing for an existing one.
      if (!functions::is_valid_utf8(name)) {
        LOG_ERROR(kGeneralTarget, "invalid utf-8 in index tree name {}", functions::to_utf8_lossy(name));
        return std::unexpected(CustomError(new_store ? ErrorKind::InternalSystemError : ErrorKind::ValueParsingError));
      }
      // The fixed trees were registered by the loop above; without this skip they would be opened
      // and inserted a second time.
      if (std::ranges::find(layout::kFixedIndexTrees, name) != std::end(layout::kFixedIndexTrees)) continue;
      if (auto registered = open_index_tree(*index_db, name); !registered) return registered;
    }
    return {};
  }

  Result<void> open_index_tree(const vask::Db& index_db, std::string_view name) const {
    auto tree = index_db.open_tree(name);
    if (!tree) return std::unexpected(engine_failure(kGeneralTarget, tree.error()));
    maps.insert_index_trees(store, keyspace, std::string(name), std::move(*tree));
    return {};
  }
};

}  // namespace

// Opens nothing and touches no directory: the maps start empty, and keyspaces enter them through
// the add methods.
RootPersistent::RootPersistent(fs::path data_directory)
    : data_directory_(std::move(data_directory)),
      maps_(std::make_unique<PersistentMaps>()),
      broadcasts_(std::make_shared<root_inmemory::ChangeChannels>()) {}

// Defined here because maps_ is a unique_ptr, whose deleter needs PersistentMaps to be a complete
// type, which maps.hpp provides.
RootPersistent::~RootPersistent() = default;

// Returns data first, index second; callers unpack the pair by position. Both lie side by side in
// the store's directory: keyspace "orders" gives "orders" and "orders" followed by the index
// suffix.
std::pair<fs::path, fs::path> RootPersistent::keyspace_directories(const std::string& store,
                                                                   const std::string& keyspace) const {
  const fs::path directory = store_directory(store);
  return {directory / keyspace, directory / (keyspace + std::string(layout::kIndexDirectorySuffix))};
}

root_inmemory::ChangeChannel RootPersistent::get_or_create_broadcast(const root_inmemory::SharedText& store,
                                                                     const root_inmemory::SharedText& keyspace,
                                                                     std::uint32_t volume) {
  return broadcasts_->get_or_create(store, keyspace, volume);
}

Result<void> RootPersistent::add_new_store(const std::string& store) {
  if (auto valid = functions::validate_identifier(store, "store", kMaxStoreName); !valid) return valid;
  auto& maps = *maps_;
  // Both tree maps must know the store for it to count as existing. If just one does, the store is
  // set up afresh and the lines below replace its level in all four maps with empty ones.
  if (maps.root_trees.contains(store) && maps.index_trees.contains(store)) {
    return std::unexpected(CustomError(ErrorKind::StoreAlreadyExists));
  }
  // All four maps get a level together, because detach_store and detach_keyspace report the store
  // as not found when any of them lacks it.
  maps.root_dbs.insert_or_assign(store, std::make_shared<root_inmemory::NameMap<const vask::Db>>());
  maps.index_dbs.insert_or_assign(store, std::make_shared<root_inmemory::NameMap<const vask::Db>>());
  maps.root_trees.insert_or_assign(store, std::make_shared<root_inmemory::NameMap<VolumeTrees>>());
  maps.index_trees.insert_or_assign(store, std::make_shared<root_inmemory::NameMap<IndexTrees>>());
  return make_directory(store_directory(store), ErrorKind::InternalSystemError);
}

asio::awaitable<Result<void>> RootPersistent::add_new_store_and_keyspace(std::string store, std::string keyspace,
                                                                         std::vector<std::uint32_t> volumes,
                                                                         std::uint64_t cache_bytes, bool compression) {
  if (auto valid = functions::validate_identifier(store, "store", kMaxStoreName); !valid) co_return valid;
  if (auto valid = functions::validate_identifier(keyspace, "keyspace", layout::kMaxKeyspaceNameBytes); !valid) co_return valid;
  auto& maps = *maps_;
  const auto data_level = root_inmemory::find_level(maps.root_dbs, store);
  const auto index_level = root_inmemory::find_level(maps.index_dbs, store);
  // Three cases: both levels present means an existing store, where the keyspace name must be free
  // in both; neither means a new store; just one means the maps disagree, and nothing is opened on
  // top of that.
  if (data_level && index_level) {
    if (data_level->contains(keyspace) || index_level->contains(keyspace)) {
      co_return std::unexpected(CustomError(ErrorKind::KeyspaceAlreadyExists));
    }
  } else if (data_level || index_level) {
    co_return std::unexpected(CustomError(ErrorKind::InternalSystemError));
  }

  const auto [data_directory, index_directory] = keyspace_directories(store, keyspace);
  // After the checks above the two levels are either both there or both missing, so data_level
  // alone tells whether this is the store's first keyspace.
  const KeyspaceOpener opener{maps,     store,       keyspace,    data_directory, index_directory,
                              volumes, cache_bytes, compression, !data_level};
  auto work = [&] { return opener.open(); };
  // The result has two layers. The outer one fails when the work could not be run, which is logged
  // and reported as internal; the inner one is what open() returned, and it is passed on
  // unchanged.
  auto opened = co_await on_blocking_pool(work);
  if (!opened) {
    LOG_ERROR(kGeneralTarget, "{}", opened.error());
    co_return std::unexpected(CustomError(ErrorKind::InternalSystemError));
  }
  co_return *opened;
}

// Reads everything needed to reopen the keyspaces before it erases them from the maps, since the
// configuration and volume numbers can't be looked up afterwards. Without a keyspace it takes the
// whole store; unknown names simply yield an empty record.
DetachedKeyspaces RootPersistent::take_out(const std::string& store, const std::optional<std::string>& keyspace) {
  auto& maps = *maps_;
  DetachedKeyspaces detached;
  detached.root_ = this;
  if (!keyspace) detached.store_ = store;

  std::vector<std::string> names;
  if (keyspace) {
    names.push_back(*keyspace);
  } else if (auto level = root_inmemory::find_level(maps.root_dbs, store)) {
    for (auto& [name, db] : level->snapshot()) names.push_back(name);
  }
  for (const std::string& name : names) {
    // These holders last for one round of the loop. The record keeps the databases' config().file
    // and not the databases, as a holder stored there would itself prevent the close that callers
    // wait for.
    const Database data = maps.data_database(store, name);
    const Database index = maps.index_database(store, name);
    KeyspaceOpening opening{store, name, {}, 0, false};
    if (auto trees = maps.volume_trees(store, name)) {
      for (const auto& [volume, tree] : trees->snapshot()) opening.volumes.push_back(volume);
      // Sorted so that the recorded list does not depend on the snapshot's order: 2, 0, 1 is
      // recorded as 0, 1, 2.
      std::ranges::sort(opening.volumes);
    }
    if (data) {
      opening.cache_bytes = data->config()->cache_capacity;
      opening.compression = data->config()->use_compression;
      detached.files_.push_back(data->config().file);
    }
    if (index) detached.files_.push_back(index->config().file);
    // Opening a keyspace needs both databases, so a lone one is not recorded for reopening. Its
    // file is still in files_ by now, so it is not left out there.
    if (data && index) detached.keyspaces_.push_back(std::move(opening));
  }

  if (keyspace) {
    // Erases the keyspace inside the store's level and leaves the level itself, so a store remains
    // in the database maps after its last keyspace is gone.
    for (auto* databases : {&maps.root_dbs, &maps.index_dbs}) {
      if (auto level = root_inmemory::find_level(*databases, store)) level->erase(*keyspace);
    }
    root_inmemory::remove_keyspace_level(maps.root_trees, store, *keyspace);
    root_inmemory::remove_keyspace_level(maps.index_trees, store, *keyspace);
  } else {
    maps.root_trees.erase(store);
    maps.index_trees.erase(store);
    maps.root_dbs.erase(store);
    maps.index_dbs.erase(store);
  }
  return detached;
}

// Drops the registrations and discards the record: there is no wait for the close here, and no
// call that moves or restores directories.
void RootPersistent::forget_keyspace(const std::string& store, const std::string& keyspace) {
  (void)take_out(store, keyspace);
}

asio::awaitable<Result<void>> RootPersistent::open_volume(std::string store, std::string keyspace,
                                                          std::uint32_t volume) {
  auto& maps = *maps_;
  const Database data = maps.data_database(store, keyspace);
  // A keyspace that is not registered is not an error: there is no database to open the volume in,
  // and the call succeeds without doing anything.
  if (!data) co_return Result<void>{};
  auto work = [&]() -> Result<void> {
    auto tree = data->open_tree(layout::volume_tree_name(volume));
    if (!tree) return std::unexpected(engine_failure(kGeneralTarget, tree.error()));
    // The keyspace may be taken out while the tree is being opened on the pool, hence the
    // conditional registration and not the plain insert that KeyspaceOpener uses.
    maps.register_volume_tree_if_open(store, keyspace, volume, std::move(*tree));
    return {};
  };
  auto opened = co_await on_blocking_pool(work);
  if (!opened) {
    LOG_ERROR(kGeneralTarget, "{}", opened.error());
    co_return std::unexpected(CustomError(ErrorKind::InternalSystemError));
  }
  co_return *opened;
}

asio::awaitable<bool> RootPersistent::drop_volume_if_empty(std::string store, std::string keyspace,
                                                           std::uint32_t volume) {
  auto& maps = *maps_;
  const auto trees = maps.volume_trees(store, keyspace);
  const Database data = maps.data_database(store, keyspace);
  if (!trees) co_return false;
  auto work = [&] {
    // The emptiness test is handed to erase_if, not made beforehand, so that no separate step lies
    // between finding the tree empty and unregistering it. It may read from disk, which is why it
    // runs on the pool.
    auto removed = trees->erase_if(volume, [](const vask::Tree& tree) { return tree.is_empty(); });
    if (!removed) return false;
    // Nothing can reach the tree any more; a failed drop leaves an empty tree behind, which costs nothing.
    if (data) (void)data->drop_tree(layout::volume_tree_name(volume));
    // True means the volume was unregistered, whether or not the engine's drop succeeded.
    return true;
  };
  auto dropped = co_await on_blocking_pool(work);
  co_return dropped && *dropped;
}

// Unregisters first, so that new lookups stop finding the databases, then waits for current
// holders, then moves the directory. On success the caller receives the record; on failure
// restore() runs before the error is returned.
asio::awaitable<Result<DetachedKeyspaces>> RootPersistent::detach_store(std::string store) {
  auto& maps = *maps_;
  if (!maps.root_trees.contains(store) || !maps.index_trees.contains(store) || !maps.root_dbs.contains(store) ||
      !maps.index_dbs.contains(store)) {
    co_return std::unexpected(CustomError::store_not_found(store));
  }
  DetachedKeyspaces detached = take_out(store, std::nullopt);
  co_await detached.wait_closed(kCloseWait);
  const std::vector<fs::path> paths{store_directory(store)};
  auto work = [&] { return detached.move_aside(paths); };
  auto moved = co_await on_blocking_pool(work);
  if (moved && *moved) co_return std::move(detached);
  // Picks the layer that failed: the move's own error if it ran, otherwise the pool's.
  const std::string reason = moved ? moved->error() : moved.error();
  LOG_ERROR(kGeneralTarget, "Failed to remove store directory: {}", reason);
  co_await detached.restore();
  co_return std::unexpected(CustomError::generic(std::string("Failed to remove store directory")));
}

// Works like detach_store, but for two directories handed over in one move. Just the store is
// checked up front: for an unregistered keyspace take_out yields an empty record and the move is
// tried all the same.
asio::awaitable<Result<DetachedKeyspaces>> RootPersistent::detach_keyspace(std::string store, std::string keyspace) {
  auto& maps = *maps_;
  if (!maps.root_dbs.contains(store) || !maps.index_dbs.contains(store) || !maps.root_trees.contains(store) ||
      !maps.index_trees.contains(store)) {
    co_return std::unexpected(CustomError::store_not_found(store));
  }
  DetachedKeyspaces detached = take_out(store, keyspace);
  co_await detached.wait_closed(kCloseWait);
  const auto directories = keyspace_directories(store, keyspace);
  const std::vector<fs::path> paths{directories.first, directories.second};
  auto work = [&] { return detached.move_aside(paths); };
  auto moved = co_await on_blocking_pool(work);
  if (moved && *moved) co_return std::move(detached);
  co_await detached.restore();
  co_return std::unexpected(CustomError::generic(std::string("Failed to remove keyspace directories")));
}

asio::awaitable<Result<void>> RootPersistent::check_if_schema_empty(std::string store, std::string keyspace,
                                                                    std::string schema) const {
  auto stores = root_inmemory::find_level(maps_->index_trees, store);
  if (!stores) co_return std::unexpected(CustomError::store_not_found(store));
  auto trees = root_inmemory::find_level(*stores, keyspace);
  if (!trees) co_return std::unexpected(CustomError::keyspace_not_found(keyspace));
  auto schemas = trees->get(std::string(layout::kSchemasTree));
  // Without a schemas tree no record can exist under the schema, so it counts as empty.
  if (!schemas) co_return Result<void>{};
  const auto prefix = layout::schema_prefix(schema);
  // One step of the scan decides, so the cost does not grow with the number of records under the
  // prefix.
  auto work = [&] { return schemas->scan_prefix(prefix).next().has_value(); };
  auto found = co_await on_blocking_pool(work);
  // A scan that could not run counts as finding records: the schema is then left as it is.
  if (!found || *found) co_return std::unexpected(CustomError(ErrorKind::SchemaKeysDetected));
  co_return Result<void>{};
}

// Looks at the disk and not at the maps, so a keyspace that is not registered is seen too. Content
// in either directory is enough, while an empty directory does not count.
asio::awaitable<bool> RootPersistent::databases_exist(std::string store, std::string keyspace) const {
  const auto directories = keyspace_directories(store, keyspace);
  auto work = [&] {
    const auto holds_anything = [](const fs::path& path) {
      std::error_code code;
      return fs::is_directory(path, code) && !fs::is_empty(path, code) && !code;
    };
    return holds_anything(directories.first) || holds_anything(directories.second);
  };
  auto exist = co_await on_blocking_pool(work);
  // Unknown counts as existing: a compression change is then refused rather than risked.
  co_return !exist || *exist;
}

// The order is what makes this work: collect holders, flush, clear the maps, release the holders,
// then wait. The result is true only if every flush succeeded and the wait saw the databases
// closed in time.
asio::awaitable<bool> RootPersistent::close_all() {
  auto& maps = *maps_;
  std::vector<Database> databases;
  for (const auto* map : {&maps.root_dbs, &maps.index_dbs}) {
    for (const auto& [store, keyspaces] : map->snapshot()) {
      // These copies keep each database open when the maps are cleared below. Without them,
      // clear() could drop the last holder and run the slow close on a runtime worker.
      for (const auto& [keyspace, db] : keyspaces->snapshot()) databases.push_back(db);
    }
  }
  bool clean = true;
  for (const Database& db : databases) {
    auto flushed = vask::flushed(co_await vask::async_receive(db->default_tree().flush_async(), asio::use_awaitable));
    if (!flushed) {
      LOG_ERROR(kGeneralTarget, "{}", flushed.error().display());
      // A failed flush is remembered but does not end the loop, so the remaining databases still
      // get theirs.
      clean = false;
    }
  }
  // Only files_ is filled, as this record serves for waiting and has nothing to restore. It must
  // be filled before the vector is moved away below.
  DetachedKeyspaces closing;
  for (const Database& db : databases) closing.files_.push_back(db->config().file);
  // The maps have to let go before the release: while they still hold a database, the reset on the
  // pool is not the last one and closes nothing.
  maps.root_trees.clear();
  maps.index_trees.clear();
  maps.root_dbs.clear();
  maps.index_dbs.clear();
  co_await release_side_by_side(std::move(databases));
  // The holders collected here are gone by now, but work still in flight may have its own, so the
  // close can come later than the release.
  const bool closed = co_await closing.wait_closed(kShutdownCloseWait);
  if (!closed) {
    LOG_ERROR(kGeneralTarget, "persistent databases still in use after {} s; closing without waiting for them",
              kShutdownCloseWait.count() / 1000);
  }
  co_return clean && closed;
}

}  // namespace kestrova::root_persistent
