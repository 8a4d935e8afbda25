#include "src/root_inmemory/implementations/snapshot_impl.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/functions/identifier.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/root_inmemory/implementations/snapshot_files.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"

namespace kestrova::root_inmemory::implementations::snapshot_impl {

namespace {

namespace fs = std::filesystem;
using system_structure::inmemory_structure::SystemStructureInmemory;

constexpr std::string_view kLogTarget = "kestrova_bin::root_inmemory::implementations::snapshot_impl";
// Records read, decoded and queued for indexing at a time per file: large enough that the index queues
// take few items, small enough that a batch's copies stay small.
constexpr std::size_t kLoadBatch = 4096;

// Orders save passes and cleans (shared) against removals (exclusive).
runtime::AsyncRwLock& files_lock() {
  static runtime::AsyncRwLock lock;
  return lock;
}

Result<void> check_names(const std::string& store, const std::string* keyspace) {
  if (auto valid = functions::validate_identifier(store, "store", functions::kMaxIdentifierBytes); !valid) return valid;
  if (keyspace == nullptr) return {};
  return functions::validate_identifier(*keyspace, "keyspace", functions::kMaxIdentifierBytes);
}

// Creates the keyspace directory with its parents, making each new directory's entry durable.
functions::IoResult<void> create_keyspace_directory(const fs::path& keyspace_dir) {
  std::vector<fs::path> created;
  std::error_code ec;
  for (fs::path dir = keyspace_dir; !dir.empty() && !fs::exists(dir, ec); dir = dir.parent_path()) {
    created.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  fs::create_directories(keyspace_dir, ec);
  if (ec) return std::unexpected(functions::IoError::from_errno(ec.value(), "create directory " + keyspace_dir.string()));
  for (const auto& dir : created) {
    if (auto synced = functions::sync_directory(dir.parent_path()); !synced) return synced;
  }
  return {};
}

// The whole keyspace, volume by volume: each volume's records are copied (one shard of its map at a
// time, so writers wait at most for one shard's copy) and written to the volume's file.
functions::IoResult<void> write_keyspace(const fs::path& keyspace_dir, const VolumeMap& volumes) {
  if (auto created = create_keyspace_directory(keyspace_dir); !created) return created;
  std::vector<std::uint32_t> written;
  for (const auto& [volume, keys] : volumes.snapshot()) {
    const auto records = keys->snapshot();
    if (auto saved = write_volume_file(keyspace_dir / volume_file_name(volume), records); !saved) return saved;
    written.push_back(volume);
  }
  return remove_other_volume_files(keyspace_dir, written);
}

struct PendingKeyspace {
  std::string store;
  std::string keyspace;
  std::shared_ptr<VolumeMap> volumes;
};

// True when the keyspace's files were written; a failure is logged.
asio::awaitable<bool> writer_task(fs::path keyspace_dir, std::shared_ptr<VolumeMap> volumes) {
  auto written = co_await runtime::run_blocking([&] { return write_keyspace(keyspace_dir, *volumes); });
  if (!written) LOG_ERROR(kLogTarget, "{}", written.error().to_string());
  co_return written.has_value();
}

// ---- Loading ----

struct KeyspaceFiles {
  std::string store;
  std::string keyspace;
  std::vector<std::pair<std::uint32_t, fs::path>> files;
};

struct SnapshotTree {
  std::vector<std::string> stores;
  std::vector<KeyspaceFiles> keyspaces;
};

std::string entry_name(const fs::path& path) { return functions::to_utf8_lossy(path.filename().native()); }

// The entries of `dir` whose own type (links not followed) is `type`; entries whose type cannot be read
// are left out.
functions::IoResult<std::vector<fs::path>> list_entries(const fs::path& dir, fs::file_type type) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    const auto status = it->symlink_status(type_error);
    if (!type_error && status.type() == type) found.push_back(it->path());
  }
  if (ec) return std::unexpected(functions::IoError::from_errno(ec.value(), "list " + dir.string()));
  return found;
}

functions::IoResult<SnapshotTree> list_snapshot_tree(const fs::path& directory) {
  auto stores = list_entries(directory, fs::file_type::directory);
  if (!stores) return std::unexpected(stores.error());
  SnapshotTree tree;
  for (const auto& store_dir : *stores) {
    auto keyspaces = list_entries(store_dir, fs::file_type::directory);
    if (!keyspaces) {
      LOG_ERROR(kLogTarget, "Snapshot store directory skipped: {}", keyspaces.error().to_string());
      continue;
    }
    tree.stores.push_back(entry_name(store_dir));
    for (const auto& keyspace_dir : *keyspaces) {
      auto files = list_entries(keyspace_dir, fs::file_type::regular);
      if (!files) {
        LOG_ERROR(kLogTarget, "Snapshot keyspace directory skipped: {}", files.error().to_string());
        continue;
      }
      KeyspaceFiles entry{tree.stores.back(), entry_name(keyspace_dir), {}};
      for (const auto& file : *files) {
        if (const auto volume = volume_of_file_name(entry_name(file))) entry.files.emplace_back(*volume, file);
      }
      tree.keyspaces.push_back(std::move(entry));
    }
  }
  return tree;
}

// The index and expiry work of a batch of loaded records; the decoded values move into it.
LoadedWork work_of(std::vector<LoadedRecord>& records) {
  LoadedWork work;
  work.values.reserve(records.size());
  work.keys.reserve(records.size());
  for (auto& record : records) {
    work.values.emplace_back(value_types::IndexValue::raw(std::move(record.item.value)));
    work.keys.push_back(record.key);
    if (record.item.timestamps) {
      work.timestamps.push_back(record.item.timestamps);
      work.timestamp_keys.push_back(record.key);
    }
    if (record.item.schema) {
      work.schemas.push_back(*record.item.schema);
      work.schema_keys.push_back(record.key);
    }
    if (record.item.expiration_time) work.expiries[*record.item.expiration_time].push_back(record.key);
  }
  return work;
}

// Keeps a file that did not load whole out of reach of the next snapshot and of later loads.
void keep_aside(const fs::path& path, const std::string& why) {
  auto moved = set_aside(path);
  if (moved) {
    LOG_ERROR(kLogTarget, "Snapshot file {} {}; its other records are loaded and the file is kept as {}",
              path.string(), why, moved->string());
  } else {
    LOG_ERROR(kLogTarget, "Snapshot file {} {}, and it could not be kept aside: {}", path.string(), why,
              moved.error().to_string());
  }
}

// The key map of the volume, made when the volume has none yet: two spellings of one volume's file
// ("7.dat", "+7.dat") load into one map.
std::shared_ptr<KeyMap> volume_key_map(VolumeMap& volumes, std::uint32_t volume) {
  std::shared_ptr<KeyMap> keys;
  volumes.upsert(
      volume,
      [&] {
        keys = RootInmemory::make_key_map();
        return keys;
      },
      [&](std::shared_ptr<KeyMap>& existing) { keys = existing; });
  return keys;
}

// One volume file's records, put into the volume's key map a batch at a time, each batch before its
// follow-up work is handed on (that work is checked against the records when it is applied). A file
// that cannot be opened leaves the volume as it was.
asio::awaitable<void> reader_task(fs::path path, SharedText store, SharedText keyspace,
                                  std::shared_ptr<VolumeMap> volumes, std::uint32_t volume, LoadedWorkSink& sink) {
  auto opened = co_await runtime::run_blocking([&] { return VolumeFileReader::open(path); });
  if (!opened) {
    const std::string why = "cannot be read (" + opened.error().to_string() + ")";
    co_await runtime::run_blocking([&] { keep_aside(path, why); });
    co_return;
  }
  VolumeFileReader& reader = *opened;
  auto keys = volume_key_map(*volumes, volume);
  while (!reader.done()) {
    // Decoding and filing a batch is CPU work of its own: on the blocking pool it does not wait behind,
    // nor hold up, what the workers run meanwhile (the indexer filing the batches before it).
    auto work = co_await runtime::run_blocking([&] {
      auto batch = reader.next(kLoadBatch);
      LoadedWork loaded = work_of(batch);
      for (auto& record : batch) keys->insert_or_assign(record.key, std::move(record.archive));
      return loaded;
    });
    co_await sink.queue(store, keyspace, std::move(work));
  }
  std::string why;
  if (!reader.undecodable().empty()) {
    why = "holds " + std::to_string(reader.undecodable().size()) + " record(s) that do not decode (first key " +
          key_to_string(reader.undecodable().front()) + ")";
  } else if (reader.cut()) {
    why = "ends inside a record";
  }
  if (!why.empty()) co_await runtime::run_blocking([&] { keep_aside(path, why); });
}

}  // namespace

asio::awaitable<Result<void>> save_to_disk(RootInmemory& root, SystemStructureInmemory& structure,
                                           fs::path directory) {
  auto pass = co_await files_lock().read();
  std::vector<PendingKeyspace> pending;
  for (const auto& [store, set] : structure.snapshot.snapshot()) {
    if (!root.find_store(store)) continue;
    for (const auto& [keyspace, changed] : set->snapshot()) {
      if (!changed) continue;
      auto volumes = root.find_keyspace(store, keyspace);
      if (!volumes) continue;
      if (auto valid = check_names(store, &keyspace); !valid) {
        LOG_ERROR(kLogTarget, "Snapshot of {}/{} skipped: {}", store, keyspace, valid.error().stringify());
        continue;
      }
      // Cleared before the copy: a write from here on marks the keyspace again for the next pass.
      structure.mark_snapshot_complete(store, keyspace);
      pending.push_back(PendingKeyspace{store, keyspace, std::move(volumes)});
    }
  }

  const auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<bool>> writers;
  writers.reserve(pending.size());
  for (const auto& keyspace : pending) {
    writers.push_back(runtime::spawn(runtime::next_worker(executor),
                                     writer_task(keyspace_directory(directory, keyspace.store, keyspace.keyspace),
                                                 keyspace.volumes)));
  }
  // Every writer is awaited, so that none is still writing when the next pass or a removal starts.
  bool abnormal_end = false;
  for (std::size_t i = 0; i < writers.size(); ++i) {
    auto written = co_await writers[i].join();
    abnormal_end = abnormal_end || !written;
    if (!written || !*written) structure.mark_snapshot_changed(pending[i].store, pending[i].keyspace);
  }
  if (abnormal_end) co_return std::unexpected(CustomError(ErrorKind::AsyncJoinError));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> load_from_disk(RootInmemory& root, fs::path directory, LoadedWorkSink& sink) {
  auto tree = co_await runtime::run_blocking([&] { return list_snapshot_tree(directory); });
  if (!tree) {
    LOG_ERROR(kLogTarget, "{}", tree.error().to_string());
    co_return std::unexpected(CustomError(ErrorKind::ErrorReadingFiles));
  }
  for (const auto& store : tree->stores) ensure_store_level(root.root, store);

  std::vector<runtime::JoinHandle<void>> readers;
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& entry : tree->keyspaces) {
    auto volumes = ensure_keyspace_level(root.root, entry.store, entry.keyspace, [] {
      return std::make_shared<VolumeMap>(static_values_global::MAP_SHARDS_AMOUNT());
    });
    const auto store = std::make_shared<const std::string>(entry.store);
    const auto keyspace = std::make_shared<const std::string>(entry.keyspace);
    for (const auto& [volume, path] : entry.files) {
      readers.push_back(runtime::spawn(runtime::next_worker(executor),
                                       reader_task(path, store, keyspace, volumes, volume, sink)));
    }
  }
  // Every reader is awaited, also after one that ended abnormally, so none still fills the root after
  // the load has answered.
  std::optional<std::string> failure;
  for (auto& reader : readers) {
    auto done = co_await reader.join();
    if (!done && !failure) failure = done.error().message;
  }
  if (failure) {
    LOG_ERROR(kLogTarget, "{}", *failure);
    co_return std::unexpected(CustomError(ErrorKind::ErrorReadingFiles));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> clean_snapshots(const RootInmemory& root, fs::path directory, std::string store,
                                              std::string keyspace) {
  if (auto valid = check_names(store, &keyspace); !valid) co_return valid;
  auto volumes = root.find_keyspace(store, keyspace);
  if (!volumes) co_return Result<void>{};
  std::vector<std::uint32_t> numbers;
  for (const auto& [volume, keys] : volumes->snapshot()) numbers.push_back(volume);
  auto clean = co_await files_lock().read();
  const fs::path keyspace_dir = keyspace_directory(directory, store, keyspace);
  const bool all_emptied = co_await runtime::run_blocking([&] {
    bool emptied = true;
    for (const std::uint32_t volume : numbers) {
      const fs::path path = keyspace_dir / volume_file_name(volume);
      std::error_code ec;
      if (!fs::exists(path, ec)) continue;
      if (auto done = empty_file(path); !done) {
        LOG_ERROR(kLogTarget, "{}", done.error().to_string());
        emptied = false;
      }
    }
    return emptied;
  });
  if (!all_emptied) co_return std::unexpected(CustomError(ErrorKind::ErrorReadingFiles));
  co_return Result<void>{};
}

asio::awaitable<void> remove_snapshots(fs::path directory, std::string store, std::optional<std::string> keyspace) {
  if (!check_names(store, keyspace ? &*keyspace : nullptr)) co_return;
  auto removal = co_await files_lock().write();
  const fs::path target = keyspace ? keyspace_directory(directory, store, *keyspace) : directory / store;
  co_await runtime::run_blocking([&] {
    std::error_code ec;
    const auto removed = fs::remove_all(target, ec);
    if (ec) {
      LOG_ERROR(kLogTarget, "Snapshot files of {} not removed: {}", target.string(), ec.message());
    } else if (removed > 0) {
      (void)functions::sync_directory(target.parent_path());
    }
  });
}

}  // namespace kestrova::root_inmemory::implementations::snapshot_impl
