// Start-up maintenance of the index databases: every volume's global-keys trees and their counters, and
// the index trees of the earlier per-field layout.
//
// A volume's trees are trusted only while no rebuild marker is set for it (layout.hpp): the marker is
// written before a rebuild starts and removed once the rebuilt trees are flushed, and it is set when a
// volume's trees cannot be read. A marked volume found at start-up is emptied and rebuilt from its
// records in the background (index_rebuild.hpp), whatever was registered in it meanwhile; one marked
// while the server runs gets no counters until then.
//
// A trusted volume is only counted here, from its reverse tree (global_keys.hpp); after a stop that was
// not clean its trees are checked against its records in the background (index_mending.hpp). An orderly
// stop stores every counted volume's count and sequence; the next start takes them instead of walking the
// trees, but only when that stop was clean, and removes them in any case, so that counts a later kill
// made stale are never read. The removals of an index database are made durable together, with one
// flush once all its volumes are read, and before start-up goes on to take the clean-stop mark.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "src/root_persistent/global_keys.hpp"
#include "src/root_persistent/implementations/support.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "vask/iter.hpp"

namespace kestrova::root_persistent {

using implementations::kGeneralTarget;
using implementations::on_blocking_pool;

namespace {

struct VolumeJob {
  std::string store;
  std::string keyspace;
  std::uint32_t volume = 0;
  std::optional<vask::Tree> forward;
  std::optional<vask::Tree> reverse;
  std::optional<vask::Tree> data;
  Database index_db;
  // Registrations of the volume's keys wait in the write-ahead log.
  bool registrations_pending = false;
  // The counts the last stop stored are those of the trees as they are now.
  bool stored_counts_current = false;
};

struct VolumeOutcome {
  bool usable = false;  // false: no counters, nothing registered
  std::uint64_t count = 0;
  std::uint64_t sequence = 0;
  // The emptied trees of a rebuild, to register.
  std::optional<vask::Tree> forward;
  std::optional<vask::Tree> reverse;
  bool rebuild = false;  // its records are yet to be registered
  // The counts are the stored ones, whose removal is not durable yet.
  bool stored_counts = false;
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
    const auto stored = take_stored_counts(*metadata);
    if (job_.forward && job_.reverse && !marker->has_value()) {
      if (stored && job_.stored_counts_current) {
        return VolumeOutcome{true, stored->count, stored->sequence, {}, {}, false, true};
      }
      return count(*job_.forward, *job_.reverse, *metadata);
    }
    // Trees appear with the volume's first applied registration, so missing ones mean all of them are
    // still in the log, whose replay registers every key again.
    if (!job_.forward && !marker->has_value() && job_.registrations_pending) {
      VolumeOutcome outcome;
      outcome.usable = true;
      return outcome;
    }
    if (!job_.data) return {};
    return prepare_rebuild(*metadata);
  }

  VolumeOutcome failed(const vask::Error& error) {
    LOG_ERROR(kGeneralTarget, "global keys of {}/{} v{}: {}", job_.store, job_.keyspace, job_.volume,
              error.display());
    return {};
  }

  // Walks the trees of a volume whose stored counts could not be made to go durably.
  VolumeOutcome recount() {
    auto metadata = job_.index_db->open_tree(layout::kIndexMetadataTree);
    if (!metadata) return failed(metadata.error());
    return count(*job_.forward, *job_.reverse, *metadata);
  }

 private:
  // The counts the last orderly stop stored for the volume, removed (not yet durably) before they are
  // returned: none when there are none, or they cannot be read or removed.
  std::optional<layout::VolumeCounts> take_stored_counts(const vask::Tree& metadata) {
    const std::string entry = layout::global_keys_counts_entry(job_.volume);
    auto value = metadata.get(text_bytes(entry));
    if (!value) {
      failed(value.error());
      return std::nullopt;
    }
    if (!value->has_value()) return std::nullopt;
    const auto counts = layout::volume_counts_from_bytes((*value)->bytes());
    if (auto removed = metadata.remove(text_bytes(entry)); !removed) {
      failed(removed.error());
      return std::nullopt;
    }
    return counts;
  }

