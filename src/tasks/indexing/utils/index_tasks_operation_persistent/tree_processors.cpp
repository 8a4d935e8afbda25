// The value, schema and timestamp processors. Entry keys are computed from the queued items (a removal
// carries what to remove), so no index tree is read while indexing; every entry is checked against its
// record as it stands (RecordsNow). The additions and removals of one keyspace taken in
// a pass go into one batch in sequence order: a batch keeps the last write of each entry, which is what
// applying them one after another leaves. Its entries are written one at a time, so
// the writers of other trees never wait for the indexer, and each keyspace's index database is flushed
// once at the end of the pass, before the pass raises the watermarks that let the log forget the work.
// A keyspace with many items in a pass is split by record key into parts built and written side by side
// on the blocking pool: every entry ends with its record's key, so no two parts touch one entry, and each
// part keeps the items of its keys in sequence order.
#include "src/tasks/indexing/utils/index_tasks_operation_persistent/tree_processors.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_external_utils/json/parse.hpp"
#include "kestrova_external_utils/json/text_cursor.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/chunked.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/root_persistent/kv_entries.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/root_item/structure.hpp"
#include "src/tasks/indexing/log_target.hpp"
#include "vask/batch.hpp"

namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent {
namespace {

namespace layout = root_persistent::layout;
using Entry = std::span<const std::uint8_t>;
using OwnedEntry = std::vector<std::uint8_t>;

// The top-level members of a record's JSON text whose names hash to `group`, as an object holding what
// a whole parse would (a later member of a name replaces an earlier one); none when the text is not JSON
// or not an object, which holds no entry. The other members are checked as a parse checks them, and
// skipped rather than built.
std::optional<nlohmann::json> members_of_group(std::string_view text, std::uint32_t group) {
  json::TextCursor cursor(text);
  if (!cursor.begin_object("an object")) return std::nullopt;  // also when the text holds another value
  nlohmann::json members = nlohmann::json::object();
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (layout::field_hash(**key) != group) {
      if (!cursor.skip_value()) return std::nullopt;
      continue;
    }
    std::string name(**key);  // the view lasts until the cursor's next call
    auto value = cursor.read_value();
    if (!value) return std::nullopt;
    members[name] = std::move(*value);
  }
  if (!cursor.end_object() || !cursor.finish()) return std::nullopt;
  return members;
}

// What the index checks need of a record as a pass read it: its schema, its timestamp fields, and its
// value. A record
// updated in one field is asked for one group: its text is read for that group's members only. One asked
// for more (a new record, say) is parsed once, whole, rather than read again for each group (its text is
// then let go: a pass may hold many records).
class HeldRecord {
 public:
  explicit HeldRecord(root_item::RootItem record)
      : text_(std::move(record.value)),
        schema_(std::move(record.schema)),
        timestamps_(std::move(record.timestamps)) {}
  const std::optional<std::string>& schema() const { return schema_; }
  // Whether the record's value is `text` itself with no timestamp field, which its value-index entries
  // would leave out: it then holds exactly the entries made from that text. Unknown (false) once the
  // text was let go.
  bool is_plain_text(std::string_view text) const {
    return read_ != Read::whole && (!timestamps_ || timestamps_->empty()) && text_ == text;
  }
  const std::optional<root_item::TimestampMap>& timestamps() const { return timestamps_; }
  // An object holding at least the members whose names hash to `group`; none when the value is not a
  // JSON object.
  const nlohmann::json* members(std::uint32_t group) {
    if (read_ == Read::nothing) {
      read_ = Read::one_group;
      members_ = members_of_group(text_, group);
    } else if (read_ == Read::one_group) {
      read_ = Read::whole;
      auto parsed = json::parse(text_);
      members_ = parsed && parsed->is_object() ? std::optional(std::move(*parsed)) : std::nullopt;
      std::string().swap(text_);
    }
    return members_ ? &*members_ : nullptr;
  }

 private:
  enum class Read { nothing, one_group, whole };
  std::string text_;
  std::optional<std::string> schema_;
  std::optional<root_item::TimestampMap> timestamps_;
  Read read_ = Read::nothing;
  std::optional<nlohmann::json> members_;  // of the group read first, then of the whole value
};

// What a record holds of one kind's entries, worked out one group of entries at a time: the value
// index's groups are its fields (a field's name hash), so a record updated in one field has that
// field's entries made, not those of all its members.
struct HeldEntries {
  // The group of an entry; none for bytes that name no group, which are kept as the items give them.
  std::optional<std::uint32_t> (*group_of)(Entry);
  // (record, its key, group, each(entry)): the group's entries the record holds.
  void (*held)(HeldRecord&, Key, std::uint32_t, const std::function<void(OwnedEntry)>&);
};

// Entries of one keyspace to be written together, and the items they come from.
struct PendingBatch {
  // Written as additions (which may open the tree) when it holds any, else as removals.
  bool additions = false;
  vask::Batch batch;
  std::size_t entries = 0;
  Contributors items;
};

// One index tree kind: its queues, how an item becomes entry keys, and its two writes.
template <typename AddItem, typename RemoveItem>
struct TreeKind {
  PersistentKind add_kind;
  PersistentKind remove_kind;
  FifoQueue<Numbered<AddItem>>& additions;
  FifoQueue<Numbered<RemoveItem>>& removals;
  // (item, position of one of its keys, each(entry)) for each variant: the entries of that key.
  void (*add_entries)(const AddItem&, std::size_t, const std::function<void(Entry)>&);
  void (*remove_entries)(const RemoveItem&, std::size_t, const std::function<void(Entry)>&);
  // (root, store, keyspace, batch)
  asio::awaitable<Result<void>> (*write_additions)(root_persistent::RootPersistent&, std::string, std::string,
                                                   vask::Batch);
  asio::awaitable<Result<void>> (*write_removals)(root_persistent::RootPersistent&, std::string, std::string,
                                                  vask::Batch);
  // How the kind's entries are checked against the records as they stand (see RecordsNow).
  HeldEntries held_entries;
  // (item, position of one of its keys): the whole text the addition's entries are made from, when it
  // has one (a new record's value as written); none for kinds without.
  std::optional<std::string_view> (*added_text)(const AddItem&, std::size_t);
};

// The entries of one kind (value index, schemas or timestamps) each record holds as it stands when the
// pass files it: the record is read once per pass, and each group of its entries is made once. Two writes
// of one record queue their index work after their record writes, so a later write can queue first. An
// item therefore only names entries, and each entry it names is filed when the record holds it and taken
// out when it does not, whether the item adds or removes: the index ends as the record stands whatever
// order the work came in, and work replayed from the log after a crash (when the record may be older
// than the work) puts the entries back as the record is. The last work of a record is filed after its
// last write, so its entries end right. A deleted record holds no entry; one that cannot be read (or
// whose volume is not open) leaves its entries as the items give them.
class RecordsNow {
 public:
  RecordsNow(const root_persistent::RootPersistent& root, const std::string& store, const std::string& keyspace,
             HeldEntries held_entries)
      : root_(root), store_(store), keyspace_(keyspace), held_entries_(held_entries) {}

  // Whether the entry's record holds it; none when that cannot be told.
  std::optional<bool> holds(Entry entry) {
    if (entry.size() < layout::kKeyBytes) return std::nullopt;
    auto key = layout::key_from_bytes(entry.last(layout::kKeyBytes));
    if (!key) return std::nullopt;
    const auto group = held_entries_.group_of(entry);
    if (!group) return std::nullopt;
    const EntrySet* held = entries_of(*key, *group);
    if (held == nullptr) return std::nullopt;
    return held->contains(entry);
  }

  // Whether the record of `key` stands as a plain `text` (see HeldRecord::is_plain_text).
  bool stands_as(Key key, std::string_view text) {
    const Slot* read = slot_of(key);
    return read != nullptr && read->record && read->record->is_plain_text(text);
  }

 private:
  // Ordered by bytes, so an entry is looked up as it is, without a copy.
  struct ByteOrder {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::ranges::lexicographical_compare(a, b);
    }
  };
  using EntrySet = std::set<OwnedEntry, ByteOrder>;

  // A record read by the pass: none when deleted; its groups as made so far.
  struct Slot {
    std::optional<HeldRecord> record;
    std::map<std::uint32_t, EntrySet> groups;
  };

  // The record as the pass read it, read on first use; none when it cannot be read.
  Slot* slot_of(Key key) {
    auto [slot, inserted] = records_.try_emplace(key);
    if (inserted) {
      auto record = root_.current_record_root_persistent(store_, keyspace_, key);
      if (!record) {
        slot->second.reset();
      } else {
        slot->second.emplace();
        if (*record) slot->second->record.emplace(std::move(**record));
      }
    }
    return slot->second ? &*slot->second : nullptr;
  }

  // None when the record cannot be read.
  const EntrySet* entries_of(Key key, std::uint32_t group) {
    Slot* slot = slot_of(key);
    if (slot == nullptr) return nullptr;
    Slot& read = *slot;
    auto [made, fresh] = read.groups.try_emplace(group);
    // A deleted record holds none.
    if (fresh && read.record) {
      held_entries_.held(*read.record, key, group, [&](OwnedEntry entry) { made->second.insert(std::move(entry)); });
    }
    return &made->second;
  }

  const root_persistent::RootPersistent& root_;
  const std::string& store_;
  const std::string& keyspace_;
  HeldEntries held_entries_;
  std::map<Key, std::optional<Slot>> records_;
};

