/*
 * Rebuilds the value index of persistent keyspaces whose index database lacks the current format
 * marker. For such a keyspace it empties the index tree, walks the records of the volume trees and
 * writes the entries of their values in batches. The marker is set last, after the index has been
 * flushed, so a run that stops halfway is repeated in full by the next one.
 */
#include "src/migrations/persistent_index/functions.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "kestrova_external_utils/json/parse.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_item/structure.hpp"
#include "src/root_persistent/kv_entries.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "vask/iter.hpp"

namespace kestrova::migrations::persistent_index {
namespace {

namespace layout = root_persistent::layout;

constexpr std::string_view kLogTarget = "kestrova_bin::migrations::persistent_index";
constexpr std::string_view kFormatKey = "kv_format_version";
constexpr std::uint8_t kFormatVersion = 0x01;
// Entries written per engine batch.
constexpr std::size_t kBatchEntries = 10000;

// Gives callers one general error; the engine's own text survives only in the log.
CustomError engine_failure(const vask::Error& error) {
  LOG_ERROR(kLogTarget, "{}", error.display());
  return CustomError(ErrorKind::InternalSystemError);
}

// A missing marker, an empty or longer one, or another byte all count as not migrated and lead to
// a rebuild.
bool marked_migrated(const std::optional<vask::IVec>& marker) {
  return marker && marker->size() == 1 && marker->bytes()[0] == kFormatVersion;
}

vask::Bytes marker_key() { return {reinterpret_cast<const std::uint8_t*>(kFormatKey.data()), kFormatKey.size()}; }

// Succeeds only once the marker is flushed; the index it vouches for must already be flushed
// before this call.
Result<void> set_marker(const vask::Tree& metadata) {
  const std::array<std::uint8_t, 1> version{kFormatVersion};
  if (auto set = metadata.insert(marker_key(), vask::Bytes(version)); !set) {
    return std::unexpected(engine_failure(set.error()));
  }
  if (auto flushed = metadata.flush(); !flushed) return std::unexpected(engine_failure(flushed.error()));
  return {};
}

// Rebuilds "__kv__" of one keyspace from its volume trees and sets the marker in `metadata`.
Result<void> migrate_keyspace(const vask::Db& index_db, const vask::Tree& metadata,
                              const root_persistent::VolumeTrees& volumes) {
  auto kv = index_db.open_tree(layout::kKvTree);
  if (!kv) return std::unexpected(engine_failure(kv.error()));
  // Clearing first lets a repeated run start from nothing, so entries of an older format or an
  // interrupted run do not linger.
  if (auto cleared = kv->clear(); !cleared) return std::unexpected(engine_failure(cleared.error()));

  vask::Batch batch;
  std::size_t entries = 0;
  const auto apply = [&]() -> Result<void> {
    if (auto applied = kv->apply_batch(std::move(batch)); !applied) {
      return std::unexpected(engine_failure(applied.error()));
    }
    // The old batch was moved from, so a new one is needed before the next insert.
    batch = vask::Batch{};
    entries = 0;
    return {};
  };
  for (const auto& [volume, tree] : volumes.snapshot()) {
    auto records = tree.iter();
    while (auto item = records.next()) {
      if (!*item) return std::unexpected(engine_failure(item->error()));
      const auto& [key_bytes, stored] = **item;
      const auto key = layout::key_from_bytes(key_bytes.bytes());
      // A key that does not decode is skipped, while a record that does not decode ends the
      // migration.
      if (!key) continue;
      auto record = root_item::RootItem::convert_from_bytes(stored.bytes());
      if (!record) return std::unexpected(record.error());
      // A value that is not JSON has no members to index, like any value that is not an object.
      auto value = json::parse(record->value);
      if (!value) continue;
      Result<void> applied;
      layout::for_each_kv_entry(*value, *key, record->timestamps, [&](std::vector<std::uint8_t> entry) {
        // The callback has no way to stop the walk over a record's entries, so after a failed
        // batch the rest are dropped and the error is returned below.
        if (!applied) return;
        batch.insert(entry, vask::IVec());
        // With 25,000 entries this writes two batches of 10,000 and leaves 5,000 for the write
        // after the loops.
        if (++entries == kBatchEntries) applied = apply();
      });
      if (!applied) return applied;
    }
  }
  if (entries > 0) {
    if (auto applied = apply(); !applied) return applied;
  }
  if (auto flushed = kv->flush(); !flushed) return std::unexpected(engine_failure(flushed.error()));
  return set_marker(metadata);
}

}  // namespace

Result<std::size_t> migrate_all(const root_persistent::RootPersistent& root) {
  const auto& maps = root.maps();
  std::size_t migrated = 0;
  for (const auto& [store, keyspaces] : maps.root_dbs.snapshot()) {
    for (const auto& [keyspace, data_db] : keyspaces->snapshot()) {
      const root_persistent::Database index_db = maps.index_database(store, keyspace);
      if (!index_db) return std::unexpected(CustomError(ErrorKind::InternalSystemError));
      const auto volumes = maps.volume_trees(store, keyspace);
      if (!volumes) return std::unexpected(CustomError(ErrorKind::InternalSystemError));
      auto metadata = index_db->open_tree(layout::kIndexMetadataTree);
      if (!metadata) return std::unexpected(engine_failure(metadata.error()));
      auto marker = metadata->get(marker_key());
      if (!marker) return std::unexpected(engine_failure(marker.error()));
      if (marked_migrated(*marker)) continue;
      // The first failure ends the scan; keyspaces finished before it keep their markers and are
      // passed over next time.
      if (auto done = migrate_keyspace(*index_db, *metadata, *volumes); !done) return std::unexpected(done.error());
      LOG_INFO(kLogTarget, "migrated persistent KV index for {}/{}", store, keyspace);
      ++migrated;
    }
  }
  return migrated;
}

// Touches the marker alone, so it must not be used on a keyspace that holds entries of an older
// format: migrate_all would then skip it.
Result<void> mark_current(const root_persistent::RootPersistent& root, const std::string& store,
                          const std::string& keyspace) {
  const root_persistent::Database index_db = root.maps().index_database(store, keyspace);
  if (!index_db) return std::unexpected(CustomError(ErrorKind::InternalSystemError));
  auto metadata = index_db->open_tree(layout::kIndexMetadataTree);
  if (!metadata) return std::unexpected(engine_failure(metadata.error()));
  return set_marker(*metadata);
}

}  // namespace kestrova::migrations::persistent_index
