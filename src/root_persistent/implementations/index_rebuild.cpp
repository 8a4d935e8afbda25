#include "src/root_persistent/index_rebuild.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_persistent/implementations/support.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "vask/batch.hpp"
#include "vask/iter.hpp"

namespace kestrova::root_persistent {

using implementations::compare_keys;
using implementations::entries_after;
using implementations::kGeneralTarget;
using implementations::on_blocking_pool;

namespace {

// The volume's trees as start-up registered them, found afresh for each stretch; some are missing once
// its keyspace went.
struct RebuildTrees {
  std::optional<vask::Tree> data;
  std::optional<vask::Tree> forward;
  std::optional<vask::Tree> reverse;
  Database index_db;

  bool complete() const { return data && forward && reverse && index_db; }
};

RebuildTrees trees_of(const PersistentMaps& maps, const VolumeName& name) {
  RebuildTrees trees;
  if (const auto volumes = maps.volume_trees(name.store, name.keyspace)) trees.data = volumes->get(name.volume);
  trees.forward = maps.index_tree(name.store, name.keyspace, layout::global_keys_tree(name.volume));
  trees.reverse = maps.index_tree(name.store, name.keyspace, layout::global_keys_rev_tree(name.volume));
  trees.index_db = maps.index_database(name.store, name.keyspace);
  return trees;
}

// The records after `cursor` that have no registration yet, at most `limit` records walked; blocking.
class RebuildStretch {
 public:
  RebuildStretch(std::size_t limit, std::optional<vask::IVec>& cursor) : limit_(limit), cursor_(cursor) {}

  // Walks the reverse tree beside the records (both in key order); true once the volume's records are
  // all walked. Moves the cursor.
  vask::Result<bool> read(const vask::Tree& data, const vask::Tree& reverse) {
    auto records = entries_after(data, cursor_);
    auto registered = entries_after(reverse, cursor_);
    auto registration = registered.next();
    for (std::size_t walked = 0; walked < limit_; ++walked) {
      auto record = records.next();
      if (!record) return true;
      if (!*record) return std::unexpected(record->error());
      const vask::IVec& key = (*record)->first;
      cursor_ = key;
      if (key.size() != layout::kKeyBytes) continue;  // not a record's entry
      while (registration) {
        if (!*registration) return std::unexpected(registration->error());
        if (compare_keys((*registration)->first, key) >= 0) break;
        registration = registered.next();
      }
      if (registration && compare_keys((*registration)->first, key) == 0) continue;  // registered meanwhile
      new_keys_.push_back(key);
    }
    return false;
  }

  std::uint64_t size() const { return new_keys_.size(); }

  // The keys at positions base + 1, ... in both trees; made durable when the volume is complete.
  std::optional<vask::Error> write(const vask::Tree& forward, const vask::Tree& reverse, std::uint64_t base) const {
    vask::Batch forward_batch;
    vask::Batch reverse_batch;
    for (std::size_t i = 0; i < new_keys_.size(); ++i) {
      const auto position = layout::position_bytes(base + 1 + i);
      forward_batch.insert(position, new_keys_[i].bytes());
      reverse_batch.insert(new_keys_[i].bytes(), position);
    }
    if (auto applied = forward.apply_batch(std::move(forward_batch)); !applied) return applied.error();
    if (auto applied = reverse.apply_batch(std::move(reverse_batch)); !applied) return applied.error();
    return std::nullopt;
  }

