// Updates of persistent records: the single update merges a JSON object into the stored record, the bulk
// update replaces whole values. Both rewrite a record with a compare-and-swap from the bytes they read and
// work the change out again on what another writer left when it came first, so no concurrent write is
// lost. Both check every new pointer target before writing and move the depending-key records after the
// write, new ones first, so that a pointer search never loses a back-reference; when the move fails the
// record is put back, and its depending-key records with it.
#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "kestrova_external_utils/json/writer.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/generic.hpp"
#include "src/root_persistent/implementations/records.hpp"
#include "src/root_persistent/implementations/support.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/time_parser/functions.hpp"

namespace kestrova::root_persistent {
namespace {

using implementations::engine_failure;
using implementations::kCrudTarget;
using implementations::keyspace_level;
using implementations::Link;
using implementations::put_back;
using implementations::RecordSlot;
using implementations::volume_missing;
using root_inmemory::SharedText;
using keyspace_common::UpdateOutcome;
using root_item::PointerMap;
using root_item::RootItem;
using root_item::TimestampMap;
using value_types::IndexValue;

// The pointers of `from` that `to` lacks or aims at another record.
PointerMap pointers_left(const std::optional<PointerMap>& from, const std::optional<PointerMap>& to) {
  PointerMap left;
  if (!from) return left;
  for (const auto& [field, target] : *from) {
    const bool kept = to && to->contains(field) && to->at(field) == target;
    if (!kept) left.emplace(field, target);
  }
  return left;
}

enum class Landing { Landed, Raced };

// Writes `proposed` (the archive of `after`) over the record's `read` bytes (the archive of `before`),
// read through `record`, and moves the depending-key records of the pointers that differ between the two.
// Nothing is written when a new pointer's target is missing, or when another write came first (Raced).
Result<Landing> rewrite(const RecordSlot& slot, vask::KeyRewrite& record, const vask::IVec& read, const RootItem& before,
                        const RootItem& after, const std::vector<std::uint8_t>& proposed) {
  const PointerMap added = pointers_left(after.pointers, before.pointers);
  PointerMap removed = pointers_left(before.pointers, after.pointers);
  // One depending-key record stands for a (target, pointing record) pair: it stays while another pointer
  // of the record still aims at that target.
  std::erase_if(removed, [&](const auto& entry) {
    return after.pointers && std::ranges::any_of(*after.pointers, [&](const auto& kept) {
             return kept.second == entry.second;
           });
  });
  auto new_links = implementations::resolve_links(slot.maps, slot.store, added);
  if (!new_links) return std::unexpected(new_links.error());

  auto swapped = slot.swap(record, read.bytes(), proposed);
  if (!swapped) return std::unexpected(swapped.error());
  if (!*swapped) return Landing::Raced;

  if (auto linked = implementations::link(*new_links, slot.keyspace, slot.key); !linked) {
    return std::unexpected(put_back(slot, proposed, read.bytes(), linked.error(), [] {}));
  }
  const std::vector<Link> old_links = implementations::existing_links(slot.maps, slot.store, removed);
  for (std::size_t i = 0; i < old_links.size(); ++i) {
    auto unlinked = old_links[i].database->default_tree().remove(layout::depending_key(old_links[i].target, slot.key));
    if (unlinked) continue;
    CustomError cause = engine_failure(kCrudTarget, unlinked.error(), ErrorKind::RemovePointerFailed);
    return std::unexpected(put_back(slot, proposed, read.bytes(), std::move(cause), [&] {
      (void)implementations::link(std::span(old_links).first(i), slot.keyspace, slot.key);
      implementations::unlink(*new_links, slot.key);
    }));
  }
  return Landing::Landed;
}

// A record's parsed value for value indexing: without its timestamp fields.
IndexValue indexed_value(nlohmann::json value, const std::optional<TimestampMap>& timestamps) {
  if (timestamps && value.is_object()) {
    for (const auto& [field, instant] : *timestamps) value.erase(field);
  }
  return IndexValue::parsed(std::move(value));
}

// Leaves out of both maps the fields whose instant did not change, so that the timestamp index work of a
// rewrite never removes an entry it keeps; an emptied map becomes none.
void keep_moved_timestamps(std::optional<TimestampMap>& before, std::optional<TimestampMap>& after) {
  if (before && after) {
    for (auto it = before->begin(); it != before->end();) {
      auto same = after->find(it->first);
      if (same != after->end() && same->second == it->second) {
        after->erase(same);
        it = before->erase(it);
      } else {
        ++it;
      }
    }
  }
  if (before && before->empty()) before.reset();
  if (after && after->empty()) after.reset();
}

UpdateOutcome outcome_for(const RecordSlot& slot, std::size_t stored_size) {
  UpdateOutcome outcome;
  outcome.key = slot.key;
  outcome.volume = slot.volume;
  outcome.previous_size = stored_size + keyspace_common::kRecordOverhead;
  outcome.size = outcome.previous_size;
  return outcome;
}

// ---- The single update's merge ----

struct Merge {
  RootItem before;
  RootItem after;
  // The stored value and the merged one, parsed; none when the stored value is no JSON.
  std::optional<nlohmann::json> value_before;
  std::optional<nlohmann::json> value_after;
  bool changed = false;
  // The update is refused: nothing of it is written.
  bool failed = false;
  TimestampMap old_instants;
  TimestampMap new_instants;
};

Merge refused() {
  Merge merge;
  merge.failed = true;
  return merge;
}

// Timestamp fields of the record that the update gives another instant. A text no layout recognises is
// left to the field merge; one that is recognised but does not parse refuses the update.
bool move_timestamps(Merge& merge, const nlohmann::json& update) {
  if (!merge.after.timestamps) return true;
  for (const auto& [name, value] : update.items()) {
    auto entry = merge.after.timestamps->find(name);
    if (entry == merge.after.timestamps->end() || !value.is_string()) continue;
    auto instant = time_parser::functions::recognise_and_convert(value.get_ref<const std::string&>());
    if (!instant) continue;
    if (!*instant) return false;
    if (**instant == entry->second) continue;
    merge.old_instants[name] = entry->second;
    merge.new_instants[name] = **instant;
    entry->second = **instant;
    merge.changed = true;
  }
  return true;
}

// Pointer fields of the record re-pointed by the update: [keyspace, key text], further elements ignored;
// a shorter array or another value leaves the pointer as it is. The members never reach the value.
bool repoint(Merge& merge, nlohmann::json& update) {
  if (!merge.after.pointers) return true;
  std::vector<std::string> met;
  for (const auto& [name, value] : update.items()) {
    auto pointer = merge.after.pointers->find(name);
    if (pointer == merge.after.pointers->end()) continue;
    met.push_back(name);
    if (!value.is_array() || value.size() < 2) continue;
    std::string keyspace = value[0].is_string() ? value[0].get<std::string>() : std::string();
    if (!value[1].is_string()) return false;
    auto key = parse_decimal_key(value[1].get_ref<const std::string&>());
    if (!key) return false;
    std::pair<std::string, Key> target(std::move(keyspace), *key);
    if (target == pointer->second) continue;
    pointer->second = std::move(target);
    merge.changed = true;
  }
  for (const std::string& name : met) update.erase(name);
  return true;
}

// Replaces and adds the update's members in the stored object; false when a member is new and new fields
// are not allowed. Shallow: a nested object replaces the stored one whole; null is stored as null.
bool merge_fields(Merge& merge, nlohmann::json& stored, const nlohmann::json& update, bool allow_new_fields) {
  for (const auto& [name, value] : update.items()) {
    auto existing = stored.find(name);
    if (existing != stored.end()) {
      if (!traits::same_json(*existing, value)) {
        *existing = value;
        merge.changed = true;
      }
      continue;
    }
    if (!allow_new_fields) return false;
    stored[name] = value;
    merge.changed = true;
  }
  return true;
}

// One attempt of the merge on the stored bytes. `update_value` is the parsed update with its "timestamps"
// object flattened; each attempt starts from it afresh. The value is rewritten compactly with its members
// in name order, also when nothing changes.
Merge merge_update(vask::Bytes stored, const nlohmann::json& update_value, bool allow_new_fields) {
  auto item = RootItem::convert_from_bytes(stored);
  if (!item) return refused();
  Merge merge;
  merge.before = *item;
  merge.after = std::move(*item);
  nlohmann::json update = update_value;
  auto value = traits::convert_string_to_json_value(merge.after.value);
  if (value) merge.value_before = *value;
  if (update.is_object() && !update.empty()) {
    if (!move_timestamps(merge, update) || !repoint(merge, update)) return refused();
    if (value && value->is_object() && !update.empty() && !merge_fields(merge, *value, update, allow_new_fields)) {
      return refused();
    }
  }
  if (value) {
    auto text = json::to_text(*value);
    if (!text) return refused();
    merge.after.value = std::move(*text);
    merge.value_after = std::move(*value);
  }
  return merge;
}

// Stored records up to this size are merged on the worker that received the update: reading, merging and
// swapping such a record takes less than the two thread hand-offs of the blocking pool, and its engine calls
// are those a read or an insert makes on a worker. A larger record's merge is CPU work for the pool.
constexpr std::size_t kMergeOnWorkerBytes = 16 * 1024;

// None when the stored record is larger than `max_stored_bytes` (nothing written).
std::optional<Result<UpdateOutcome>> update_record(const RecordSlot& slot, const nlohmann::json& update,
                                                   bool allow_new_fields, root_inmemory::ChangeChannels& broadcasts,
                                                   const SharedText& store, const SharedText& keyspace,
                                                   std::size_t max_stored_bytes) {
  auto tree = slot.tree();
  if (!tree) return std::unexpected(tree.error());
  for (;;) {
    // Each attempt reads the record afresh and swaps on the leaf it found.
    vask::KeyRewrite record(*tree, layout::key_bytes(slot.key));
    auto read = slot.read(record);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(CustomError::key_not_found(key_to_string(slot.key)));
    const vask::IVec& stored = **read;
    if (stored.size() > max_stored_bytes) return std::nullopt;
    UpdateOutcome outcome = outcome_for(slot, stored.size());
    Merge merge = merge_update(stored.bytes(), update, allow_new_fields);
    auto proposed = merge.failed ? Result<std::vector<std::uint8_t>>() : merge.after.convert_to_bytes();
    if (merge.failed || !proposed) {
      outcome.failed = true;
      return outcome;
    }
    if (std::ranges::equal(*proposed, stored.bytes())) return outcome;
    auto landed = rewrite(slot, record, stored, merge.before, merge.after, *proposed);
    if (!landed) return std::unexpected(landed.error());
    if (*landed == Landing::Raced) continue;
    outcome.size = proposed->size() + keyspace_common::kRecordOverhead;
    if (!merge.changed) return outcome;
    outcome.changed = true;
    if (merge.value_before) {
      outcome.old_values = indexed_value(std::move(*merge.value_before), merge.before.timestamps);
    }
    if (merge.value_after) outcome.new_values = indexed_value(std::move(*merge.value_after), merge.after.timestamps);
    if (!merge.new_instants.empty()) {
      outcome.old_timestamps = std::move(merge.old_instants);
      outcome.new_timestamps = std::move(merge.new_instants);
    }
    broadcasts.announce(store, keyspace, slot.volume, slot.key, merge.after.value);
    return outcome;
  }
}

// ---- The bulk update's replacement ----

enum class Verdict { Write, Unchanged, Failed };

struct Replacement {
  Verdict verdict = Verdict::Failed;
  RootItem before;
  RootItem after;
  std::vector<std::uint8_t> bytes;
  std::optional<IndexValue> new_value;
};

// The new text shaped as an insert shapes it, but parsed also when the record has timestamp fields, whose
// members the new text still holds at its top level stay timestamps. A text that does not parse is
// stored as it came.
Result<implementations::ShapedValue> shape_replacement(const std::string& text, const RootItem& stored) {
  implementations::ShapedValue shaped{.text = text};
  const bool has_timestamps = stored.timestamps && !stored.timestamps->empty();
  const bool names_timestamps = text.find("timestamps") != std::string::npos;
  if (!names_timestamps && text.find("pointers") == std::string::npos && !has_timestamps) return shaped;
  auto parsed = traits::convert_string_to_json_value(text);
  if (!parsed) return shaped;
  if (has_timestamps && !names_timestamps && parsed->is_object()) {
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [field, instant] : *stored.timestamps) {
      if (auto member = parsed->find(field); member != parsed->end()) kept[field] = *member;
    }
    if (!kept.empty()) (*parsed)["timestamps"] = std::move(kept);
  }
  if (auto extracted = implementations::extract_special_members(shaped, std::move(*parsed)); !extracted) {
    return std::unexpected(extracted.error());
  }
  return shaped;
}

Replacement replace_value(vask::Bytes stored, const std::string& text,
                          const traits::enforced_schemas::SchemaDefinitions& enforced) {
  Replacement replacement;
  auto item = RootItem::convert_from_bytes(stored);
  if (!item) return replacement;
  if (item->value == text) {
    replacement.verdict = Verdict::Unchanged;
    return replacement;
  }
  auto shaped = shape_replacement(text, *item);
  if (!shaped) return replacement;
  if (item->schema) {
    // A record filed under an enforced schema keeps a value that passes it.
    auto definition = enforced.find(*item->schema);
    if (definition != enforced.end() && !implementations::satisfies_schema(*shaped, definition->second)) {
      return replacement;
    }
  }
  replacement.before = *item;
  replacement.after = std::move(*item);
  replacement.after.value = shaped->text;
  replacement.after.pointers = shaped->pointers;
  replacement.after.timestamps = shaped->timestamp_map();
  auto bytes = replacement.after.convert_to_bytes();
  if (!bytes) return replacement;
  replacement.bytes = std::move(*bytes);
  replacement.new_value = implementations::index_value_of(*shaped);
  replacement.verdict = Verdict::Write;
  return replacement;
}

// The bulk update of one key: its outcome, or none when the key failed.
std::optional<UpdateOutcome> replace_record(const RecordSlot& slot, const std::string& text,
                                            const traits::enforced_schemas::SchemaDefinitions& enforced,
                                            root_inmemory::ChangeChannels& broadcasts, const SharedText& store,
                                            const SharedText& keyspace) {
  auto tree = slot.tree();
  if (!tree) return std::nullopt;
  for (;;) {
    vask::KeyRewrite record(*tree, layout::key_bytes(slot.key));
    auto read = slot.read(record);
    if (!read || !*read) return std::nullopt;
    const vask::IVec& stored = **read;
    UpdateOutcome outcome = outcome_for(slot, stored.size());
    Replacement replacement = replace_value(stored.bytes(), text, enforced);
    if (replacement.verdict == Verdict::Failed) return std::nullopt;
    if (replacement.verdict == Verdict::Unchanged) return outcome;
    auto landed = rewrite(slot, record, stored, replacement.before, replacement.after, replacement.bytes);
    if (!landed) return std::nullopt;
    if (*landed == Landing::Raced) continue;
    outcome.changed = true;
    outcome.size = replacement.bytes.size() + keyspace_common::kRecordOverhead;
    outcome.old_values = IndexValue::raw(std::move(replacement.before.value));
    outcome.new_values = std::move(replacement.new_value);
    outcome.old_timestamps = std::move(replacement.before.timestamps);
    outcome.new_timestamps = replacement.after.timestamps;
    keep_moved_timestamps(outcome.old_timestamps, outcome.new_timestamps);
    broadcasts.announce(store, keyspace, slot.volume, slot.key, replacement.after.value);
    return outcome;
  }
}

}  // namespace

