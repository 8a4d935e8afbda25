/*
 * Reads one keyspace's records chunk by chunk and yields the key and text of those that have a
 * text. Two scans do this, one over memory and one over persistent trees, and scan_keyspace
 * chooses between them. Each takes its snapshot on the first call of next and then moves a stored
 * position forward, so calls must not overlap. For a limit above zero, an empty result means the
 * scan is finished.
 */
#include "src/semantic/backfill/scan.hpp"

#include <cstdint>

#include "src/root_inmemory/structure.hpp"
#include "src/root_item/structure.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/hooks/functions.hpp"
#include "vask/iter.hpp"

namespace kestrova::semantic::backfill {

namespace {

// Holds only the keys of the whole keyspace and looks up each record when its turn comes. The text
// is therefore the one current at lookup, and keys added after the snapshot are not visited.
class InmemoryScan final : public KeyspaceScan {
 public:
  InmemoryScan(std::shared_ptr<root_inmemory::RootInmemory> root, std::string store, std::string keyspace,
               std::optional<std::string> field)
      : root_(std::move(root)), store_(std::move(store)), keyspace_(std::move(keyspace)), field_(std::move(field)) {}

  std::vector<ScanItem> next(std::size_t limit) override {
    if (!keys_) keys_ = snapshot_keys();
    std::vector<ScanItem> items;
    // The limit counts texts, not records. With a limit of 2 and five records of which only the
    // second and fifth have a text, one call reads all five and returns two items.
    while (items.size() < limit && position_ < keys_->size()) {
      const Key key = (*keys_)[position_++];
      auto item = root_->get_item_root_inmemory(store_, keyspace_, key);
      if (!item) continue;  // deleted since the snapshot
      ++scanned_;
      if (auto text = hooks::extract_text(item->value, field_)) items.emplace_back(key, std::move(*text));
    }
    return items;
  }

 private:
  // An unknown keyspace gives an empty list, which ends the scan on its first call.
  std::vector<Key> snapshot_keys() const {
    std::vector<Key> keys;
    const auto volumes = root_->find_keyspace(store_, keyspace_);
    if (!volumes) return keys;
    for (const auto& [volume, records] : volumes->snapshot()) {
      records->for_each([&](const Key& key, const root_inmemory::Record&) { keys.push_back(key); });
    }
    return keys;
  }

  const std::shared_ptr<root_inmemory::RootInmemory> root_;
  const std::string store_;
  const std::string keyspace_;
  const std::optional<std::string> field_;
  // Unset means the snapshot is not yet taken, which differs from a snapshot that holds no keys.
  std::optional<std::vector<Key>> keys_;
  std::size_t position_ = 0;
};

// Walks the volume trees the keyspace has at the first chunk, each in ascending key order, with one
// iterator kept between chunks. Entries the engine cannot read end that volume's walk (the iterator would
// deliver the same failure again); keys that are not 16 bytes are skipped; records that do not decode
// are counted and skipped.
class PersistentScan final : public KeyspaceScan {
 public:
  PersistentScan(std::shared_ptr<root_persistent::RootPersistent> root, std::string store, std::string keyspace,
                 std::optional<std::string> field)
      : root_(std::move(root)), store_(std::move(store)), keyspace_(std::move(keyspace)), field_(std::move(field)) {}

  std::vector<ScanItem> next(std::size_t limit) override {
    if (!volumes_) volumes_ = snapshot_volumes();
    std::vector<ScanItem> items;
    while (items.size() < limit && volume_ < volumes_->size()) {
      // Opened when the walk reaches a volume and kept when the limit ends a call, so the next
      // chunk continues after the last entry read.
      if (!iter_) iter_.emplace((*volumes_)[volume_].iter());
      auto entry = iter_->next();
      // The first test catches a failed read, the second the end of the tree. Either way the
      // iterator is dropped, so the next pass opens one on the following volume.
      if (!entry || !*entry) {
        iter_.reset();
        ++volume_;
        continue;
      }
      const auto key = root_persistent::layout::key_from_bytes((*entry)->first.bytes());
      if (!key) continue;
      // Counted after the key check but before decoding: of three entries, one with a 5-byte key
      // and one that does not decode, two are counted and at most one gives a text.
      ++scanned_;
      auto record = root_item::RootItem::convert_from_bytes((*entry)->second.bytes());
      if (!record) continue;
      if (auto text = hooks::extract_text(record->value, field_)) items.emplace_back(*key, std::move(*text));
    }
    return items;
  }

 private:
  std::vector<vask::Tree> snapshot_volumes() const {
    std::vector<vask::Tree> trees;
    if (const auto volumes = root_->maps().volume_trees(store_, keyspace_)) {
      for (auto& [volume, tree] : volumes->snapshot()) trees.push_back(std::move(tree));
    }
    return trees;
  }

  const std::shared_ptr<root_persistent::RootPersistent> root_;
  const std::string store_;
  const std::string keyspace_;
  const std::optional<std::string> field_;
  std::optional<std::vector<vask::Tree>> volumes_;
  std::size_t volume_ = 0;
  // Declared after volumes_, so it is destroyed before the trees it walks.
  std::optional<vask::Iter> iter_;
};

}  // namespace

std::unique_ptr<KeyspaceScan> scan_keyspace(const records::DataRoots& roots, std::string store, std::string keyspace,
                                            bool persistent, std::optional<std::string> field) {
  if (persistent) {
    return std::make_unique<PersistentScan>(roots.persistent, std::move(store), std::move(keyspace), std::move(field));
  }
  return std::make_unique<InmemoryScan>(roots.inmemory, std::move(store), std::move(keyspace), std::move(field));
}

}  // namespace kestrova::semantic::backfill
