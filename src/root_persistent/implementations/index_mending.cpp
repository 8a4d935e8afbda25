/*
 * Compares each listed volume's records with its global-keys registrations and repairs both kinds
 * of difference: records without a registration, and registrations whose record is gone. The
 * constructor lists the volumes, and repeated calls of step() work through them in bounded
 * stretches that resume at the volume's cursor. A stretch reads both trees on the blocking pool,
 * reserves positions from the volume's sequence counter, writes the index entries and then the
 * registrations, and corrects the count last. That order matters: a registration hides a record
 * from later walks, so it must not be stored before the record's index entries.
 */
#include "src/root_persistent/index_mending.hpp"

#include <algorithm>
#include <compare>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_external_utils/json/parse.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_item/structure.hpp"
#include "src/root_persistent/global_keys.hpp"
#include "src/root_persistent/implementations/support.hpp"
#include "src/root_persistent/kv_entries.hpp"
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

// Marks the volume's trees for a rebuild at the next start; blocking.
std::optional<vask::Error> mark_for_rebuild(const vask::Db& index_db, std::uint32_t volume) {
  const std::string marker = layout::global_keys_rebuild_marker(volume);
  auto metadata = index_db.open_tree(layout::kIndexMetadataTree);
  if (!metadata) return metadata.error();
  const vask::Bytes key{reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()};
  // The value is empty because only the key's presence counts: the start-up check looks whether
  // the entry exists.
  if (auto set = metadata->insert(key, vask::IVec()); !set) return set.error();
  // Flushed before returning, so that the marker is on disk by the time the caller drops the
  // volume's counters.
  if (auto flushed = metadata->flush(); !flushed) return flushed.error();
  return std::nullopt;
}

}  // namespace

// One stretch of a volume's walk: read (blocking), positions taken from the counters, then written
// (blocking). What it gathers is bounded by the limits.
class IndexMending::Stretch {
 public:
  Stretch(const Limits& limits, Volume& volume) : limits_(limits), volume_(volume) {}

  // Walks on from the volume's cursor; true once the volume's walk is over. Moves the cursor.
  vask::Result<bool> read(const vask::Tree& data, const vask::Tree& reverse) {
    // Both trees are keyed by record key and walked in key order, so one pass side by side finds
    // every difference. With records A, C and registrations B, C, A is gathered as unregistered, B
    // as deleted, and C matches.
    auto records = entries_after(data, volume_.cursor);
    auto registered = entries_after(reverse, volume_.cursor);
    auto record = records.next();
    auto registration = registered.next();
    std::size_t walked = 0;
    std::size_t bytes = 0;
    while (record || registration) {
      // Tested before an entry is taken, so the last record may overshoot: with a limit of 1000
      // bytes and 900 gathered, a record of 500 is still taken and the walk stops at 1400. The
      // cursor is then on the last entry handled, and the next stretch starts right after it.
      if (walked >= limits_.entries || bytes >= limits_.bytes) return false;
      if (record && !*record) return std::unexpected(record->error());
      if (registration && !*registration) return std::unexpected(registration->error());
      // A side that has run out counts as greater than the other, so what remains on the other
      // side is drained as unregistered or deleted.
      const auto order = !record ? std::strong_ordering::greater
                         : !registration ? std::strong_ordering::less
                                         : compare_keys((*record)->first, (*registration)->first);
      ++walked;
      if (order == std::strong_ordering::equal) {
        volume_.cursor = (*record)->first;
        record = records.next();
        registration = registered.next();
      } else if (order == std::strong_ordering::less) {
        volume_.cursor = (*record)->first;
        // Only unregistered records count towards the byte limit, as only their contents turn into
        // entries held in memory.
        bytes += unregistered(**record);
        record = records.next();
      } else {
        volume_.cursor = (*registration)->first;
        deleted(**registration);
        registration = registered.next();
      }
    }
    return true;
  }

  bool empty() const { return new_keys_.empty() && removed_.empty(); }
  std::uint64_t added() const { return new_keys_.size(); }
  std::uint64_t removed() const { return removed_.size(); }