asio::awaitable<Result<UpdateOutcome>> RootPersistent::update_key_value_root_persistent(SharedText store,
                                                                                       SharedText keyspace, Key key,
                                                                                       std::string update,
                                                                                       bool allow_new_fields) {
  auto trees = keyspace_level(maps_->root_trees, *store, *keyspace);
  if (!trees) co_return std::unexpected(trees.error());
  const std::uint32_t volume = key_volume(key);
  if (!(*trees)->contains(volume)) co_return std::unexpected(volume_missing(volume));
  auto parsed = implementations::parse_json_text(update, kCrudTarget);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->is_object()) traits::flatten_update_timestamps(*parsed);

  const RecordSlot slot{*maps_, *store, *keyspace, **trees, volume, key};
  const auto merge = [&](std::size_t max_stored_bytes) {
    return update_record(slot, *parsed, allow_new_fields, *broadcasts_, store, keyspace, max_stored_bytes);
  };
  if (update.size() <= kMergeOnWorkerBytes) {
    if (auto merged = merge(kMergeOnWorkerBytes)) co_return std::move(*merged);
  }
  auto work = [&] { return *merge(std::numeric_limits<std::size_t>::max()); };
  auto done = co_await implementations::on_blocking_pool(work);
  if (!done) {
    LOG_ERROR(kCrudTarget, "{}", done.error());
    co_return std::unexpected(CustomError(ErrorKind::AsyncJoinError));
  }
  co_return std::move(*done);
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