  // Marks the volume for a rebuild at the next start, after `error` made its trees untrustworthy.
  VolumeOutcome failed_marking(const vask::Error& error, const vask::Tree& metadata) {
    VolumeOutcome outcome = failed(error);
    if (auto set = metadata.insert(text_bytes(marker_), vask::IVec()); !set) return failed(set.error());
    if (auto flushed = metadata.flush(); !flushed) return failed(flushed.error());
    return outcome;
  }

  VolumeOutcome count(const vask::Tree& forward, const vask::Tree& reverse, const vask::Tree& metadata) {
    const auto registered = read_registered_keys(forward, reverse);
    if (!registered) return failed_marking(registered.error(), metadata);
    VolumeOutcome outcome;
    outcome.usable = true;
    outcome.count = registered->count;
    if (registered->last_position != 0) outcome.sequence = registered->last_position + 1;
    return outcome;
  }

  // Empties both trees for a rebuild from the records, made in the background (index_rebuild.hpp) while
  // the marker stays set; a volume without records needs none.
  VolumeOutcome prepare_rebuild(const vask::Tree& metadata) {
    const bool records = !job_.data->is_empty();
    if (records) {
      const std::string message =
          fmt::format("Missing index found: {} {} v{}. Restoring...", job_.store, job_.keyspace, job_.volume);
      std::fprintf(stderr, "%s\n", message.c_str());
      LOG_INFO(kGeneralTarget, "{}", message);
    }
    if (records) {
      if (auto set = metadata.insert(text_bytes(marker_), vask::IVec()); !set) return failed(set.error());
    } else if (auto removed = metadata.remove(text_bytes(marker_)); !removed) {
      return failed(removed.error());
    }
    if (auto flushed = metadata.flush(); !flushed) return failed(flushed.error());

    // Left-overs of an interrupted rebuild or of registrations into untrusted trees go first: dropped,
    // which frees their pages at once rather than removing entry after entry.
    auto forward = emptied(layout::global_keys_tree(job_.volume));
    if (!forward) return failed(forward.error());
    auto reverse = emptied(layout::global_keys_rev_tree(job_.volume));
    if (!reverse) return failed(reverse.error());
    return VolumeOutcome{true, 0, 0, std::move(*forward), std::move(*reverse), records};
  }

  vask::Result<vask::Tree> emptied(const std::string& name) const {
    if (auto dropped = job_.index_db->drop_tree(name); !dropped) return std::unexpected(dropped.error());
    return job_.index_db->open_tree(name);
  }

  VolumeJob job_;
  const std::string marker_;
};

std::vector<VolumeJob> collect_jobs(const PersistentMaps& maps,
                                    system_structure::persistent_structure::SystemStructurePersisted& registry,
                                    const PendingRegistrations& pending, bool clean_stop) {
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
        VolumeJob job{store, keyspace, volume, std::nullopt, std::nullopt, std::nullopt, index_db,
                      pending.contains(VolumeName{store, keyspace, volume}), clean_stop};
        if (index_trees) {
          job.forward = index_trees->get(layout::global_keys_tree(volume));
          job.reverse = index_trees->get(layout::global_keys_rev_tree(volume));
        }
        if (volume_trees) job.data = volume_trees->get(volume);
        jobs.push_back(std::move(job));
      }
    }
  }
  return jobs;
}

// The check of `job`, or with `recount` the walk of its trees.
asio::awaitable<VolumeOutcome> check_volume(VolumeJob job, bool recount = false) {
  VolumeCheck check(std::move(job));
  auto work = [&] { return recount ? check.recount() : check.run(); };
  auto outcome = co_await on_blocking_pool(work);
  if (!outcome) {
    LOG_ERROR(kGeneralTarget, "{}", outcome.error());
    co_return VolumeOutcome{};
  }
  co_return std::move(*outcome);
}