  // Files the entries gathered, registers the new keys at positions base + 1, ... and unregisters the
  // deleted ones; entries first, so a kill in between leaves work the next walk finds again.
  std::optional<vask::Error> write(const vask::Db& index_db, std::uint64_t base) {
    // The batches are moved out below, so a stretch can be written only once.
    const std::pair<std::string_view, vask::Batch*> trees[] = {
        {layout::kKvTree, &kv_}, {layout::kSchemasTree, &schemas_}, {layout::kTimestampsTree, &timestamps_}};
    for (const auto& [name, batch] : trees) {
      auto tree = index_db.open_tree(name);
      if (!tree) return tree.error();
      // A deleted record's content is gone, so its entries cannot be computed again. The whole
      // tree is scanned for them, which the limits do not bound; a stretch without deletions skips
      // this.
      if (!removed_.empty()) {
        // Every entry of these trees ends with its record's key.
        auto filed = tree->iter();
        while (auto item = filed.next()) {
          if (!*item) return item->error();
          const auto bytes = (*item)->first.bytes();
          // Taking the last kKeyBytes bytes needs at least that many.
          if (bytes.size() < layout::kKeyBytes) continue;
          const auto key = layout::key_from_bytes(bytes.last(layout::kKeyBytes));
          if (key && removed_.contains(*key)) batch->remove(bytes);
        }
      }
      // Within a stretch a key is either new or deleted, so the inserts and removals in one batch
      // do not touch the same entry.
      if (auto applied = tree->apply_batch(std::move(*batch)); !applied) return applied.error();
      if (auto flushed = tree->flush(); !flushed) return flushed.error();
    }
    for (std::size_t i = 0; i < new_keys_.size(); ++i) {
      // The base is the sequence before the reservation: with base 41 and three new keys, the
      // positions are 42, 43 and 44, and the sequence already stands at 44.
      const auto position = layout::position_bytes(base + 1 + i);
      forward_.insert(position, new_keys_[i].bytes());
      reverse_.insert(new_keys_[i].bytes(), position);
    }
    auto forward = index_db.open_tree(layout::global_keys_tree(volume_.volume));
    if (!forward) return forward.error();
    auto reverse = index_db.open_tree(layout::global_keys_rev_tree(volume_.volume));
    if (!reverse) return reverse.error();
    if (auto applied = apply_registrations(*forward, *reverse, std::move(forward_), std::move(reverse_)); !applied) {
      return applied.error();
    }
    for (const vask::Tree* tree : {&*forward, &*reverse}) {
      if (auto flushed = tree->flush(); !flushed) return flushed.error();
    }
    return std::nullopt;
  }

 private:
  // A stored record without a registration: its key and entries are gathered; the bytes it took.
  std::size_t unregistered(const std::pair<vask::IVec, vask::IVec>& stored) {
    const auto& [key_bytes, archived] = stored;
    const auto key = layout::key_from_bytes(key_bytes.bytes());
    if (!key) return 0;  // not a record's entry
    // Gathered before decoding, so a record that cannot be decoded is still registered and later
    // walks do not stop at it again.
    new_keys_.push_back(key_bytes);
    auto record = root_item::RootItem::convert_from_bytes(archived.bytes());
    if (!record) return archived.size();  // logged by the decoder; it has no entries to file
    // A value that is not JSON yields no kv entries, but its schema and timestamps are still
    // filed.
    if (auto value = json::parse(record->value)) {
      layout::for_each_kv_entry(*value, *key, record->timestamps,
                                [&](std::vector<std::uint8_t> entry) { kv_.insert(entry, vask::IVec()); });
    }
    if (record->schema) schemas_.insert(layout::schema_entry(*record->schema, *key), vask::IVec());
    if (record->timestamps) {
      for (const auto& [field, nanoseconds] : *record->timestamps) {
        timestamps_.insert(layout::timestamp_entry(field, nanoseconds, *key), vask::IVec());
      }
    }
    return archived.size();
  }

  // A registration whose record is gone.
  void deleted(const std::pair<vask::IVec, vask::IVec>& registration) {
    const auto& [key_bytes, position] = registration;
    // The reverse tree's value is the forward tree's key, so one registration is enough to remove
    // both sides.
    forward_.remove(position.bytes());
    reverse_.remove(key_bytes.bytes());
    if (const auto key = layout::key_from_bytes(key_bytes.bytes())) removed_.insert(*key);
  }

  const Limits& limits_;
  // A reference into the list of volumes, through which read() moves the cursor that the next
  // stretch resumes from.
  Volume& volume_;
  std::vector<vask::IVec> new_keys_;
  std::set<Key> removed_;
  vask::Batch forward_;
  vask::Batch reverse_;
  vask::Batch kv_;
  vask::Batch schemas_;
  vask::Batch timestamps_;
};

IndexMending::IndexMending(RootPersistent& root,
                           system_structure::persistent_structure::SystemStructurePersisted& registry, Limits limits)
    : root_(root), registry_(registry), limits_(limits) {
  // Only volumes that have counters are listed, since new positions come from them. An empty
  // cursor starts the walk at the first key.
  for (const auto& [store, keyspaces] : registry.root_persistent_current.snapshot()) {
    for (const auto& [keyspace, record] : keyspaces->snapshot()) {
      if (!record->volume_key_counters) continue;
      auto counters = record->volume_key_counters->try_read();
      if (!counters) continue;  // nobody else holds them at start-up
      for (const auto& [volume, pair] : **counters) volumes_.push_back(Volume{.store = store, .keyspace = keyspace, .volume = volume, .cursor = {}, .added = 0, .removed = 0});
    }
  }
}

