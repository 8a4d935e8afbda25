// The update and the removal of one record of an in-memory keyspace.
#include <span>
#include <utility>
#include <vector>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_inmemory/implementations/support.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_item/functions.hpp"
#include "src/time_parser/functions.hpp"

namespace kestrova::root_inmemory {

using implementations::add_depending_key;
using implementations::drop_depending_key;
using implementations::kLogTarget;
using implementations::parse_json_text;
using implementations::write_json_text;
using root_item::RootItem;

namespace {

// One pointer of the record moved from one record to another.
struct Retarget {
  std::pair<std::string, Key> from;
  std::pair<std::string, Key> to;
};

// The update worked out on a copy of the stored record, before anything is written.
struct PreparedUpdate {
  RootItem item;
  UpdateOutcome outcome;
  std::vector<Retarget> retargets;
  // False when the update leaves the record as it is and nothing is to be written.
  bool write = true;
};

// JSON equality in which numbers of different kinds differ: 1 and 1.0 are not the same value.
bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned()) {
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    // One signed, one unsigned: equal only as the same non-negative number.
    const auto& signed_one = a.is_number_unsigned() ? b : a;
    const auto& unsigned_one = a.is_number_unsigned() ? a : b;
    return signed_one.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(signed_one.get<std::int64_t>()) == unsigned_one.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

// Moves the members of an object under "timestamps" to the top level of the update (replacing members
// of the same names); anything else under that name is dropped.
void flatten_update_timestamps(nlohmann::json& update) {
  auto found = update.find("timestamps");
  if (found == update.end()) return;
  nlohmann::json fields = std::move(*found);
  update.erase(found);
  if (!fields.is_object()) return;
  for (auto& [name, field] : fields.items()) update[name] = std::move(field);
}

// Existing timestamp fields that the update gives a new instant; an update cannot add one. Returns the
// names handled, which are timestamps rather than value members from then on.
Result<std::vector<std::string>> update_timestamps(RootItem& item, const nlohmann::json& update,
                                                   UpdateOutcome& outcome) {
  std::vector<std::string> handled;
  if (!item.timestamps) return handled;
  root_item::TimestampMap old_instants;
  root_item::TimestampMap new_instants;
  for (auto& [name, stored] : *item.timestamps) {
    auto member = update.find(name);
    if (member == update.end()) continue;
    if (!member->is_string()) return std::unexpected(CustomError(ErrorKind::TimestampParsingError));
    auto instant = time_parser::functions::recognise_and_convert(member->get_ref<const std::string&>());
    if (!instant) continue;  // not a timestamp text: merged as an ordinary member
    if (!*instant) return std::unexpected(instant->error());
    if (**instant == stored) continue;
    old_instants.emplace(name, stored);
    new_instants.emplace(name, **instant);
    stored = **instant;
    handled.push_back(name);
  }
  if (!handled.empty()) {
    outcome.old_timestamps = std::move(old_instants);
    outcome.new_timestamps = std::move(new_instants);
    outcome.changed = true;
  }
  return handled;
}

// Pointer members of the update re-target the record's existing pointers; an update cannot add or
// remove a pointer. The members are taken out of the update either way.
Result<std::vector<Retarget>> retarget_pointers(RootItem& item, nlohmann::json& update, UpdateOutcome& outcome) {
  std::vector<Retarget> retargets;
  if (!item.pointers) return retargets;
  for (auto& [name, target] : *item.pointers) {
    auto member = update.find(name);
    if (member == update.end()) continue;
    auto parsed = RootInmemory::get_foreign_items(*member);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->keyspace != target.first || parsed->key != target.second) {
      std::pair<std::string, Key> next(std::move(parsed->keyspace), parsed->key);
      retargets.push_back(Retarget{target, next});
      target = std::move(next);
      outcome.changed = true;
    }
    update.erase(member);
  }
  return retargets;
}

// Merges the update's members into the stored object value; returns the members that reached it.
nlohmann::json merge_members(nlohmann::json& stored, const nlohmann::json& update, bool allow_new_fields,
                             nlohmann::json& old_values, bool& changed) {
  nlohmann::json reached = nlohmann::json::object();
  if (!stored.is_object()) return reached;
  for (const auto& [name, value] : update.items()) {
    auto existing = stored.find(name);
    if (existing != stored.end()) {
      if (!same_json(*existing, value)) {
        old_values[name] = std::move(*existing);
        *existing = value;
        changed = true;
      }
    } else if (allow_new_fields) {
      stored[name] = value;
      changed = true;
    } else {
      continue;
    }
    reached[name] = value;
  }
  return reached;
}

Result<PreparedUpdate> prepare_update(const Record& bytes, Key key, std::string_view update_text,
                                      std::optional<std::uint32_t> expiry, bool allow_new_fields) {
  auto item = RootItem::convert_from_bytes_zero_copy(bytes);
  if (!item) return std::unexpected(item.error());
  PreparedUpdate prepared;
  prepared.item = std::move(*item);
  UpdateOutcome& outcome = prepared.outcome;
  outcome.key = key;
  outcome.previous_expiry = prepared.item.expiration_time.value_or(0);
  outcome.expiry = outcome.previous_expiry;

  auto stored = parse_json_text(prepared.item.value);
  if (!stored) return std::unexpected(stored.error());
  auto update = parse_json_text(update_text);
  if (!update) return std::unexpected(update.error());

  if (!update->is_object()) {
    // A whole new value, kept exactly as sent; neither the expiry nor anything else changes with it. The
    // old value's members leave the index; a value that is not an object has none to file.
    if (update_text == prepared.item.value) {
      prepared.write = false;
    } else {
      prepared.item.value = std::string(update_text);
      outcome.changed = true;
      if (stored->is_object() && !stored->empty()) {
        outcome.old_values = value_types::IndexValue::parsed(std::move(*stored));
      }
    }
    return prepared;
  }

  flatten_update_timestamps(*update);
  auto timestamp_names = update_timestamps(prepared.item, *update, outcome);
  if (!timestamp_names) return std::unexpected(timestamp_names.error());
  auto retargets = retarget_pointers(prepared.item, *update, outcome);
  if (!retargets) return std::unexpected(retargets.error());
  prepared.retargets = std::move(*retargets);

  if (expiry) {
    prepared.item.expiration_time = expiry;
    outcome.expiry = *expiry;
  }

  nlohmann::json old_values = nlohmann::json::object();
  nlohmann::json reached = merge_members(*stored, *update, allow_new_fields, old_values, outcome.changed);
  for (const std::string& name : *timestamp_names) {
    reached.erase(name);
    old_values.erase(name);
  }

  auto text = write_json_text(*stored);
  if (!text) return std::unexpected(text.error());
  prepared.item.value = std::move(*text);
  if (!old_values.empty()) outcome.old_values = value_types::IndexValue::parsed(std::move(old_values));
  outcome.new_values = value_types::IndexValue::parsed(std::move(reached));
  return prepared;
}

bool is_same_record(const std::pair<std::string, Key>& target, const std::string& keyspace, Key key) {
  return target.second == key && target.first == keyspace;
}

// Moves the back-references of re-targeted pointers back to their old records, last first.
void undo_back_references(RootInmemory& root, const std::string& store, const std::string& keyspace, Key key,
                          std::span<const Retarget> moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (!is_same_record(it->to, keyspace, key)) {
      (void)root.remove_depending_key(store, keyspace, it->to.first, key, it->to.second);
    }
    if (!is_same_record(it->from, keyspace, key)) {
      (void)root.insert_depending_key(store, keyspace, it->from.first, key, it->from.second);
    }
  }
}

// Moves the back-reference of each re-targeted pointer from its old record to its new one, leaving out a
// record's pointer to itself (its own archive carries that change). The old record being gone is no
// failure; a new record that cannot take the link is: what was moved before it is moved back.
Result<void> move_back_references(RootInmemory& root, const std::string& store, const std::string& keyspace,
                                  Key key, const std::vector<Retarget>& retargets) {
  for (std::size_t i = 0; i < retargets.size(); ++i) {
    const Retarget& retarget = retargets[i];
    if (!is_same_record(retarget.to, keyspace, key)) {
      auto link = root.insert_depending_key(store, keyspace, retarget.to.first, key, retarget.to.second);
      if (!link) {
        undo_back_references(root, store, keyspace, key, std::span(retargets).first(i));
        return std::unexpected(link.error());
      }
    }
    if (!is_same_record(retarget.from, keyspace, key)) {
      (void)root.remove_depending_key(store, keyspace, retarget.from.first, key, retarget.from.second);
    }
  }
  return {};
}

// A pointed record that is gone: its back-reference went with it.
bool pointed_record_gone(const CustomError& error) {
  switch (error.kind()) {
    case ErrorKind::StoreNotFound:
    case ErrorKind::PointerKeyspaceNotFound:
    case ErrorKind::PointerNotFound:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<UpdateOutcome> RootInmemory::update_item_root_inmemory(const SharedText& store, const SharedText& keyspace,
                                                              Key key, std::string_view update,
                                                              std::optional<std::uint32_t> expiry,
                                                              bool allow_new_fields) {
  auto keys = find_key_map(*store, *keyspace, key);
  if (!keys) return std::unexpected(keys.error());

  // Optimistic: the update is worked out on a copy and written only if the stored bytes are still that
  // copy. Otherwise another writer (another update, a depending-key change, a pointer clean-up) came
  // first, and the update is worked out again on what it left.
  for (;;) {
    auto read = (*keys)->get(key);
    if (!read) return std::unexpected(CustomError::key_not_found(key_to_string(key)));
    auto prepared = prepare_update(*read, key, update, expiry, allow_new_fields);
    if (!prepared) return std::unexpected(prepared.error());
    UpdateOutcome& outcome = prepared->outcome;
    outcome.volume = key_volume(key);
    outcome.previous_size = read->size() + kRecordOverhead;
    outcome.size = outcome.previous_size;
    if (!prepared->write) return std::move(outcome);

    // A pointer of the record to the record itself changes its own depending keys: that change goes into
    // the archive written below rather than through the map.
    for (const Retarget& retarget : prepared->retargets) {
      if (is_same_record(retarget.to, *keyspace, key)) add_depending_key(prepared->item, *keyspace, key);
      if (is_same_record(retarget.from, *keyspace, key)) drop_depending_key(prepared->item, *keyspace, key);
    }
    auto archive = prepared->item.convert_to_bytes_zero_copy();
    if (!archive) return std::unexpected(CustomError(ErrorKind::ValueParsingError));
    outcome.size = archive->size() + kRecordOverhead;
    if (auto moved = move_back_references(*this, *store, *keyspace, key, prepared->retargets); !moved) {
      return std::unexpected(moved.error());
    }

    enum class Write { Done, Raced };
    auto written = (*keys)->with_mut(key, [&](Record& stored) {
      if (!(stored == *read)) return Write::Raced;
      stored = std::move(*archive);
      return Write::Done;
    });
    if (written == Write::Done) {
      announce(store, keyspace, key_volume(key), key, prepared->item.value);
      return std::move(outcome);
    }
    undo_back_references(*this, *store, *keyspace, key, prepared->retargets);
    if (!written) return std::unexpected(CustomError::key_not_found(key_to_string(key)));
  }
}

Removal RootInmemory::remove_key_root_inmemory(const SharedText& store, const SharedText& keyspace, Key key) {
  auto keys = find_key_map(*store, *keyspace, key);
  if (!keys) return Removal{std::nullopt, keys.error()};
  auto bytes = (*keys)->erase(key);
  if (!bytes) return Removal{std::nullopt, CustomError::key_not_found(key_to_string(key))};
  return finish_removal(store, keyspace, key, std::move(*bytes));
}

Removal RootInmemory::remove_expired_key_root_inmemory(const SharedText& store, const SharedText& keyspace, Key key,
                                                       std::uint32_t now) {
  auto keys = find_key_map(*store, *keyspace, key);
  if (!keys) return Removal{std::nullopt, keys.error()};
  auto bytes = (*keys)->erase_if(key, [&](const Record& stored) {
    const auto expiry = root_item::functions::read_expiration_time(stored.bytes());
    return expiry && expiry->has_value() && **expiry <= now;
  });
  if (!bytes) return Removal{};
  return finish_removal(store, keyspace, key, std::move(*bytes));
}

Removal RootInmemory::finish_removal(const SharedText& store, const SharedText& keyspace, Key key, Record bytes) {
  auto item = RootItem::convert_from_bytes_zero_copy(bytes);
  if (!item) return Removal{std::nullopt, item.error()};

  std::optional<CustomError> failed;
  if (item->pointers) {
    std::vector<const std::pair<std::string, Key>*> unlinked;
    for (const auto& [name, target] : *item->pointers) {
      auto unlink = remove_depending_key(*store, *keyspace, target.first, key, target.second);
      if (unlink || pointed_record_gone(unlink.error())) {
        unlinked.push_back(&target);
        continue;
      }
      if (failed) continue;  // the record is gone already: its other links go as far as they can
      failed = unlink.error();
      // Put the record back as it was, and its back-references with it.
      auto volumes = find_keyspace(*store, *keyspace);
      const auto placed = volumes ? place_record(*volumes, key_volume(key), key, bytes) : Placement::NoVolume;
      if (placed == Placement::Placed) {
        for (const auto* done : unlinked) (void)insert_depending_key(*store, *keyspace, done->first, key, done->second);
        return Removal{std::nullopt, std::move(failed)};
      }
      // Its key was taken or its volume dropped meanwhile: the record cannot come back and is gone.
      LOG_ERROR(kLogTarget,
                "Record {} of {}/{} is removed: unlinking it from {} failed ({}) and it could not be put back ({})",
                key_to_string(key), *store, *keyspace, key_to_string(target.second), failed->stringify(),
                placed == Placement::KeyTaken ? "its key holds another record" : "its volume is gone");
    }
  }

  announce(store, keyspace, key_volume(key), key, std::nullopt);
  return Removal{RemoveOutcome{
                     .key = key,
                     .value = value_types::IndexValue::raw(std::move(item->value)),
                     .expiry = item->expiration_time.value_or(0),
                     .timestamps = std::move(item->timestamps),
                     .schema = std::move(item->schema),
                     .volume = key_volume(key),
                     .size = bytes.size() + kRecordOverhead,
                 },
                 std::move(failed)};
}

}  // namespace kestrova::root_inmemory