// One flush per index database whose volumes took stored counts. Where it fails, those volumes are
// walked instead: counts whose removal may not have reached the disk could be read again, stale, after
// a kill.
asio::awaitable<void> make_count_removals_durable(const std::vector<VolumeJob>& jobs,
                                                  std::vector<VolumeOutcome>& outcomes) {
  std::map<const vask::Db*, std::vector<std::size_t>> taken;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (outcomes[i].stored_counts) taken[jobs[i].index_db.get()].push_back(i);
  }
  for (const auto& [db, volumes] : taken) {
    auto work = [db = db] { return db->default_tree().flush(); };
    auto flushed = co_await on_blocking_pool(work);
    if (flushed && *flushed) continue;
    LOG_ERROR(kGeneralTarget, "removing the stored volume counts: {}",
              flushed ? flushed->error().display() : flushed.error());
    for (const std::size_t i : volumes) {
      auto recount = check_volume(jobs[i], true);
      outcomes[i] = co_await std::move(recount);
    }
  }
}

}  // namespace

asio::awaitable<std::vector<VolumeName>> RootPersistent::sync_index_metadata(
    system_structure::persistent_structure::SystemStructurePersisted& registry, const PendingRegistrations& pending,
    bool clean_stop) {
  auto& maps = *maps_;
  std::vector<VolumeJob> jobs = collect_jobs(maps, registry, pending, clean_stop);
  const auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<VolumeOutcome>> running;
  running.reserve(jobs.size());
  for (VolumeJob& job : jobs) running.push_back(runtime::spawn(executor, check_volume(job)));

  std::vector<VolumeOutcome> outcomes;
  outcomes.reserve(jobs.size());
  for (auto& handle : running) {
    auto joined = co_await handle.join();
    outcomes.push_back(joined ? std::move(*joined) : VolumeOutcome{});
  }
  co_await make_count_removals_durable(jobs, outcomes);

  std::vector<VolumeName> rebuilding;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const VolumeOutcome& outcome = outcomes[i];
    if (!outcome.usable) continue;
    const VolumeJob& job = jobs[i];
    if (outcome.rebuild) rebuilding.push_back(VolumeName{job.store, job.keyspace, job.volume});
    if (outcome.forward && outcome.reverse) {
      maps.insert_index_trees(job.store, job.keyspace, layout::global_keys_tree(job.volume), *outcome.forward);
      maps.insert_index_trees(job.store, job.keyspace, layout::global_keys_rev_tree(job.volume), *outcome.reverse);
    }
    const auto record = traits::keyspace_record::find_record(registry.root_persistent_current, job.store,
                                                                       job.keyspace)
                            .record;
    if (!record || !record->volume_key_counters) continue;
    auto counters = co_await record->volume_key_counters->write();
    auto& pair = (*counters)[job.volume];
    pair.count.store(outcome.count);
    pair.sequence.store(outcome.sequence);
  }
  co_return rebuilding;
}

asio::awaitable<void> RootPersistent::store_volume_counts(
    const system_structure::persistent_structure::SystemStructurePersisted& registry) {
  auto& maps = *maps_;
  for (const auto& [store, keyspaces] : registry.root_persistent_current.snapshot()) {
    for (const auto& [keyspace, record] : keyspaces->snapshot()) {
      const Database index_db = maps.index_database(store, keyspace);
      if (!record->volume_key_counters || !index_db) continue;
      vask::Batch batch;
      {
        auto counters = co_await record->volume_key_counters->read();
        for (const auto& [volume, pair] : *counters) {
          const std::string entry = layout::global_keys_counts_entry(volume);
          batch.insert(text_bytes(entry),
                       layout::volume_counts_bytes({pair.count.load(), pair.sequence.load()}));
        }
      }
      auto work = [&]() -> vask::Result<void> {
        auto metadata = index_db->open_tree(layout::kIndexMetadataTree);
        if (!metadata) return std::unexpected(metadata.error());
        return metadata->apply_batch(std::move(batch));
      };
      auto applied = co_await on_blocking_pool(work);
      if (!applied) {
        LOG_ERROR(kGeneralTarget, "{}", applied.error());
      } else if (!*applied) {
        LOG_ERROR(kGeneralTarget, "volume counts of {}/{}: {}", store, keyspace, applied->error().display());
      }
    }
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
