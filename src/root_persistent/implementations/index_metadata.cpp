// Start-up maintenance of the index databases: every volume's global-keys trees and their counters, and
// the index trees of the earlier per-field layout.
//
// A volume's trees are trusted only while no rebuild marker is set for it (layout.hpp): the marker is
// written before a rebuild starts and removed once the rebuilt trees are flushed, and it is set when a
// volume's trees cannot be read. A marked volume gets no counters (listings then walk its data) and is
// rebuilt from its records at the next start, whatever was registered in it meanwhile.
//
// A trusted volume is checked against its records at every start: a kill can fall between a record's
// write and the moment its index work reaches the index log, so a record stored then has no
// registration and no index entries, and a record deleted then keeps both. Its reverse tree and its data
// tree are walked side by side (both in record-key order) and the two differences mended: the first
// record gets a position and its value, schema and timestamp entries, the second loses its registration
// and every index entry that ends with its key.
#include <algorithm>
#include <cstdio>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "kestrova_external_utils/json/parse.hpp"
#include "src/root_item/structure.hpp"
#include "src/root_persistent/implementations/support.hpp"
#include "src/root_persistent/kv_entries.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "vask/iter.hpp"

namespace kestrova::root_persistent {

using implementations::kGeneralTarget;
using implementations::on_blocking_pool;

namespace {

// Entries written per engine batch by a rebuild.
constexpr std::size_t kRebuildBatch = 10000;

struct VolumeJob {
  std::string store;
  std::string keyspace;
  std::uint32_t volume = 0;
  std::optional<vask::Tree> forward;
  std::optional<vask::Tree> data;
  Database index_db;
  // Registrations of the volume's keys wait in the write-ahead log.
  bool registrations_pending = false;
};

struct VolumeOutcome {
  bool usable = false;  // false: no counters, nothing registered
  std::uint64_t count = 0;
  std::uint64_t sequence = 0;
  // The trees of a rebuild, to register.
  std::optional<vask::Tree> forward;
  std::optional<vask::Tree> reverse;
};

vask::Bytes text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One volume's check; blocking. Engine failures are logged, and leave (or set) the rebuild marker.
class VolumeCheck {
 public:
  explicit VolumeCheck(VolumeJob job) : job_(std::move(job)), marker_(layout::global_keys_rebuild_marker(job_.volume)) {}

  VolumeOutcome run() {
    // Every registered index tree comes from the keyspace's index database, so without it there is
    // nothing to count or rebuild.
    if (!job_.index_db) return {};
    auto metadata = job_.index_db->open_tree(layout::kIndexMetadataTree);
    if (!metadata) return failed(metadata.error());
    auto marker = metadata->get(text_bytes(marker_));
    if (!marker) return failed(marker.error());
    if (job_.forward && !marker->has_value()) return count(*job_.forward, *metadata);
    // Trees appear with the volume's first applied registration, so missing ones mean all of them are
    // still in the log, whose replay registers every key again.
    if (!job_.forward && !marker->has_value() && job_.registrations_pending) {
      VolumeOutcome outcome;
      outcome.usable = true;
      return outcome;
    }
    if (!job_.data) return {};
    return rebuild(*metadata);
  }

 private:
  VolumeOutcome failed(const vask::Error& error) {
    LOG_ERROR(kGeneralTarget, "global keys of {}/{} v{}: {}", job_.store, job_.keyspace, job_.volume,
              error.display());
    return {};
  }

  // Marks the volume for a rebuild at the next start, after `error` made its trees untrustworthy.
  VolumeOutcome failed_marking(const vask::Error& error, const vask::Tree& metadata) {
    VolumeOutcome outcome = failed(error);
    if (auto set = metadata.insert(text_bytes(marker_), vask::IVec()); !set) return failed(set.error());
    if (auto flushed = metadata.flush(); !flushed) return failed(flushed.error());
    return outcome;
  }