 private:
  const std::size_t limit_;
  std::optional<vask::IVec>& cursor_;
  std::vector<vask::IVec> new_keys_;
};

// Positions for the stretch's keys from the volume's counters, written to its trees; the failure, if any.
asio::awaitable<std::optional<std::string>> register_stretch(const RebuildStretch& stretch, std::uint32_t volume,
                                                             traits::keyspace_record::KeyspaceRecord& record,
                                                             const RebuildTrees& trees) {
  std::optional<std::uint64_t> base;
  {
    auto held = co_await record.volume_key_counters->write();
    if (auto pair = held->find(volume); pair != held->end()) {
      base = pair->second.sequence.fetch_add(stretch.size());
      pair->second.count.fetch_add(stretch.size());
    }
  }
  if (!base) co_return std::string("its counters are gone");
  auto work = [&] { return stretch.write(*trees.forward, *trees.reverse, *base); };
  auto written = co_await on_blocking_pool(work);
  if (!written) co_return written.error();
  if (*written) co_return (*written)->display();
  co_return std::nullopt;
}

// Both trees flushed, then the marker removed; the failure, if any.
asio::awaitable<std::optional<std::string>> complete_volume(std::uint32_t volume, const RebuildTrees& trees) {
  auto work = [&]() -> std::optional<vask::Error> {
    for (const vask::Tree* tree : {&*trees.forward, &*trees.reverse}) {
      if (auto flushed = tree->flush(); !flushed) return flushed.error();
    }
    auto metadata = trees.index_db->open_tree(layout::kIndexMetadataTree);
    if (!metadata) return metadata.error();
    const std::string marker = layout::global_keys_rebuild_marker(volume);
    if (auto removed = metadata->remove({reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()});
        !removed) {
      return removed.error();
    }
    if (auto flushed = metadata->flush(); !flushed) return flushed.error();
    return std::nullopt;
  };
  auto completed = co_await on_blocking_pool(work);
  if (!completed) co_return completed.error();
  if (*completed) co_return (*completed)->display();
  co_return std::nullopt;
}

}  // namespace

IndexRebuild::IndexRebuild(RootPersistent& root,
                           system_structure::persistent_structure::SystemStructurePersisted& registry,
                           std::vector<VolumeName> volumes, Limits limits)
    : root_(root), registry_(registry), limits_(limits) {
  volumes_.reserve(volumes.size());
  for (VolumeName& name : volumes) volumes_.push_back(Volume{.name = std::move(name), .cursor = {}, .numbered = 0});
}

IndexRebuild::~IndexRebuild() = default;

asio::awaitable<bool> IndexRebuild::step() {
  const bool left = !done();
  if (left) co_await rebuild_stretch();
  co_return left;
}

asio::awaitable<void> IndexRebuild::rebuild_stretch() {
  Volume& volume = volumes_[next_];
  const VolumeName& name = volume.name;
  const RebuildTrees trees = trees_of(root_.maps(), name);
  const auto record =
      traits::keyspace_record::find_record(registry_.root_persistent_current, name.store, name.keyspace).record;
  if (!trees.complete() || !record || !record->volume_key_counters) {
    ++next_;  // the keyspace or the volume went meanwhile
    co_return;
  }

  RebuildStretch stretch(limits_.entries, volume.cursor);
  auto read_work = [&] { return stretch.read(*trees.data, *trees.reverse); };
  auto read = co_await on_blocking_pool(read_work);
  std::optional<std::string> failure;
  if (!read) failure = read.error();
  if (read && !*read) failure = read->error().display();
  if (!failure && stretch.size() != 0) failure = co_await register_stretch(stretch, name.volume, *record, trees);
  if (!failure) volume.numbered += stretch.size();
  if (failure) {
    LOG_ERROR(kGeneralTarget, "global keys of {}/{} v{}: {}", name.store, name.keyspace, name.volume, *failure);
    // The trees are incomplete: the volume keeps no counters, so no index count is shown for it, and its
    // marker, set since start-up, has it rebuilt at the next start.
    auto held = co_await record->volume_key_counters->write();
    held->erase(name.volume);
    ++next_;
    co_return;
  }
  if (!**read) co_return;

  // The trees are whole either way; a marker that stays only costs another rebuild at the next start.
  const auto incomplete = co_await complete_volume(name.volume, trees);
  if (incomplete) {
    LOG_ERROR(kGeneralTarget, "global keys of {}/{} v{}: {}", name.store, name.keyspace, name.volume, *incomplete);
  } else {
    LOG_INFO(kGeneralTarget, "global keys of {}/{} v{} restored: {} records", name.store, name.keyspace, name.volume,
             volume.numbered);
  }
  ++next_;
}

}  // namespace kestrova::root_persistent