// ---- Entries of each kind ----

// Each takes the position of one of the item's keys.

void kv_entries(const KvTask& task, std::size_t i, const std::function<void(Entry)>& each) {
  if (i >= task.values.size() || !task.values[i]) return;
  const auto& value = task.values[i];
  std::optional<nlohmann::json> parsed;
  const nlohmann::json* object = value->parsed_value();
  if (object == nullptr) {
    auto read = json::parse(*value->raw_text());
    if (!read) return;
    parsed = std::move(*read);
    object = &*parsed;
  }
  root_persistent::layout::for_each_kv_entry(*object, task.keys[i], std::nullopt,
                                                  [&](std::vector<std::uint8_t> entry) { each(entry); });
}

std::optional<std::string_view> kv_added_text(const KvTask& task, std::size_t i) {
  if (i >= task.values.size() || !task.values[i]) return std::nullopt;
  const std::string* text = task.values[i]->raw_text();
  if (text == nullptr) return std::nullopt;
  return *text;
}

void schema_add_entries(const SchemaAddTask& task, std::size_t i, const std::function<void(Entry)>& each) {
  static const std::string kNoName;
  // One name stands for every key; a key beyond the names is filed under the empty name.
  const std::string& name =
      task.schemas.size() == 1 ? task.schemas[0] : (i < task.schemas.size() ? task.schemas[i] : kNoName);
  each(layout::schema_entry(name, task.keys[i]));
}