  VolumeOutcome count(const vask::Tree& forward, const vask::Tree& metadata) {
    if (job_.data) {
      if (auto error = reconcile(forward, *job_.data)) return failed_marking(*error, metadata);
    }
    VolumeOutcome outcome;
    auto entries = forward.iter();
    while (auto item = entries.next()) {
      if (!*item) return failed_marking(item->error(), metadata);
      ++outcome.count;
    }
    auto last = forward.last();
    if (!last) return failed_marking(last.error(), metadata);
    if (*last) {
      if (auto position = layout::position_from_bytes((*last)->first.bytes())) outcome.sequence = *position + 1;
    }
    outcome.usable = true;
    return outcome;
  }

  // See the top of this file. Engine failures end the check; what was mended by then stays mended.
  std::optional<vask::Error> reconcile(const vask::Tree& forward, const vask::Tree& data) {
    auto reverse = job_.index_db->open_tree(layout::global_keys_rev_tree(job_.volume));
    if (!reverse) return reverse.error();
    auto last = forward.last();
    if (!last) return last.error();
    std::uint64_t position = 0;
    if (*last) position = layout::position_from_bytes((*last)->first.bytes()).value_or(0);

    Mending mending;
    auto records = data.iter();
    auto registered = reverse->iter();
    auto record = records.next();
    auto registration = registered.next();
    while (record || registration) {
      if (record && !*record) return record->error();
      if (registration && !*registration) return registration->error();
      const auto order = !record ? std::strong_ordering::greater
                         : !registration
                             ? std::strong_ordering::less
                             : std::lexicographical_compare_three_way(
                                   (*record)->first.bytes().begin(), (*record)->first.bytes().end(),
                                   (*registration)->first.bytes().begin(), (*registration)->first.bytes().end());
      if (order == std::strong_ordering::equal) {
        record = records.next();
        registration = registered.next();
      } else if (order == std::strong_ordering::less) {
        if (mending.unregistered(**record, position + 1)) ++position;
        record = records.next();
      } else {
        mending.deleted(**registration);
        registration = registered.next();
      }
    }
    if (mending.empty()) return std::nullopt;
    LOG_WARN(kGeneralTarget, "global keys of {}/{} v{}: {} records registered and {} deleted records unregistered",
             job_.store, job_.keyspace, job_.volume, mending.added, mending.removed.size());
    return mending.write(*job_.index_db, forward, *reverse);
  }

  // The changes reconcile makes, gathered before they are written.
  struct Mending {
    vask::Batch forward;
    vask::Batch reverse;
    std::uint64_t added = 0;
    // Entries of the records registered.
    vask::Batch kv;
    vask::Batch schemas;
    vask::Batch timestamps;
    // The keys of the deleted records still registered.
    std::set<Key> removed;

    bool empty() const { return added == 0 && removed.empty(); }

    // Registers a stored record at position `at`; false for an entry that is not a record's.
    bool unregistered(const std::pair<vask::IVec, vask::IVec>& stored, std::uint64_t at) {
      const auto& [key_bytes, archived] = stored;
      const auto key = layout::key_from_bytes(key_bytes.bytes());
      if (!key) return false;
      const auto position = layout::position_bytes(at);
      forward.insert(position, key_bytes.bytes());
      reverse.insert(key_bytes.bytes(), position);
      ++added;
      auto record = root_item::RootItem::convert_from_bytes(archived.bytes());
      if (!record) return true;  // logged by the decoder; it has no entries to file
      if (auto value = json::parse(record->value)) {
        layout::for_each_kv_entry(*value, *key, record->timestamps,
                                  [&](std::vector<std::uint8_t> entry) { kv.insert(entry, vask::IVec()); });
      }
      if (record->schema) schemas.insert(layout::schema_entry(*record->schema, *key), vask::IVec());
      if (record->timestamps) {
        for (const auto& [field, nanoseconds] : *record->timestamps) {
          timestamps.insert(layout::timestamp_entry(field, nanoseconds, *key), vask::IVec());
        }
      }
      return true;
    }

    void deleted(const std::pair<vask::IVec, vask::IVec>& registration) {
      const auto& [key_bytes, position] = registration;
      forward.remove(position.bytes());
      reverse.remove(key_bytes.bytes());
      if (const auto key = layout::key_from_bytes(key_bytes.bytes())) removed.insert(*key);
    }

