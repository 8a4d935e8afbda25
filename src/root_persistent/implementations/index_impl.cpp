// The index-tree writes. Each resolves its tree (registered, or opened in the keyspace's index database
// where the write may create it), then applies the batch (and flushes the database unless the caller
// flushes later) on the blocking pool, so an fsync never holds a runtime worker. Engine failures are
// logged at ERROR with the engine's text.
#include <utility>
#include <vector>

#include "src/root_persistent/global_keys.hpp"
#include "src/root_persistent/implementations/support.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"

namespace kestrova::root_persistent {

using implementations::engine_failure;
using implementations::kIndexTarget;
using implementations::on_blocking_pool;

namespace {

// What a write does when its tree is not registered.
enum class WhenUnregistered {
  // Opens (creates) it in the index database, which must be registered ("Store {} not found" /
  // "Keyspace {} not found"), and registers it once written.
  OpenFromDatabase,
  // The same, but only for a keyspace whose index trees are registered.
  OpenForRegisteredKeyspace,
  // Used for removals from the key-value and timestamps trees: a removal never creates the tree it
  // would delete from. A store or keyspace without registered index trees is still reported as not
  // found first.
  FailInternal,          // "Internal system error"
  // The schema removal's variant. It gives the same error whether the keyspace has no index trees
  // registered or has them but lacks this one.
  FailKeyspaceNotFound,  // "Keyspace {} not found"
};

struct ResolvedTree {
  vask::Tree tree;
  bool opened = false;  // to be registered once written
};

// Tries the registered trees first and the index database second. Holds no lock across the two,
// and leaves registering to the caller, which is told through `opened` that the tree came from the
// database.
Result<ResolvedTree> resolve_tree(const PersistentMaps& maps, const std::string& store, const std::string& keyspace,
                                  const std::string& name, WhenUnregistered when) {
  // True for three of the four values. With OpenFromDatabase a keyspace absent from index_trees
  // falls through to the database lookup; with the others it ends in an error naming the store or
  // the keyspace, whichever is missing.
  const bool keyspace_registered_first = when != WhenUnregistered::OpenFromDatabase;
  auto keyspaces = root_inmemory::find_level(maps.index_trees, store);
  auto trees = keyspaces ? root_inmemory::find_level(*keyspaces, keyspace) : nullptr;
  if (trees) {
    if (auto tree = trees->get(name)) return ResolvedTree{std::move(*tree), false};
  } else if (keyspace_registered_first) {
    if (!keyspaces) return std::unexpected(CustomError::store_not_found(store));
    return std::unexpected(CustomError::keyspace_not_found(keyspace));
  }
  // Reached when the tree itself is not registered. Both Fail values end here, so that nothing
  // below can create a tree on behalf of a removal.
  switch (when) {
    case WhenUnregistered::FailInternal:
      return std::unexpected(CustomError(ErrorKind::InternalSystemError));
    case WhenUnregistered::FailKeyspaceNotFound:
      return std::unexpected(CustomError::keyspace_not_found(keyspace));
    case WhenUnregistered::OpenFromDatabase:
    case WhenUnregistered::OpenForRegisteredKeyspace:
      break;
  }
  // Store and keyspace are looked up one after the other so that the error names the level that is
  // missing.
  auto databases = root_inmemory::find_level(maps.index_dbs, store);
  if (!databases) return std::unexpected(CustomError::store_not_found(store));
  auto database = root_inmemory::find_level(*databases, keyspace);
  if (!database) return std::unexpected(CustomError::keyspace_not_found(keyspace));
  auto tree = database->open_tree(name);
  if (!tree) return std::unexpected(engine_failure(kIndexTarget, tree.error()));
  return ResolvedTree{std::move(*tree), true};
}

// The flush follows the batch and has its own failure: an error from it means the batch was
// already applied to the tree, though it is not confirmed on disk. A caller can't take the error
// as proof that nothing changed.
Result<void> apply_and_flush(const vask::Tree& tree, vask::Batch batch) {
  if (auto applied = tree.apply_batch(std::move(batch)); !applied) {
    return std::unexpected(engine_failure(kIndexTarget, applied.error()));
  }
  if (auto flushed = tree.flush(); !flushed) return std::unexpected(engine_failure(kIndexTarget, flushed.error()));
  return {};
}

// The batch's writes one key at a time; the first failure ends it.
Result<void> apply_entry_by_entry(const vask::Tree& tree, vask::Batch batch) {
  // Entries written before a failure stay written. In a batch of three whose second write fails,
  // the first is in the tree and the third is not tried. There is no flush here; that is left to a
  // later one, such as flush_index_database.
  for (auto& [key, value] : batch.writes) {
    // An entry without a value is a removal of its key.
    auto written = value ? tree.insert(key.bytes(), std::move(*value)) : tree.remove(key.bytes());
    if (!written) return std::unexpected(engine_failure(kIndexTarget, written.error()));
  }
  return {};
}

// Resolves the tree, writes the batch and registers a tree it opened. Blocks.
Result<void> write_index_tree_now(PersistentMaps& maps, const std::string& store, const std::string& keyspace,
                                  const std::string& name, vask::Batch batch, WhenUnregistered when,
                                  IndexDurability durability) {
  auto resolved = resolve_tree(maps, store, keyspace, name, when);
  if (!resolved) return std::unexpected(resolved.error());
  // Flushed hands the batch to the engine whole and then syncs; any other durability writes its
  // entries singly and leaves the sync to the caller.
  auto written = durability == IndexDurability::Flushed ? apply_and_flush(resolved->tree, std::move(batch))
                                                        : apply_entry_by_entry(resolved->tree, std::move(batch));
  if (!written) return written;
  // Registered only after a successful write, so after a failed one the next call opens the tree
  // from the database again. The registration is conditional because the keyspace may have been
  // taken out while the write blocked.
  if (resolved->opened) maps.register_index_tree_if_open(store, keyspace, name, std::move(resolved->tree));
  return {};
}

// write_index_tree_now on the blocking pool.
asio::awaitable<Result<void>> write_index_tree(PersistentMaps& maps, std::string store, std::string keyspace,
                                               std::string name, vask::Batch batch, WhenUnregistered when,
                                               IndexDurability durability) {
  // The lambda moves the batch out of this frame, so it can be run just once. Its other captures
  // are references to parameters, which is why they are taken by value and outlive the await.
  auto work = [&]() -> Result<void> {
    return write_index_tree_now(maps, store, keyspace, name, std::move(batch), when, durability);
  };
  auto written = co_await on_blocking_pool(work);
  // Fails here only if the work could not be run. What the write itself returned, including the
  // not-found errors, goes to the caller unchanged below.
  if (!written) co_return std::unexpected(CustomError(ErrorKind::InternalSystemError));
  co_return *written;
}

}  // namespace

// The most permissive write: the tree may have any name and is created if needed, and the keyspace
// needs only its index database registered, not its index trees.
asio::awaitable<Result<void>> RootPersistent::push_to_index_kv(std::string store, std::string keyspace,
                                                               std::string tree, vask::Batch batch,
                                                               IndexDurability durability) {
  co_return co_await write_index_tree(*maps_, std::move(store), std::move(keyspace), std::move(tree), std::move(batch),
                                      WhenUnregistered::OpenFromDatabase, durability);
}

// The same write on the calling thread, with the durability fixed to Flushed. It blocks through
// the sync, so a coroutine should use push_to_index_kv.
Result<void> RootPersistent::push_to_index_kv_blocking(const std::string& store, const std::string& keyspace,
                                                       const std::string& tree, vask::Batch batch) {
  return write_index_tree_now(*maps_, store, keyspace, tree, std::move(batch), WhenUnregistered::OpenFromDatabase,
                              IndexDurability::Flushed);
}

asio::awaitable<Result<void>> RootPersistent::remove_index_value(std::string store, std::string keyspace,
                                                                 vask::Batch batch, IndexDurability durability) {
  co_return co_await write_index_tree(*maps_, std::move(store), std::move(keyspace), std::string(layout::kKvTree),
                                      std::move(batch), WhenUnregistered::FailInternal, durability);
}

// Creates the schemas tree on first use, but unlike push_to_index_kv only where the keyspace's
// index trees are registered.
asio::awaitable<Result<void>> RootPersistent::push_to_schema_value(std::string store, std::string keyspace,
                                                                   vask::Batch batch, IndexDurability durability) {
  co_return co_await write_index_tree(*maps_, std::move(store), std::move(keyspace),
                                      std::string(layout::kSchemasTree), std::move(batch),
                                      WhenUnregistered::OpenForRegisteredKeyspace, durability);
}

asio::awaitable<Result<void>> RootPersistent::remove_schema_value(std::string store, std::string keyspace,
                                                                  vask::Batch batch, IndexDurability durability) {
  co_return co_await write_index_tree(*maps_, std::move(store), std::move(keyspace),
                                      std::string(layout::kSchemasTree), std::move(batch),
                                      WhenUnregistered::FailKeyspaceNotFound, durability);
}

// Follows push_to_schema_value: the timestamps tree may be created here, while
// remove_timestamp_value requires it to be registered already.
asio::awaitable<Result<void>> RootPersistent::push_timestamp_value(std::string store, std::string keyspace,
                                                                   vask::Batch batch, IndexDurability durability) {
  co_return co_await write_index_tree(*maps_, std::move(store), std::move(keyspace),
                                      std::string(layout::kTimestampsTree), std::move(batch),
                                      WhenUnregistered::OpenForRegisteredKeyspace, durability);
}

asio::awaitable<Result<void>> RootPersistent::remove_timestamp_value(std::string store, std::string keyspace,
                                                                     vask::Batch batch, IndexDurability durability) {
  co_return co_await write_index_tree(*maps_, std::move(store), std::move(keyspace),
                                      std::string(layout::kTimestampsTree), std::move(batch),
                                      WhenUnregistered::FailInternal, durability);
}

// Completes writes made with a durability other than Flushed: several can be followed by one sync.
// The lookups are part of the work, so they see the maps as they are when the pool runs it.
asio::awaitable<Result<void>> RootPersistent::flush_index_database(std::string store, std::string keyspace) {
  auto& maps = *maps_;
  auto work = [&]() -> Result<void> {
    auto databases = root_inmemory::find_level(maps.index_dbs, store);
    if (!databases) return std::unexpected(CustomError::store_not_found(store));
    auto database = root_inmemory::find_level(*databases, keyspace);
    if (!database) return std::unexpected(CustomError::keyspace_not_found(keyspace));
    if (auto flushed = database->default_tree().flush(); !flushed) {
      return std::unexpected(engine_failure(kIndexTarget, flushed.error()));
    }
    return {};
  };
  auto flushed = co_await on_blocking_pool(work);
  if (!flushed) co_return std::unexpected(CustomError(ErrorKind::InternalSystemError));
  co_return *flushed;
}

asio::awaitable<Result<void>> RootPersistent::flush_data_databases() {
  auto work = [&]() -> Result<void> {
    // Starts as success and is overwritten by each failure, so all databases in the snapshot are
    // tried and the last error is returned. With three databases of which the first two fail, the
    // third is still flushed and the second's error comes back.
    Result<void> outcome;
    for (const auto& [store, keyspaces] : maps_->root_dbs.snapshot()) {
      for (const auto& [keyspace, database] : keyspaces->snapshot()) {
        if (auto flushed = database->default_tree().flush(); !flushed) {
          outcome = std::unexpected(engine_failure(kIndexTarget, flushed.error()));
        }
      }
    }
    return outcome;
  };
  auto flushed = co_await on_blocking_pool(work);
  if (!flushed) co_return std::unexpected(CustomError(ErrorKind::InternalSystemError));
  co_return *flushed;
}

asio::awaitable<Result<void>> RootPersistent::apply_batch_global_keys(std::string store, std::string keyspace,
                                                                      std::uint32_t volume, vask::Batch forward,
                                                                      vask::Batch reverse) {
  auto& maps = *maps_;
  auto work = [&]() -> Result<void> {
    std::vector<vask::Tree> trees;
    // The order is relied on below: the forward tree becomes trees[0] and the reverse tree
    // trees[1], matching the two batches passed to apply_registrations.
    for (std::string name : {layout::global_keys_tree(volume), layout::global_keys_rev_tree(volume)}) {
      auto resolved = resolve_tree(maps, store, keyspace, name, WhenUnregistered::OpenFromDatabase);
      if (!resolved) return std::unexpected(resolved.error());
      // Registers before the write, unlike write_index_tree_now, and passes the tree without
      // moving it because the next line still needs it. The name can be moved, as resolve_tree has
      // finished with it.
      if (resolved->opened) maps.register_index_tree_if_open(store, keyspace, std::move(name), resolved->tree);
      trees.push_back(std::move(resolved->tree));
    }
    if (auto applied = apply_registrations(trees[0], trees[1], std::move(forward), std::move(reverse)); !applied) {
      return std::unexpected(engine_failure(kIndexTarget, applied.error()));
    }
    // Flushes after both batches are applied, whatever the caller, as there is no durability
    // parameter. The first failed flush ends the work with both batches already applied.
    for (const vask::Tree& tree : trees) {
      if (auto flushed = tree.flush(); !flushed) return std::unexpected(engine_failure(kIndexTarget, flushed.error()));
    }
    return {};
  };
  auto written = co_await on_blocking_pool(work);
  if (!written) co_return std::unexpected(CustomError(ErrorKind::InternalSystemError));
  co_return *written;
}

}  // namespace kestrova::root_persistent