void schema_remove_entries(const SchemaRemoveTask& task, std::size_t i, const std::function<void(Entry)>& each) {
  const std::size_t at = task.schemas.size() == 1 ? 0 : i;
  if (at >= task.schemas.size() || !task.schemas[at]) return;
  each(layout::schema_entry(*task.schemas[at], task.keys[i]));
}

void timestamp_entries(const TimestampTask& task, std::size_t i, const std::function<void(Entry)>& each) {
  if (i >= task.timestamps.size() || !task.timestamps[i]) return;
  for (const auto& [field, nanoseconds] : *task.timestamps[i]) {
    each(layout::timestamp_entry(field, nanoseconds, task.keys[i]));
  }
}

// ---- Entries a record holds ----

void kv_held(HeldRecord& record, Key key, std::uint32_t field_hash, const std::function<void(OwnedEntry)>& each) {
  if (const nlohmann::json* members = record.members(field_hash)) {
    layout::for_each_kv_entry(*members, key, record.timestamps(), each, field_hash);
  }
}

// The timestamp and schema indexes' entries form one group each: a record's are made at once.
std::optional<std::uint32_t> one_group(Entry) { return 0; }

void schema_held(HeldRecord& held, Key key, std::uint32_t, const std::function<void(OwnedEntry)>& each) {
  if (!held.schema()) return;
  const auto entry = layout::schema_entry(*held.schema(), key);
  each(OwnedEntry(entry.begin(), entry.end()));
}

void timestamps_held(HeldRecord& held, Key key, std::uint32_t, const std::function<void(OwnedEntry)>& each) {
  const auto& timestamps = held.timestamps();
  if (!timestamps) return;
  for (const auto& [field, nanoseconds] : *timestamps) {
    const auto entry = layout::timestamp_entry(field, nanoseconds, key);
    each(OwnedEntry(entry.begin(), entry.end()));
  }
}

// ---- Writes ----

// The pass flushes each keyspace's index database once, after its last write.
constexpr auto kFlushedAtPassEnd = root_persistent::IndexDurability::Deferred;

