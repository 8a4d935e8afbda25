// The record operations of persistent keyspaces: inserts (one record, or a chunk in one engine batch),
// reads, key listings, depending keys and removals.
#include <algorithm>
#include <iterator>
#include <limits>
#include <span>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/generic.hpp"
#include "src/monotonic_counter/key_generator.hpp"
#include "src/root_item/functions.hpp"
#include "src/root_persistent/implementations/records.hpp"
#include "src/root_persistent/implementations/support.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/traits/enforced_schemas/structure.hpp"
#include "src/traits/memory_usage/functions.hpp"
#include "vask/batch.hpp"
#include "vask/iter.hpp"

namespace kestrova::root_persistent {
namespace {

using implementations::engine_failure;
using implementations::index_value_of;
using implementations::kCrudTarget;
using implementations::keyspace_level;
using implementations::link;
using implementations::Link;
using implementations::resolve_links;
using implementations::shape_value;
using implementations::ShapedValue;
using implementations::satisfies_schema;
using implementations::unlink;
using implementations::volume_missing;
using monotonic_counter::KeyGenerator;
using keyspace_common::InsertOutcome;
using root_item::RootItem;
using keyspace_common::ResultOrder;

CustomError missing_store(const std::string& store) { return CustomError::store_not_found(store); }

// Expiry and depending keys stay absent from the archive. Records that point to this one are kept
// as separate entries in the default tree of its keyspace's database, where
// list_depending_keys_root_persistent reads them, so a new pointer to a record does not rewrite
// that record.
Result<std::vector<std::uint8_t>> encode(const ShapedValue& shaped, const std::optional<std::string>& schema) {
  const RootItem item{.schema = schema,
                      .value = shaped.text,
                      .pointers = shaped.pointers,
                      .timestamps = shaped.timestamp_map()};
  return item.convert_to_bytes();
}

// Takes a record just written out again; false (logged) when that fails.
bool take_back(const VolumeTrees& trees, std::uint32_t volume, Key key) {
  // The result has two layers: the outer one is empty when the volume has no tree, the inner one
  // carries the engine's error. A key that was already gone counts as taken back.
  auto removed = trees.with(volume, [key](const vask::Tree& tree) { return tree.remove(layout::key_bytes(key)); });
  if (removed && !*removed) LOG_ERROR(kCrudTarget, "{}", removed->error().display());
  return removed && *removed;
}

// ---- Reads ----

// The record of `key` as its volume tree in `trees` holds it, decoded; none when the tree has no such key.
// "Internal volume not found {}", "Unable to retrieve the value" (logged) when the engine cannot read it,
// "Value parsing error" when its bytes do not decode.
Result<std::optional<RootItem>> read_item(const VolumeTrees& trees, Key key) {
  // The volume is derived from the key itself, so no index is needed to find a record; a client
  // key such as 7, being below 2^32, is looked for in volume 0.
  auto tree = trees.get(key_volume(key));
  if (!tree) return std::unexpected(volume_missing(key_volume(key)));
  auto bytes = tree->get(layout::key_bytes(key));
  if (!bytes) return std::unexpected(engine_failure(kCrudTarget, bytes.error(), ErrorKind::RetrieveValueFailed));
  // Absence is a value here and not an error, because callers answer it differently: a direct read
  // reports the key as not found, a pointer read reports the pointer, and
  // current_record_root_persistent passes the empty optional on.
  if (!*bytes) return std::nullopt;
  auto item = RootItem::convert_from_bytes((*bytes)->bytes());
  if (!item) return std::unexpected(item.error());
  return std::move(*item);
}

// Follows one level only. The pointed record's own pointer fields stay as its stored text has
// them, so records that point to each other cannot cause endless expansion.
Result<nlohmann::json> pointed_value(const root_inmemory::NameMap<VolumeTrees>& keyspaces,
                                     const std::string& keyspace, Key key) {
  auto trees = root_inmemory::find_level(keyspaces, keyspace);
  if (!trees) return std::unexpected(CustomError::pointer_keyspace_not_found(keyspace));
  auto item = read_item(*trees, key);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::unexpected(CustomError::pointer_not_found(key_to_string(key)));
  return implementations::parse_json_text((*item)->value, kCrudTarget);
}

// The record's value shaped by the read options; pointed records are read from `keyspaces`, the volume
// trees of the record's store. Without options the caller gives the stored text as it is.
Result<std::string> expand_item_value(const RootItem& item, const root_inmemory::NameMap<VolumeTrees>& keyspaces,
                                      Key key, ValueOptions options) {
  // Text that does not parse as JSON is carried on as a JSON string, so it can still be wrapped
  // together with its key.
  auto parsed = traits::convert_string_to_json_value(item.value);
  nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json(item.value);
  const bool resolve = options.with_pointers || options.pointers_metadata;
  // A pointer replaces the field of its name, which needs an object; a value of another type goes
  // on without expansion, whatever the options ask for.
  if (resolve && item.pointers && !item.pointers->empty() && value.is_object()) {
    for (const auto& [field, target] : *item.pointers) {
      std::optional<nlohmann::json> shown;
      if (options.with_pointers) {
        auto pointed = pointed_value(keyspaces, target.first, target.second);
        // One target that cannot be read fails the whole value. A direct read returns that error,
        // while a key listing leaves the record out.
        if (!pointed) return std::unexpected(pointed.error());
        shown = std::move(*pointed);
      }
      // With metadata alone, `shown` is still empty at this point, so the target's keyspace and
      // key are given without reading the pointed record. With both options the value just read is
      // handed over too.
      if (options.pointers_metadata) {
        shown = keyspace_common::with_pointer_metadata(std::move(shown), target.first, target.second);
      }
      value[field] = std::move(*shown);
    }
  }
  // The wrapper goes on last, so expanded pointer fields end up inside __value__ and not beside
  // it.
  if (options.key_included) value = nlohmann::json{{"__key__", key_to_string(key)}, {"__value__", std::move(value)}};
  return implementations::write_json_text(value, kCrudTarget);
}

}  // namespace

Result<RootPersistent::RecordCount> RootPersistent::count_records_root_persistent(const std::string& store,
                                                                               const std::string& keyspace) const {
  auto trees = keyspace_level(maps_->root_trees, store, keyspace);
  if (!trees) return std::unexpected(trees.error());
  RecordCount count;
  const auto volumes = (*trees)->snapshot();
  for (const auto& [volume, tree] : volumes) {
    const std::uint64_t len = tree.len();
    // Saturates instead of wrapping: if the sum stands 5 below the maximum and a tree holds 10
    // records, 10 > 5 selects the maximum.
    count.len = len > std::numeric_limits<std::uint64_t>::max() - count.len ? std::numeric_limits<std::uint64_t>::max()
                                                                            : count.len + len;
  }
  // One volume is left out of the number, so volumes 0, 1 and 2 give 2; the empty case is split
  // off because the unsigned subtraction would wrap.
  count.volumes = volumes.empty() ? 0 : volumes.size() - 1;
  return count;
}

Result<std::string> RootPersistent::get_value_root_persistent(const std::string& store, const std::string& keyspace,
                                                              Key key, ValueOptions options) const {
  // The store's whole level is kept, not just the one keyspace, because pointers in the value may
  // lead to other keyspaces of the same store.
  auto keyspaces = root_inmemory::find_level(maps_->root_trees, store);
  if (!keyspaces) return std::unexpected(missing_store(store));
  auto trees = root_inmemory::find_level(*keyspaces, keyspace);
  if (!trees) return std::unexpected(CustomError::keyspace_not_found(keyspace));
  auto item = read_item(*trees, key);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::unexpected(CustomError::key_not_found(key_to_string(key)));
  // Without options the stored text goes out byte for byte. Any option sends it through a JSON
  // parse and rewrite, which need not reproduce the writer's spacing.
  if (!options.any()) return std::move((*item)->value);
  return expand_item_value(**item, *keyspaces, key, options);
}

Result<std::optional<RootItem>> RootPersistent::current_record_root_persistent(const std::string& store,
                                                                                const std::string& keyspace,
                                                                                Key key) const {
  auto trees = keyspace_level(maps_->root_trees, store, keyspace);
  if (!trees) return std::unexpected(trees.error());
  return read_item(**trees, key);
}

// Lines the selected volumes up as one long list in walking order and returns the window from
// `start` up to but not including `stop`. Both count records across volumes, not within each one.
// The result holds key texts, or values shaped by `value_options` when these are given.
Result<std::vector<std::string>> RootPersistent::get_keys_root_persistent(
    const std::string& store, const std::string& keyspace, std::uint64_t start, std::uint64_t stop,
    ResultOrder order, const std::vector<std::string>& volumes, bool latest_volume,
    std::optional<ValueOptions> value_options,
    const system_structure::persistent_structure::SystemStructurePersisted& registry) const {
  // A stop of 0 sets no upper end, so it is accepted only together with named volumes or a request
  // for the latest one.
  if (stop == 0 && volumes.empty() && !latest_volume) return std::unexpected(CustomError(ErrorKind::InvalidKeyRange));
  auto keyspaces = root_inmemory::find_level(maps_->root_trees, store);
  if (!keyspaces) return std::unexpected(missing_store(store));
  auto trees = root_inmemory::find_level(*keyspaces, keyspace);
  if (!trees) return std::unexpected(CustomError::keyspace_not_found(keyspace));
  const bool descending = order != ResultOrder::Ascending;

  std::vector<std::uint32_t> known;
  // The numbers are sorted here because the binary search and `known.back()`, taken as the latest
  // volume, both need ascending order.
  for (const auto& [volume, tree] : trees->snapshot()) known.push_back(volume);
  std::ranges::sort(known);
  std::vector<std::uint32_t> selection;
  for (const std::uint32_t volume : keyspace_common::parse_volume_list(volumes)) {
    if (std::ranges::binary_search(known, volume)) selection.push_back(volume);
  }
  if (latest_volume && !known.empty()) selection.push_back(known.back());
  std::ranges::sort(selection);
  // Naming the latest volume and also setting latest_volume would list it twice. Since std::unique
  // drops only neighbouring duplicates, the sort has to come first.
  selection.erase(std::unique(selection.begin(), selection.end()), selection.end());
  // No volume named: every volume but 0, where client keys below 2^32 live.
  if (selection.empty()) std::ranges::copy_if(known, std::back_inserter(selection), [](auto v) { return v != 0; });
  // Reversing the volumes here and walking each from its end below turn the whole listing round;
  // either step alone would give a mixed order.
  if (descending) std::ranges::reverse(selection);

  // Settles empty windows first, which also keeps `stop - start` below from wrapping. Start 10 and
  // stop 25 give a limit of 15; 0 and 0 pass this test and mean no limit.
  if (stop < start || (stop == start && stop != 0)) return std::vector<std::string>{};
  const std::uint64_t limit = start == 0 && stop == 0 ? std::numeric_limits<std::uint64_t>::max() : stop - start;

  // Checks that the registry knows the keyspace and holds its volume key counters; the counters
  // themselves play no part in finding the window.
  auto lookup = traits::keyspace_record::find_record(registry.root_persistent_current, store, keyspace);
  if (!lookup.store_found) return std::unexpected(missing_store(store));
  if (!lookup.record) return std::unexpected(CustomError::keyspace_not_found(keyspace));
  if (!lookup.record->volume_key_counters) return std::unexpected(CustomError(ErrorKind::InternalSystemError));

  // Each volume is walked: its global-key positions are not known to follow key order (registration
  // follows the order in which the index work was applied), so they cannot say where a window begins.
  std::vector<std::string> listed;
  // `offset` is the number of records in the volumes already passed. `produced` counts the records
  // taken into the window, including those that later yield no text.
  std::uint64_t offset = 0;
  std::uint64_t produced = 0;
  for (const std::uint32_t volume : selection) {
    if (produced >= limit) break;
    auto tree = trees->get(volume);
    if (!tree) return std::unexpected(CustomError(ErrorKind::InternalSystemError));
    // With volumes of 100 and 50 records, start 120 and stop 130, the first volume ends at 100 and
    // is passed over without a walk. The second ends at 150, so 20 entries are skipped there and a
    // budget of 10 remains.
    const std::uint64_t end = offset + tree->len();
    if (end <= start) {
      offset = end;
      continue;
    }
    // Non-zero only in the first volume that is entered: afterwards `offset` lies beyond `start`.
    std::uint64_t skip = start > offset ? start - offset : 0;
    std::uint64_t budget = limit - produced;
    vask::Iter entries = tree->iter();
    while (budget > 0) {
      auto entry = descending ? entries.next_back() : entries.next();
      if (!entry) break;
      if (!*entry) {
        // An unreadable entry uses up budget, so the loop ends even if the iterator keeps
        // returning errors.
        --budget;
        continue;
      }
      if (skip > 0) {
        --skip;
        continue;
      }
      // Counted before the value is decoded or expanded. A record that fails there leaves the list
      // shorter than the window, but does not pull a later record into it, so neighbouring windows
      // do not overlap.
      --budget;
      ++produced;
      const auto& [stored_key, bytes] = **entry;
      const std::optional<Key> key = layout::key_from_bytes(stored_key.bytes());
      if (!value_options) {
        if (key) listed.push_back(key_to_string(*key));
        continue;
      }
      auto item = RootItem::convert_from_bytes(bytes.bytes());
      if (!item) continue;
      auto value = expand_item_value(*item, *keyspaces, key.value_or(0), *value_options);
      if (value) listed.push_back(std::move(*value));
    }
    // `end` was fixed before the walk, so records written to this volume meanwhile do not shift
    // the window in the next one.
    offset = end;
  }
  return listed;
}

// Groups the keys of the records that point to `key` by the name stored with each entry. The key
// itself is not looked up: without such entries the result is an empty map and not an error,
// whether or not the record exists.
Result<std::map<std::string, std::vector<Key>>> RootPersistent::list_depending_keys_root_persistent(
    const std::string& store, const std::string& keyspace, Key key) const {
  auto database = keyspace_level(maps_->root_dbs, store, keyspace);
  if (!database) return std::unexpected(database.error());
  std::map<std::string, std::vector<Key>> depending;
  // Entry keys start with the pointed record's key and continue with the depending record's key,
  // so one prefix scan finds them together without reading any record.
  vask::Iter entries = (*database)->default_tree().scan_prefix(layout::key_bytes(key));
  while (auto entry = entries.next()) {
    if (!*entry) continue;
    const auto& [record_key, value] = **entry;
    const auto bytes = record_key.bytes();
    // Entries of another length are passed over. The unchecked dereference of key_from_bytes below
    // relies on this test.
    if (bytes.size() != layout::kDependingKeyBytes) continue;
    auto pair = root_item::functions::read_text_pair(value.bytes());
    if (!pair) continue;
    depending[pair->first].push_back(*layout::key_from_bytes(bytes.subspan(layout::kKeyBytes)));
  }
  return depending;
}

// Consults only the in-memory map of open index trees, so it reads nothing from the engine;
// find_data_keyspace does the same for the map of databases.
Result<void> RootPersistent::find_index_keyspace(const std::string& store, const std::string& keyspace) const {
  auto trees = keyspace_level(maps_->index_trees, store, keyspace);
  if (!trees) return std::unexpected(trees.error());
  return {};
}

Result<void> RootPersistent::find_data_keyspace(const std::string& store, const std::string& keyspace) const {
  auto database = keyspace_level(maps_->root_dbs, store, keyspace);
  if (!database) return std::unexpected(database.error());
  return {};
}

// Whatever can refuse the record without writing runs first: shaping, schema, encoding, key and
// pointer targets. After the write only the linking can still fail, and then the record is removed
// again. The order matters, because a check moved behind the write would need its own undo.
asio::awaitable<Result<InsertOutcome>> RootPersistent::insert_key_value_root_persistent(
    keyspace_common::InsertInput input, monotonic_counter::MonotonicCounter& counter,
    system_structure::persistent_structure::SystemStructurePersisted& registry) {
  // These refer into `input`, a by-value parameter kept in the coroutine frame, so they stay valid
  // across the co_await. Only the value is moved out of it below.
  const std::string& store = *input.store;
  const std::string& keyspace = *input.keyspace;
  auto trees = keyspace_level(maps_->root_trees, store, keyspace);
  if (!trees) co_return std::unexpected(trees.error());

  auto shaped = shape_value(std::move(input.value), false);
  if (!shaped) co_return std::unexpected(shaped.error());
  if (input.schema) {
    // The value is compared only when the registry returns a definition. The schema's name is
    // stored in the record in either case.
    auto definition = co_await registry.enforced_schemas.is_schema_enforced(store, keyspace, *input.schema);
    if (definition && !satisfies_schema(*shaped, *definition)) {
      co_return std::unexpected(CustomError(ErrorKind::SchemaMismatch));
    }
  }
  auto bytes = encode(*shaped, input.schema);
  if (!bytes) co_return std::unexpected(bytes.error());

  // A client key names its own volume, as in memory; an ordered key is taken in the current volume.
  Result<monotonic_counter::OrderedKey> new_key;
  if (input.custom_key) {
    new_key = KeyGenerator::get_new_custom_key(*input.custom_key);
  } else {
    auto current = traits::memory_usage::get_current_volume(registry.root_persistent_current, store, keyspace);
    if (!current) co_return std::unexpected(current.error());
    new_key = KeyGenerator::get_new_ordered_key(counter, *current);
  }
  if (!new_key) co_return std::unexpected(new_key.error());
  const Key key = new_key->key;
  const std::uint32_t volume = key_volume(key);
  // A client key can name a volume that is not open, which is refused here before any pointer is
  // resolved. The write below checks again, since the volume could go away in between.
  if (!(*trees)->contains(volume)) co_return std::unexpected(volume_missing(volume));

  // Every pointer target is checked before the record is written, so a refused record never appears.
  auto links = resolve_links(*maps_, store, shaped->pointers);
  if (!links) co_return std::unexpected(links.error());

  const auto key_bytes = layout::key_bytes(key);
  auto written = (*trees)->with(volume, [&](const vask::Tree& tree) {
    // Swapping from `nullopt` stores the bytes only if the key is absent. Test and write are one
    // atomic step, so of two inserts racing for the same client key one succeeds and the other
    // gets KeyAlreadyExists.
    return tree.compare_and_swap(key_bytes, std::nullopt, vask::IVec(*bytes));
  });
  // Three layers are peeled off in turn: no tree for the volume, an engine error, and a swap
  // refused because the key was already there.
  if (!written) co_return std::unexpected(volume_missing(volume));
  if (!*written) co_return std::unexpected(engine_failure(kCrudTarget, written->error()));
  if (!**written) co_return std::unexpected(CustomError(ErrorKind::KeyAlreadyExists));

  // RollbackFailed tells the caller that the record may still be stored although the insert
  // failed. With the link's own error the record has been taken out again.
  if (auto linked = link(*links, keyspace, key); !linked) {
    if (!take_back(**trees, volume, key)) co_return std::unexpected(CustomError(ErrorKind::RollbackFailed));
    co_return std::unexpected(linked.error());
  }
  // Announced once the insert stands.
  broadcasts_->announce(input.store, input.keyspace, volume, key, shaped->text);
  // The size is the archive's length plus a fixed overhead. Bulk insert and removal use the same
  // sum, so removing an unchanged record reports the size its insert reported.
  co_return InsertOutcome{.key = key,
                          .index_value = index_value_of(*shaped),
                          .timestamps = shaped->timestamp_map(),
                          .size = bytes->size() + keyspace_common::kRecordOverhead,
                          .volume = volume};
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

// Writes the chunk to one volume in a single batch and sorts the values into standing records and
// `failed`, which holds the original texts. With all_or_nothing one refused value or failed link
// puts every value into `failed`. An error return is kept for failures that concern the whole
// call, such as a missing keyspace or an engine error.
asio::awaitable<Result<RootPersistent::BulkInsert>> RootPersistent::bulk_insert_root_persistent(
    std::vector<std::string> values, root_inmemory::SharedText store, root_inmemory::SharedText keyspace,
    std::optional<std::string> schema, std::uint32_t volume, bool all_or_nothing,
    monotonic_counter::MonotonicCounter& counter,
    system_structure::persistent_structure::SystemStructurePersisted& registry) {
  std::optional<nlohmann::json> definition;
  if (schema) definition = co_await registry.enforced_schemas.is_schema_enforced(*store, *keyspace, *schema);

  // The chunk's records as they go into the batch, with what their follow-up needs.
  struct Prepared {
    Key key = 0;
    // Position in `values`. Refused values are not in `prepared`, so the two indexes drift apart:
    // if value 0 is refused, value 1 becomes record 0.
    std::size_t value_index = 0;
    ShapedValue shaped;
    std::vector<Link> links;
    std::size_t size = 0;
  };
  BulkInsert chunk{.keys = {}, .values = {}, .timestamps = {}, .failed = {}, .volume = volume};
  std::vector<Prepared> prepared;
  vask::Batch batch;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A key that cannot be drawn ends the whole call, whereas a bad value only joins `failed`.
    // Nothing has been written at this stage, so returning needs no undo.
    auto new_key = KeyGenerator::get_new_ordered_key(counter, volume);
    if (!new_key) co_return std::unexpected(new_key.error());
    // Passed without a move, because the original text is still needed if the record is refused
    // now or after the write.
    auto shaped = shape_value(values[i], true);
    if (!shaped || (definition && !satisfies_schema(*shaped, *definition))) {
      chunk.failed.push_back(values[i]);
      continue;
    }
    auto links = resolve_links(*maps_, *store, shaped->pointers);
    // An unresolved pointer is carried over as the error of `bytes`, so it and a failed encoding
    // share the branch below.
    auto bytes = links ? encode(*shaped, schema) : Result<std::vector<std::uint8_t>>(std::unexpected(links.error()));
    if (!bytes) {
      chunk.failed.push_back(values[i]);
      continue;
    }
    batch.insert(layout::key_bytes(new_key->key), vask::IVec(*bytes));
    prepared.push_back(Prepared{new_key->key, i, std::move(*shaped), std::move(*links),
                                bytes->size() + keyspace_common::kRecordOverhead});
  }
  // The batch has not been applied yet, so dropping it is the whole undo. The refused texts
  // gathered so far are replaced by the complete input, in its original order.
  if (all_or_nothing && !chunk.failed.empty()) {
    chunk.failed = std::move(values);
    co_return chunk;
  }
  if (prepared.empty()) co_return chunk;

  auto trees = keyspace_level(maps_->root_trees, *store, *keyspace);
  if (!trees) co_return std::unexpected(trees.error());
  // The batch is atomic, so an engine error here leaves no partly written chunk to clear up.
  auto applied = (*trees)->with(volume, [&](const vask::Tree& tree) { return tree.apply_batch(std::move(batch)); });
  if (!applied) co_return std::unexpected(volume_missing(volume));
  if (!*applied) co_return std::unexpected(engine_failure(kCrudTarget, applied->error()));

  // Records whose depending-key records cannot all be written are taken back (with the whole chunk when
  // it is all or nothing); the rest stand and are announced.
  std::vector<bool> standing(prepared.size(), true);
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (link(prepared[i].links, *keyspace, prepared[i].key)) continue;
    if (!all_or_nothing) {
      // A record that cannot be taken back stays, counted and announced, without all its links.
      standing[i] = !take_back(**trees, volume, prepared[i].key);
      continue;
    }
    // The batch wrote every record, but only those before `i` have been linked successfully. If
    // record 2 of 5 fails, records 0 and 1 are unlinked and all five are taken back.
    for (std::size_t j = 0; j < prepared.size(); ++j) {
      if (j < i) unlink(prepared[j].links, prepared[j].key);
      (void)take_back(**trees, volume, prepared[j].key);
    }
    chunk.failed = std::move(values);
    co_return chunk;
  }
  // Runs after every link is settled, so a chunk undone above has announced nothing.
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    Prepared& record = prepared[i];
    if (!standing[i]) {
      chunk.failed.push_back(std::move(values[record.value_index]));
      continue;
    }
    broadcasts_->announce(store, keyspace, volume, record.key, record.shaped.text);
    // Keys, timestamps and values grow in step, so one index names the same record in all three;
    // `size` sums the standing records only.
    chunk.keys.push_back(record.key);
    chunk.timestamps.push_back(record.shaped.timestamp_map());
    chunk.values.emplace_back(index_value_of(record.shaped));
    chunk.size += record.size;
  }
  co_return chunk;
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