IndexMending::~IndexMending() = default;

void IndexMending::finish_volume() {
  const Volume& volume = volumes_[next_];
  if (volume.added != 0 || volume.removed != 0) {
    LOG_WARN(kGeneralTarget, "global keys of {}/{} v{}: {} records registered and {} deleted records unregistered",
             volume.store, volume.keyspace, volume.volume, volume.added, volume.removed);
  }
  ++next_;
  if (done()) LOG_INFO(kGeneralTarget, "{}", kMendingDone);
}

// Tells whether work was left when called, not whether any remains: the call that finishes the
// last volume still returns true, and the next one returns false.
asio::awaitable<bool> IndexMending::step() {
  const bool left = !done();
  if (left) co_await mend_stretch();
  co_return left;
}

asio::awaitable<void> IndexMending::mend_stretch() {
  Volume& volume = volumes_[next_];
  auto& maps = root_.maps();
  // Looked up again for each stretch, because the keyspace may have been removed between two
  // steps.
  const Database index_db = maps.index_database(volume.store, volume.keyspace);
  const auto volume_trees = maps.volume_trees(volume.store, volume.keyspace);
  const std::optional<vask::Tree> data = volume_trees ? volume_trees->get(volume.volume) : std::nullopt;
  const auto reverse =
      maps.index_tree(volume.store, volume.keyspace, layout::global_keys_rev_tree(volume.volume));
  const auto record =
      traits::keyspace_record::find_record(registry_.root_persistent_current, volume.store, volume.keyspace).record;
  // A keyspace removed meanwhile, or a volume without records or registrations, has nothing to mend.
  if (!index_db || !data || !reverse || !record || !record->volume_key_counters) {
    finish_volume();
    co_return;
  }

  Stretch stretch(limits_, volume);
  auto read_work = [&] { return stretch.read(*data, *reverse); };
  auto read = co_await on_blocking_pool(read_work);
  // The outer result reports the pool call itself, the inner one the tree walk, whose error is
  // handled below with the write failures.
  if (!read) {
    LOG_ERROR(kGeneralTarget, "{}", read.error());
    finish_volume();
    co_return;
  }
  std::optional<std::string> failure;
  if (!*read) failure = read->error().display();
  auto& counters = *record->volume_key_counters;
  if (!failure && !stretch.empty()) {
    std::optional<std::uint64_t> base;
    {
      auto held = co_await counters.write();
      if (auto pair = held->find(volume.volume); pair != held->end()) {
        // Reserved under the lock before anything is written, so two users of the counter cannot
        // get the same positions. A failed write leaves a gap in them. With only deletions this
        // adds 0 and merely confirms that the counters exist.
        base = pair->second.sequence.fetch_add(stretch.added());
      }
    }
    if (!base) {  // its counters went with a failure of the indexer: rebuilt at the next start
      finish_volume();
      co_return;
    }
    auto write_work = [&] { return stretch.write(*index_db, *base); };
    auto written = co_await on_blocking_pool(write_work);
    if (!written) failure = written.error();
    if (written && *written) failure = (*written)->display();
    if (!failure) {
      volume.added += stretch.added();
      volume.removed += stretch.removed();
      // The lock was released during the write, so the entry is looked up again and may be gone.
      auto held = co_await counters.write();
      if (auto pair = held->find(volume.volume); pair != held->end()) {
        auto& count = pair->second.count;
        const std::uint64_t grown = count.load() + stretch.added();
        // Clamped so the unsigned count cannot wrap: a count of 10 with 2 added and 15 removed
        // gives 12 - min(12, 15) = 0.
        count.store(grown - std::min(grown, stretch.removed()));
      }
    }
  }
  if (failure) {
    LOG_ERROR(kGeneralTarget, "global keys of {}/{} v{}: {}", volume.store, volume.keyspace, volume.volume,
              *failure);
    // The trees no longer follow the records: they get no counters (listings walk the records) and are
    // rebuilt at the next start.
    auto mark_work = [&] { return mark_for_rebuild(*index_db, volume.volume); };
    auto marked = co_await on_blocking_pool(mark_work);
    if (marked && *marked) LOG_ERROR(kGeneralTarget, "{}", (*marked)->display());
    {
      auto held = co_await counters.write();
      held->erase(volume.volume);
    }
    finish_volume();
  } else if (**read) {
    // The walk reached the end of both trees. Otherwise next_ stays, and the next step goes on
    // with this volume from its cursor.
    finish_volume();
  }
}

}  // namespace kestrova::root_persistent