asio::awaitable<Result<void>> add_kv(root_persistent::RootPersistent& root, std::string store, std::string keyspace,
                                     vask::Batch batch) {
  co_return co_await root.push_to_index_kv(std::move(store), std::move(keyspace), std::string(layout::kKvTree),
                                           std::move(batch), kFlushedAtPassEnd);
}
asio::awaitable<Result<void>> remove_kv(root_persistent::RootPersistent& root, std::string store,
                                        std::string keyspace, vask::Batch batch) {
  co_return co_await root.remove_index_value(std::move(store), std::move(keyspace), std::move(batch), kFlushedAtPassEnd);
}
asio::awaitable<Result<void>> add_schemas(root_persistent::RootPersistent& root, std::string store,
                                          std::string keyspace, vask::Batch batch) {
  co_return co_await root.push_to_schema_value(std::move(store), std::move(keyspace), std::move(batch), kFlushedAtPassEnd);
}
asio::awaitable<Result<void>> remove_schemas(root_persistent::RootPersistent& root, std::string store,
                                             std::string keyspace, vask::Batch batch) {
  co_return co_await root.remove_schema_value(std::move(store), std::move(keyspace), std::move(batch), kFlushedAtPassEnd);
}
asio::awaitable<Result<void>> add_timestamps(root_persistent::RootPersistent& root, std::string store,
                                             std::string keyspace, vask::Batch batch) {
  co_return co_await root.push_timestamp_value(std::move(store), std::move(keyspace), std::move(batch), kFlushedAtPassEnd);
}
asio::awaitable<Result<void>> remove_timestamps(root_persistent::RootPersistent& root, std::string store,
                                                std::string keyspace, vask::Batch batch) {
  co_return co_await root.remove_timestamp_value(std::move(store), std::move(keyspace), std::move(batch), kFlushedAtPassEnd);
}

// The kind of a taken item: its kind pair's addition or removal.
template <typename AddItem, typename RemoveItem>
PersistentKind kind_of(const TreeKind<AddItem, RemoveItem>& kind, const Taken<AddItem, RemoveItem>& entry) {
  return entry.addition() ? kind.add_kind : kind.remove_kind;
}

// ---- Parts of a keyspace's items ----

// An item of a part: the positions of its keys that belong to the part, none when all of them do.
template <typename AddItem, typename RemoveItem>
struct Routed {
  const Taken<AddItem, RemoveItem>* entry;
  std::vector<std::uint32_t> positions;
};

template <typename AddItem, typename RemoveItem>
const std::vector<Key>& keys_of(const Taken<AddItem, RemoveItem>& entry) {
  return std::visit([](const auto& item) -> const std::vector<Key>& { return item.keys; }, entry.item);
}

// Keys count up within their volume: their hash is spread once more, so that neighbours spread over the
// parts.
std::size_t part_of(Key key, std::size_t parts) {
  const std::uint64_t mixed = static_cast<std::uint64_t>(KeyHash{}(key)) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>((mixed >> 32) % parts);
}

// Below this many items a part costs more to start and join than it saves.
constexpr std::size_t kItemsPerPart = 512;

// `most_parts` is at least one: the processors see to it.
std::size_t part_count(std::size_t items, std::size_t most_parts) {
  return std::clamp<std::size_t>(items / kItemsPerPart, 1, most_parts);
}

// The items of each part, in sequence order. An item whose keys fall in several parts goes to each of
// them with the positions of its keys there; one without keys, which files nothing, to the first.
template <typename AddItem, typename RemoveItem>
std::vector<std::vector<Routed<AddItem, RemoveItem>>> split_by_key(
    const std::vector<Taken<AddItem, RemoveItem>>& items, std::size_t parts) {
  std::vector<std::vector<Routed<AddItem, RemoveItem>>> split(parts);
  for (auto& part : split) part.reserve(items.size() / parts + 1);
  std::vector<std::vector<std::uint32_t>> positions(parts);
  for (const auto& entry : items) {
    const auto& keys = keys_of(entry);
    const std::size_t first = keys.empty() || parts == 1 ? 0 : part_of(keys.front(), parts);
    if (parts == 1 || std::ranges::all_of(keys, [&](Key key) { return part_of(key, parts) == first; })) {
      split[first].push_back({&entry, {}});
      continue;
    }
    for (std::uint32_t i = 0; i < keys.size(); ++i) positions[part_of(keys[i], parts)].push_back(i);
    for (std::size_t part = 0; part < parts; ++part) {
      if (!positions[part].empty()) split[part].push_back({&entry, std::exchange(positions[part], {})});
    }
  }
  return split;
}

// ---- Building and writing ----