asio::awaitable<Result<RootPersistent::BulkUpdate>> RootPersistent::bulk_update_root_persistent(
    SharedText store, SharedText keyspace, std::vector<std::pair<Key, std::string>> entries,
    std::shared_ptr<const traits::enforced_schemas::SchemaDefinitions> enforced) {
  auto trees = keyspace_level(maps_->root_trees, *store, *keyspace);
  if (!trees) co_return std::unexpected(trees.error());
  static const traits::enforced_schemas::SchemaDefinitions kNone;
  const auto& definitions = enforced ? *enforced : kNone;

  auto work = [&] {
    BulkUpdate result;
    for (const auto& [key, text] : entries) {
      const RecordSlot slot{*maps_, *store, *keyspace, **trees, key_volume(key), key};
      auto outcome = replace_record(slot, text, definitions, *broadcasts_, store, keyspace);
      if (outcome) {
        result.updated.push_back(std::move(*outcome));
      } else {
        result.failed.push_back(key);
      }
    }
    return result;
  };
  auto done = co_await implementations::on_blocking_pool(work);
  if (!done) {
    LOG_ERROR(kCrudTarget, "{}", done.error());
    co_return std::unexpected(CustomError(ErrorKind::AsyncJoinError));
  }
  co_return std::move(*done);
}

}  // namespace kestrova::root_persistent
