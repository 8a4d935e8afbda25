#include "src/semantic/backfill/scan.hpp"

#include "src/root_inmemory/structure.hpp"
#include "src/semantic/hooks/functions.hpp"

namespace kestrova::semantic::backfill {

namespace {

class InmemoryScan final : public KeyspaceScan {
 public:
  InmemoryScan(std::shared_ptr<root_inmemory::RootInmemory> root, std::string store, std::string keyspace,
               std::optional<std::string> field)
      : root_(std::move(root)), store_(std::move(store)), keyspace_(std::move(keyspace)), field_(std::move(field)) {}

  std::vector<ScanItem> next(std::size_t limit) override {
    if (!keys_) keys_ = snapshot_keys();
    std::vector<ScanItem> items;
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
  std::optional<std::vector<Key>> keys_;
  std::size_t position_ = 0;
};

}  // namespace

std::unique_ptr<KeyspaceScan> scan_keyspace(const records::DataRoots& roots, std::string store, std::string keyspace,
                                            bool persistent, std::optional<std::string> field) {
  (void)persistent;
  return std::make_unique<InmemoryScan>(roots.inmemory, std::move(store), std::move(keyspace), std::move(field));
}

}  // namespace kestrova::semantic::backfill