// The batches of one part's items (in sequence order), each at most `limit` entries but for the item
// that passes it. CPU work for the blocking pool: a pass may take thousands of items.
template <typename AddItem, typename RemoveItem>
std::vector<PendingBatch> build_batches(const TreeKind<AddItem, RemoveItem>& kind,
                                        const std::vector<Routed<AddItem, RemoveItem>>& items, std::size_t limit,
                                        RecordsNow records) {
  std::vector<PendingBatch> batches(1);
  for (const auto& [entry, positions] : items) {
    if (batches.back().entries >= limit) batches.emplace_back();
    PendingBatch& slot = batches.back();
    const bool addition = entry->addition();
    const auto file = [&](Entry key) {
      slot.batch.insert(key, vask::IVec());
      slot.additions = true;
      ++slot.entries;
    };
    const auto each = [&](Entry key) {
      if (records.holds(key).value_or(addition)) {
        file(key);
        return;
      }
      slot.batch.remove(key);
      ++slot.entries;
    };
    const auto entries_at = [&](std::size_t position) {
      if (addition) {
        // An addition made from the very text its record still holds names entries the record holds,
        // all of them: they are filed without working out the record's own. The common case: a new record.
        const AddItem& item = std::get<0>(entry->item);
        const auto text = kind.added_text ? kind.added_text(item, position) : std::nullopt;
        if (text && records.stands_as(keys_of(*entry)[position], *text)) {
          kind.add_entries(item, position, file);
        } else {
          kind.add_entries(item, position, each);
        }
      } else {
        kind.remove_entries(std::get<1>(entry->item), position, each);
      }
    };
    if (positions.empty()) {
      for (std::size_t position = 0; position < keys_of(*entry).size(); ++position) entries_at(position);
    } else {
      for (const std::uint32_t position : positions) entries_at(position);
    }
    slot.items.emplace_back(kind_of(kind, *entry), entry->seq);
  }
  return batches;
}

using Keyspace = std::pair<std::string, std::string>;

// A write of a part and what it carried.
struct PartWrite {
  Result<void> outcome;
  Contributors items;
};

// One part: its batches built on the blocking pool under a permit of the index pool, then written in
// order.
template <typename AddItem, typename RemoveItem>
asio::awaitable<std::vector<PartWrite>> build_and_write(const TreeKind<AddItem, RemoveItem>& kind,
                                                        root_persistent::RootPersistent& root, Keyspace keyspace,
                                                        const std::vector<Routed<AddItem, RemoveItem>>& items,
                                                        runtime::AsyncSemaphore& permits) {
  const std::size_t batch_limit = std::max<std::uint64_t>(static_values_global::DEFAULT_CHUNK_SIZE(), 1);
  std::vector<PendingBatch> batches;
  {
    auto permit = co_await permits.acquire();
    auto build = [&] {
      return build_batches(kind, items, batch_limit, RecordsNow(root, keyspace.first, keyspace.second, kind.held_entries));
    };
    batches = co_await runtime::run_blocking(build);
  }
  std::vector<PartWrite> writes;
  for (PendingBatch& slot : batches) {
    if (slot.entries == 0) continue;
    const auto writer = slot.additions ? kind.write_additions : kind.write_removals;
    auto outcome = co_await writer(root, keyspace.first, keyspace.second, std::move(slot.batch));
    writes.push_back({std::move(outcome), std::move(slot.items)});
  }
  co_return writes;
}

// The writes of every part of a keyspace's items. The parts run side by side and are all joined before
// this returns, as they read the items in place. A part that ended abnormally counts as failed writes of
// all its items.
template <typename AddItem, typename RemoveItem>
asio::awaitable<std::vector<PartWrite>> write_parts(const TreeKind<AddItem, RemoveItem>& kind,
                                                    root_persistent::RootPersistent& root, const Keyspace& keyspace,
                                                    const std::vector<Taken<AddItem, RemoveItem>>& items,
                                                    runtime::AsyncSemaphore& permits, std::size_t most_parts) {
  const auto parts = split_by_key(items, part_count(items.size(), most_parts));
  if (parts.size() == 1) co_return co_await build_and_write(kind, root, keyspace, parts.front(), permits);
  const auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<std::vector<PartWrite>>> handles;
  handles.reserve(parts.size());
  for (const auto& part : parts) {
    handles.push_back(runtime::spawn(executor, build_and_write(kind, root, keyspace, part, permits)));
  }
  std::vector<PartWrite> writes;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    auto joined = co_await handles[i].join();
    if (joined) {
      std::ranges::move(*joined, std::back_inserter(writes));
      continue;
    }
    LOG_ERROR(kLogTarget, "{}", runtime::join_error_text(joined.error()));
    PartWrite lost{std::unexpected(CustomError(ErrorKind::InternalSystemError)), {}};
    for (const auto& [entry, positions] : parts[i]) {
      lost.items.emplace_back(kind_of(kind, *entry), entry->seq);
    }
    writes.push_back(std::move(lost));
  }
  co_return writes;
}