// Takes the record out first and works from the bytes the engine hands back, which supply the
// size, the value, the schema and the pointers to clear. No separate read is needed, and two
// removals of one key cannot both report success.
Removal RootPersistent::remove_key_root_persistent(const root_inmemory::SharedText& store,
                                                   const root_inmemory::SharedText& keyspace, Key key) {
  auto trees = keyspace_level(maps_->root_trees, *store, *keyspace);
  if (!trees) return Removal{std::nullopt, trees.error()};
  const std::uint32_t volume = key_volume(key);
  const auto key_bytes = layout::key_bytes(key);
  auto removed = (*trees)->with(volume, [&](const vask::Tree& tree) { return tree.remove(key_bytes); });
  if (!removed) return Removal{std::nullopt, volume_missing(volume)};
  if (!*removed) return Removal{std::nullopt, engine_failure(kCrudTarget, removed->error(), ErrorKind::RemoveKeyFailed)};
  if (!**removed) return Removal{std::nullopt, CustomError::key_not_found(key_to_string(key))};

  // The record is gone: what remains is tidying up, which never undoes the delete. Its index entries and
  // global key are removed by the caller's follow-up.
  const vask::IVec& bytes = ***removed;
  keyspace_common::RemoveOutcome outcome{.key = key, .volume = volume, .size = bytes.size() + keyspace_common::kRecordOverhead};
  // If the bytes do not decode, the removal still succeeds, and the outcome then carries only the
  // key, the volume and the size.
  auto item = RootItem::convert_from_bytes(bytes.bytes());
  if (item) {
    outcome.value = value_types::IndexValue::raw(std::move(item->value));
    outcome.schema = std::move(item->schema);
    outcome.timestamps = std::move(item->timestamps);
    // value_or returns its map by value and the range-for keeps that temporary alive for the loop;
    // a record without pointers gives an empty map.
    for (const auto& [field, target] : item->pointers.value_or(root_item::PointerMap{})) {
      // A pointed keyspace that is gone took the depending-key record with it.
      const Database database = maps_->data_database(*store, target.first);
      if (!database) continue;
      // Builds the entry key with the target first and this record second, the order the prefix
      // scan for depending keys expects. A failure is logged and the next pointer is still
      // handled.
      auto unlinked = database->default_tree().remove(layout::depending_key(target.second, key));
      if (!unlinked) LOG_ERROR(kCrudTarget, "{}", unlinked.error().display());
    }
  }
  // An absent text marks a removal, where the inserts announce the stored text. It is sent even
  // when some of the tidying above has failed, because the record itself is gone.
  broadcasts_->announce(store, keyspace, volume, key, std::nullopt);
  return Removal{std::move(outcome), std::nullopt};
}

}  // namespace kestrova::root_persistent