    std::optional<vask::Error> write(const vask::Db& index_db, const vask::Tree& forward_tree,
                                     const vask::Tree& reverse_tree) {
      const std::pair<std::string_view, vask::Batch*> trees[] = {
          {layout::kKvTree, &kv}, {layout::kSchemasTree, &schemas}, {layout::kTimestampsTree, &timestamps}};
      for (const auto& [name, batch] : trees) {
        auto tree = index_db.open_tree(name);
        if (!tree) return tree.error();
        if (!removed.empty()) {
          // Every entry of these trees ends with its record's key.
          auto filed = tree->iter();
          while (auto item = filed.next()) {
            if (!*item) return item->error();
            const auto bytes = (*item)->first.bytes();
            if (bytes.size() < layout::kKeyBytes) continue;
            const auto tail = bytes.last(layout::kKeyBytes);
            if (const auto key = layout::key_from_bytes(tail); key && removed.contains(*key)) batch->remove(bytes);
          }
        }
        if (auto applied = tree->apply_batch(std::move(*batch)); !applied) return applied.error();
        if (auto flushed = tree->flush(); !flushed) return flushed.error();
      }
      if (auto applied = forward_tree.apply_batch(std::move(forward)); !applied) return applied.error();
      if (auto applied = reverse_tree.apply_batch(std::move(reverse)); !applied) return applied.error();
      for (const vask::Tree* tree : {&forward_tree, &reverse_tree}) {
        if (auto flushed = tree->flush(); !flushed) return flushed.error();
      }
      return std::nullopt;
    }
  };

  VolumeOutcome rebuild(const vask::Tree& metadata) {
    const vask::Tree& data = *job_.data;
    if (!data.is_empty()) {
      const std::string message =
          fmt::format("Missing index found: {} {} v{}. Restoring...", job_.store, job_.keyspace, job_.volume);
      std::fprintf(stderr, "%s\n", message.c_str());
      LOG_INFO(kGeneralTarget, "{}", message);
    }
    if (auto set = metadata.insert(text_bytes(marker_), vask::IVec()); !set) return failed(set.error());
    if (auto flushed = metadata.flush(); !flushed) return failed(flushed.error());

    auto forward = job_.index_db->open_tree(layout::global_keys_tree(job_.volume));
    if (!forward) return failed(forward.error());
    auto reverse = job_.index_db->open_tree(layout::global_keys_rev_tree(job_.volume));
    if (!reverse) return failed(reverse.error());
    // Left-overs of an interrupted rebuild or of registrations into untrusted trees go first.
    for (const vask::Tree* tree : {&*forward, &*reverse}) {
      if (auto cleared = tree->clear(); !cleared) return failed(cleared.error());
    }

    std::uint64_t n = 0;
    vask::Batch forward_batch;
    vask::Batch reverse_batch;
    const auto apply = [&]() -> std::optional<vask::Error> {
      if (auto applied = forward->apply_batch(std::move(forward_batch)); !applied) return applied.error();
      if (auto applied = reverse->apply_batch(std::move(reverse_batch)); !applied) return applied.error();
      forward_batch = vask::Batch{};
      reverse_batch = vask::Batch{};
      return std::nullopt;
    };
    auto records = data.iter();
    while (auto item = records.next()) {
      if (!*item) return failed(item->error());
      const auto& key = (*item)->first;
      if (key.size() != layout::kKeyBytes) continue;
      ++n;
      const auto position = layout::position_bytes(n);
      forward_batch.insert(position, key.bytes());
      reverse_batch.insert(key.bytes(), position);
      if (n % kRebuildBatch == 0) {
        if (auto error = apply()) return failed(*error);
      }
    }
    if (n % kRebuildBatch != 0) {
      if (auto error = apply()) return failed(*error);
    }
    for (const vask::Tree* tree : {&*forward, &*reverse}) {
      if (auto flushed = tree->flush(); !flushed) return failed(flushed.error());
    }
    VolumeOutcome outcome{true, n, n, std::move(*forward), std::move(*reverse)};
    // The trees are whole; a marker that cannot be removed only costs another rebuild at the next start.
    if (auto removed = metadata.remove(text_bytes(marker_)); !removed) {
      failed(removed.error());
    } else if (auto flushed = metadata.flush(); !flushed) {
      failed(flushed.error());
    }
    return outcome;
  }

  VolumeJob job_;
  const std::string marker_;
};

std::vector<VolumeJob> collect_jobs(const PersistentMaps& maps,
                                    system_structure::persistent_structure::SystemStructurePersisted& registry,
                                    const PendingRegistrations& pending) {
  std::vector<VolumeJob> jobs;
  for (const auto& [store, keyspaces] : registry.root_persistent_current.snapshot()) {
    for (const auto& [keyspace, record] : keyspaces->snapshot()) {
      std::set<std::uint32_t> volumes;
      const auto index_trees = maps.index_tree_map(store, keyspace);
      if (index_trees) {
        for (const auto& [name, tree] : index_trees->snapshot()) {
          if (auto volume = layout::global_keys_tree_volume(name)) volumes.insert(*volume);
        }
      }
      const auto volume_trees = maps.volume_trees(store, keyspace);
      if (volume_trees) {
        for (const auto& [volume, tree] : volume_trees->snapshot()) volumes.insert(volume);
      }
      const Database index_db = maps.index_database(store, keyspace);
      for (const std::uint32_t volume : volumes) {
        VolumeJob job{store, keyspace, volume, std::nullopt, std::nullopt, index_db,
                      pending.contains(VolumeName{store, keyspace, volume})};
        if (index_trees) job.forward = index_trees->get(layout::global_keys_tree(volume));
        if (volume_trees) job.data = volume_trees->get(volume);
        jobs.push_back(std::move(job));
      }
    }
  }
  return jobs;
}

asio::awaitable<VolumeOutcome> check_volume(VolumeJob job) {
  VolumeCheck check(std::move(job));
  auto work = [&] { return check.run(); };
  auto outcome = co_await on_blocking_pool(work);
  if (!outcome) {
    LOG_ERROR(kGeneralTarget, "{}", outcome.error());
    co_return VolumeOutcome{};
  }
  co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<void> RootPersistent::sync_index_metadata(
    system_structure::persistent_structure::SystemStructurePersisted& registry, const PendingRegistrations& pending) {
  auto& maps = *maps_;
  std::vector<VolumeJob> jobs = collect_jobs(maps, registry, pending);
  const auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<VolumeOutcome>> running;
  running.reserve(jobs.size());
  for (VolumeJob& job : jobs) running.push_back(runtime::spawn(executor, check_volume(job)));

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto joined = co_await running[i].join();
    if (!joined || !joined->usable) continue;
    const VolumeJob& job = jobs[i];
    if (joined->forward && joined->reverse) {
      maps.insert_index_trees(job.store, job.keyspace, layout::global_keys_tree(job.volume), *joined->forward);
      maps.insert_index_trees(job.store, job.keyspace, layout::global_keys_rev_tree(job.volume), *joined->reverse);
    }
    const auto record = traits::keyspace_record::find_record(registry.root_persistent_current, job.store,
                                                                       job.keyspace)
                            .record;
    if (!record || !record->volume_key_counters) continue;
    auto counters = co_await record->volume_key_counters->write();
    auto& pair = (*counters)[job.volume];
    pair.count.store(joined->count);
    pair.sequence.store(joined->sequence);
  }
}

asio::awaitable<void> RootPersistent::cleanup_legacy_indices() {
  auto& maps = *maps_;
  for (const auto& [store, keyspaces] : maps.index_dbs.snapshot()) {
    for (const auto& [keyspace, index_db] : keyspaces->snapshot()) {
      for (const vask::IVec& stored : index_db->tree_names()) {
        const std::string name = functions::to_utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
        if (!layout::is_legacy_index_tree(name)) continue;
        LOG_INFO(kGeneralTarget, "Dropping legacy index tree: {}/{}/{}", store, keyspace, name);
        auto work = [&] { return index_db->drop_tree(stored.bytes()); };
        (void)co_await on_blocking_pool(work);
        if (auto trees = maps.index_tree_map(store, keyspace)) trees->erase(name);
      }
    }
  }
}

}  // namespace kestrova::root_persistent