template <typename AddItem, typename RemoveItem>
asio::awaitable<void> process_tree(const TreeKind<AddItem, RemoveItem> kind, root_persistent::RootPersistent& root,
                                   IndexTasks& tasks, runtime::AsyncSemaphore& permits, FailureFloors& floors,
                                   std::size_t most_parts) {
  Pass pass(floors);
  std::map<Keyspace, std::vector<Taken<AddItem, RemoveItem>>> by_keyspace;
  // The items of one keyspace mostly come one after another: the list of the last item's keyspace is
  // kept at hand (none when that keyspace is not open), so its names and database are looked up once
  // for each run of its items rather than for each item.
  SharedText last_store;
  SharedText last_keyspace;
  std::vector<Taken<AddItem, RemoveItem>>* last_items = nullptr;
  for (auto& entry : take_in_order(kind.additions, kind.removals)) {
    pass.taken(kind_of(kind, entry), entry.seq);
    const auto& [store, keyspace] =
        std::visit([](const auto& item) { return std::pair{&item.store, &item.keyspace}; }, entry.item);
    if (!last_store || **store != *last_store || **keyspace != *last_keyspace) {
      last_store = *store;
      last_keyspace = *keyspace;
      last_items = root.maps().index_database(**store, **keyspace) ? &by_keyspace[Keyspace{**store, **keyspace}]
                                                                   : nullptr;  // not open: dropped
    }
    if (last_items) last_items->push_back(std::move(entry));
  }

  for (const auto& [keyspace, items] : by_keyspace) {
    const std::vector<PartWrite> writes = co_await write_parts(kind, root, keyspace, items, permits, most_parts);
    Contributors written;
    for (const PartWrite& write : writes) {
      pass.written(write.outcome, write.items);
      if (write.outcome) written.insert(written.end(), write.items.begin(), write.items.end());
    }
    if (written.empty()) continue;
    pass.written(co_await root.flush_index_database(keyspace.first, keyspace.second), written);
  }
  pass.finish(tasks);
}

}  // namespace

asio::awaitable<void> process_index_operations_persistent(root_persistent::RootPersistent& root, IndexTasks& tasks,
                                                          runtime::AsyncSemaphore& permits, FailureFloors& floors,
                                                          std::size_t most_parts) {
  const TreeKind<KvTask, KvTask> kind{PersistentKind::AddKv, PersistentKind::RemoveKv, tasks.queue_add_kv_persistent,
                                      tasks.queue_remove_kv_persistent, &kv_entries, &kv_entries, &add_kv, &remove_kv,
                                      HeldEntries{&layout::kv_entry_field_hash, &kv_held}, &kv_added_text};
  co_await process_tree(kind, root, tasks, permits, floors, most_parts);
}

asio::awaitable<void> process_schema_operations_persistent(root_persistent::RootPersistent& root, IndexTasks& tasks,
                                                           runtime::AsyncSemaphore& permits, FailureFloors& floors,
                                                           std::size_t most_parts) {
  const TreeKind<SchemaAddTask, SchemaRemoveTask> kind{
      PersistentKind::AddSchema, PersistentKind::RemoveSchema, tasks.queue_add_schema_persistent,
      tasks.queue_remove_schema_persistent, &schema_add_entries, &schema_remove_entries, &add_schemas,
      &remove_schemas, HeldEntries{&one_group, &schema_held}, nullptr};
  co_await process_tree(kind, root, tasks, permits, floors, most_parts);
}

asio::awaitable<void> process_timestamp_operations_persistent(root_persistent::RootPersistent& root,
                                                              IndexTasks& tasks, runtime::AsyncSemaphore& permits,
                                                              FailureFloors& floors, std::size_t most_parts) {
  const TreeKind<TimestampTask, TimestampTask> kind{
      PersistentKind::AddTimestamp, PersistentKind::RemoveTimestamp, tasks.queue_add_timestamp_persistent,
      tasks.queue_remove_timestamp_persistent, &timestamp_entries, &timestamp_entries, &add_timestamps,
      &remove_timestamps, HeldEntries{&one_group, &timestamps_held}, nullptr};
  co_await process_tree(kind, root, tasks, permits, floors, most_parts);
}

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent
