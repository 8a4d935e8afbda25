/*
 * Keeps three in-memory indexes, each by store and keyspace: values to record keys, named
 * timestamps to keys bucketed by instant, and schema names to keys. Adding calls create the levels
 * they need, while removals and searches only look them up. A record to be indexed becomes a list
 * of (member, entry) pairs, from parsed JSON or straight from its text, which index_entries groups
 * by entry and hands to file_run. Unindexing takes two steps in order: remove_index_value takes
 * keys out and leaves emptied sets behind, then prune_index_value drops those. The value index
 * works synchronously under shard holds, whereas timestamps and schemas are coroutines that await
 * a lock per name.
 */
#include "src/root_inmemory_index/structure.hpp"

#include <algorithm>
#include <iterator>
#include <span>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/text_cursor.hpp"
#include "kestrova_external_utils/json/writer.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"

namespace kestrova::root_inmemory_index {

using root_inmemory::ensure_keyspace_level;
using root_inmemory::ensure_level;
using root_inmemory::ensure_store_level;
using root_inmemory::find_keyspace_level;
using root_inmemory::find_level;
using root_inmemory::remove_keyspace_level;

namespace {

std::shared_ptr<EntryMap> make_entry_map() { return std::make_shared<EntryMap>(); }
std::shared_ptr<TimestampNameMap> make_timestamp_names() { return std::make_shared<TimestampNameMap>(); }
std::shared_ptr<SchemaNameMap> make_schema_names() { return std::make_shared<SchemaNameMap>(); }

// The keys filed under `member` of an entry, or null when the member has none.
const CompactKeySet* keys_of(const EntryMembers& members, const std::string& member) {
  // A linear scan by name. The pointer it gives leads into the entry's own storage, so callers use
  // it only inside the callback that holds the entry's shard.
  for (const auto& filed : members) {
    if (filed.member == member) return &filed.keys;
  }
  return nullptr;
}

// Finds the member's key set or appends an empty one. The reference is for immediate use, since a
// later call may append another member and move the sets.
CompactKeySet& keys_for(EntryMembers& members, const std::string& member) {
  for (auto& filed : members) {
    if (filed.member == member) return filed.keys;
  }
  return members.emplace_back(MemberKeys{member, {}}).keys;
}

// One key to file under (entry, member), pointing into the caller's member entries.
struct Filing {
  // Both pointers must stay valid while filings are sorted and filed, so the caller's entries may
  // be neither changed nor dropped until then. In return, sorting moves small structs and copies
  // no strings.
  const IndexEntry* entry;
  const std::string* member;
  Key key;
};

// Files the keys of `run`, all of them under one entry, in their order, creating the entry where it is
// missing; all under one hold of the entry's shard, which pruning takes too.
void file_run(EntryMap& entries, std::span<const Filing> run) {
  // Shared by both outcomes of the upsert, so a new entry and an existing one are filled in the
  // same way.
  const auto add = [&](EntryMembers& members) {
    for (const Filing& filing : run) keys_for(members, *filing.member).insert(filing.key);
  };
  // The first filing's entry stands for all of them, so the run must not be empty and must not mix
  // entries.
  entries.upsert(
      *run.front().entry,
      [&] {
        // Filled before it is returned, so a new entry already has its keys when it reaches the
        // map.
        EntryMembers created;
        add(created);
        return created;
      },
      add);
}

// No member under the entry holds a key.
bool holds_no_key(const EntryMembers& members) {
  // Also true when there are no members at all, which prune_index_value relies on once it has
  // taken out the last one.
  return std::all_of(members.begin(), members.end(), [](const MemberKeys& filed) { return filed.keys.empty(); });
}

// The entry a removal looks under: a string of any length (one too long was never filed, so nothing is
// found), or what the value is filed under; nothing for arrays and objects.
std::optional<IndexEntry> removal_entry(const nlohmann::json& value) {
  if (value.is_string()) return IndexEntry::string_entry(value.get<std::string>());
  return IndexEntry::from_json(value);
}

std::string diagnostic_text(const nlohmann::json& value) {
  auto text = json::to_text(value);
  return text ? std::move(*text) : value.dump();
}

// The keys of buckets [first, last), in bucket order, room reserved per bucket.
std::vector<Key> concatenate(TimestampBuckets::const_iterator first, TimestampBuckets::const_iterator last) {
  // The result follows the instants, not the keys: with instant 10 holding key 5 and instant 20
  // holding key 2, it is 5, 2. A key filed under two instants appears twice.
  std::vector<Key> keys;
  for (; first != last; ++first) {
    keys.reserve(keys.size() + first->second.size());
    keys.insert(keys.end(), first->second.begin(), first->second.end());
  }
  return keys;
}

}  // namespace

IndexInmemory::IndexInmemory() = default;

// Creates the store level only. A search_kv on the new store then fails with keyspace_not_found
// instead of store_not_found.
void IndexInmemory::add_new_store(const std::string& store) {
  ensure_store_level(index_kv, store);
  ensure_store_level(index_timestamps, store);
  ensure_store_level(index_schema, store);
}

// All three indexes get the keyspace, so a value search or schema listing right after creation
// finds an empty keyspace instead of an error.
void IndexInmemory::add_new_store_and_keyspace(const std::string& store, const std::string& keyspace) {
  ensure_keyspace_level(index_kv, store, keyspace, make_entry_map);
  ensure_keyspace_level(index_timestamps, store, keyspace, make_timestamp_names);
  ensure_keyspace_level(index_schema, store, keyspace, make_schema_names);
}

// The three erasures are separate steps, so a concurrent reader can find the store gone from one
// index and still present in another.
void IndexInmemory::remove_store(const std::string& store) {
  index_kv.erase(store);
  index_timestamps.erase(store);
  index_schema.erase(store);
}

void IndexInmemory::remove_keyspace(const std::string& store, const std::string& keyspace) {
  remove_keyspace_level(index_kv, store, keyspace);
  remove_keyspace_level(index_timestamps, store, keyspace);
  remove_keyspace_level(index_schema, store, keyspace);
}

std::optional<IndexEntry> IndexInmemory::define_index_entry(const nlohmann::json& value) {
  return IndexEntry::from_json(value);
}

// Files a single key through the same path as a batch. The filing points at this call's own
// arguments, which is enough because file_run is done with it before the return.
void IndexInmemory::insert_operation(const std::string& store, const std::string& keyspace, const std::string& member,
                                     Key key, const IndexEntry& entry) {
  auto entries = ensure_keyspace_level(index_kv, store, keyspace, make_entry_map);
  const Filing filing{&entry, &member, key};
  file_run(*entries, std::span(&filing, 1));
}

// Takes out the key but leaves the member's set in place even when that was its last key.
// check_if_very_inner_key_empty reports that state, and prune_index_value clears it.
void IndexInmemory::remove_operation(const std::string& store, const std::string& keyspace, const std::string& member,
                                     Key key, const IndexEntry& entry) {
  auto entries = find_keyspace_level(index_kv, store, keyspace);
  if (!entries) return;
  entries->with_mut(entry, [&](EntryMembers& members) {
    for (auto& filed : members) {
      if (filed.member == member) filed.keys.erase(key);
    }
  });
}

// Members whose value has no index entry are left out, and a value that is not an object gives an
// empty list. A parsed object holds each name once, so no duplicates need handling here.
MemberEntries IndexInmemory::member_entries(const nlohmann::json& value) {
  MemberEntries entries;
  if (!value.is_object()) return entries;
  for (const auto& [member, member_value] : value.items()) {
    if (auto entry = define_index_entry(member_value)) entries.emplace_back(member, std::move(*entry));
  }
  return entries;
}

// Reads the members without building the document. No value means the text was refused; an empty
// list means it was accepted but has nothing to index.
std::optional<MemberEntries> IndexInmemory::member_entries_of_text(std::string_view text) {
  json::TextCursor cursor(text);
  auto kind = cursor.peek_kind();
  if (!kind) return std::nullopt;
  MemberEntries entries;
  // Each member value (and any text that is not an object) is read as the document reader reads it, so
  // that a text is refused for exactly the same reasons; only the top-level object is never built.
  if (*kind != json::Kind::Object) {
    // Text of another kind is still read to its end: "[1,2]" gives an empty list, while "[1," is
    // refused.
    if (!cursor.read_value() || !cursor.finish()) return std::nullopt;
    return entries;
  }
  if (!cursor.begin_object("an object")) return std::nullopt;
  for (;;) {
    auto name = cursor.next_key();
    if (!name) return std::nullopt;
    // The result of next_key has two layers: a missing outer value is a parse failure, handled
    // above, and an outer value with nothing inside marks the end of the object.
    if (!*name) break;
    std::string member(**name);
    auto member_kind = cursor.peek_kind();
    if (!member_kind) return std::nullopt;
    std::optional<IndexEntry> entry;
    if (*member_kind == json::Kind::String) {
      // The usual kind is read in place, as the document reader reads a string, without a document.
      auto member_text = cursor.read_string_view();
      if (!member_text) return std::nullopt;
      entry = IndexEntry::indexed_string(std::string(*member_text));
    } else {
      auto member_value = cursor.read_value();
      if (!member_value) return std::nullopt;
      entry = IndexEntry::from_json(std::move(*member_value));
    }
    // The last of several members with one name wins, as in a parsed document. The earlier one
    // goes even when the new value has no entry: {"a":1,"a":2} keeps only 2, and {"a":1,"a":[2]}
    // leaves nothing for "a". The name is compared here, before the next line moves it away.
    std::erase_if(entries, [&](const auto& earlier) { return earlier.first == member; });
    if (entry) entries.emplace_back(std::move(member), std::move(*entry));
  }
  // Anything but whitespace after the closing brace refuses the whole text, including the entries
  // already gathered.
  if (!cursor.end_object() || !cursor.finish()) return std::nullopt;
  return entries;
}

void IndexInmemory::index_value(const std::string& store, const std::string& keyspace, Key key,
                                const nlohmann::json& value) {
  index_values(store, keyspace, {{key, &value}});
}

// Each value pointer is dereferenced, so none may be null. The member entries are all built before
// index_entries runs, because its filings point into them.
void IndexInmemory::index_values(const std::string& store, const std::string& keyspace,
                                 const std::vector<std::pair<Key, const nlohmann::json*>>& records) {
  std::vector<std::pair<Key, MemberEntries>> entries;
  entries.reserve(records.size());
  for (const auto& [key, value] : records) entries.emplace_back(key, member_entries(*value));
  index_entries(store, keyspace, entries);
}

// Sorts one filing per (record, member) by the hash of its entry, then files each entry's keys in
// a single run. With key 1 holding city Rome, key 2 Oslo and key 3 Rome, Rome's keys 1 and 3 come
// together and two runs are filed instead of three.
void IndexInmemory::index_entries(const std::string& store, const std::string& keyspace,
                                  const std::vector<std::pair<Key, MemberEntries>>& records) {
  std::vector<Filing> filings;
  for (const auto& [key, entries] : records) {
    for (const auto& [member, entry] : entries) filings.push_back(Filing{&entry, &member, key});
  }
  // Returns before the levels are ensured, so records with nothing to index do not create a store
  // or keyspace.
  if (filings.empty()) return;
  // The keys of one entry side by side, each entry's in the records' order, so that every entry is held
  // once however many records share it.
  const value_types::IndexEntryHash hash;
  // The sort has to be stable to keep the records' order within an entry. Records that come in
  // ascending key order then reach CompactKeySet in that order, where an insert is a cheap append
  // to the last chunk.
  std::stable_sort(filings.begin(), filings.end(),
                   [&](const Filing& a, const Filing& b) { return hash(*a.entry) < hash(*b.entry); });
  auto entries = ensure_keyspace_level(index_kv, store, keyspace, make_entry_map);
  for (auto first = filings.begin(); first != filings.end();) {
    // Copied out because the partition below rearranges the filings; the entry itself lies in the
    // caller's records and stays put.
    const IndexEntry* entry = first->entry;
    const auto same_hash = std::find_if(first, filings.end(), [&](const Filing& f) { return hash(*f.entry) != hash(*entry); });
    // Different entries that share a hash are told apart here (rarely more than one).
    const auto last = std::stable_partition(first, same_hash, [&](const Filing& f) { return *f.entry == *entry; });
    // The run holds at least the filing at first, which equals itself, so each turn moves forward.
    // If A and B share a hash, A/1, B/2, A/3 becomes A/1, A/3, B/2: this turn files A's keys and
    // the next one starts at B.
    file_run(*entries, std::span<const Filing>(first, last));
    first = last;
  }
}

// The value must be the one the key was indexed with, since its members are what lead to the
// entries. Passing a record's new value would leave the old filings in place.
void IndexInmemory::remove_index_value(const std::string& store, const std::string& keyspace, Key key,
                                       const nlohmann::json& value) {
  if (!value.is_object()) return;
  for (const auto& [member, member_value] : value.items()) {
    if (auto entry = removal_entry(member_value)) {
      remove_operation(store, keyspace, member, key, *entry);
    } else {
      // A member with no entry is only logged, and the loop goes on to remove the members after
      // it.
      LOG_ERROR(kTarget, "Unsupported value type for key {}: {}", member, diagnostic_text(member_value));
    }
  }
}

// True only when the member has a set under the entry and that set is empty. A missing keyspace,
// entry or member gives false, so false does not mean that keys are present.
bool IndexInmemory::check_if_very_inner_key_empty(const std::string& store, const std::string& keyspace,
                                                  const IndexEntry& entry, const std::string& member) const {
  auto entries = find_keyspace_level(index_kv, store, keyspace);
  if (!entries) return false;
  return entries
      ->with(entry,
             [&](const EntryMembers& members) {
               const CompactKeySet* keys = keys_of(members, member);
               return keys != nullptr && keys->empty();
             })
      .value_or(false);
}

// True for an entry still in the map with no keys under any member; an entry that is not there
// gives false.
bool IndexInmemory::check_if_entry_empty(const std::string& store, const std::string& keyspace,
                                         const IndexEntry& entry) const {
  auto entries = find_keyspace_level(index_kv, store, keyspace);
  if (!entries) return false;
  return entries->with(entry, [](const EntryMembers& members) { return holds_no_key(members); }).value_or(false);
}

// Meant to follow remove_index_value with the same value. Members that hold equal values share one
// entry: if "a" and "b" both file under 1 and only the set of "a" is empty, that set goes and the
// entry stays for "b".
void IndexInmemory::prune_index_value(const std::string& store, const std::string& keyspace,
                                      const nlohmann::json& value) {
  if (!value.is_object()) return;
  auto entries = find_keyspace_level(index_kv, store, keyspace);
  if (!entries) return;
  for (const auto& [member, member_value] : value.items()) {
    // A string too long to be filed needs no lookup here, so this uses the indexing rule and not
    // removal_entry.
    const auto entry = define_index_entry(member_value);
    if (!entry) continue;
    // The member's emptied set goes, then the entry when no member holds a key: decided and done under
    // one hold of the entry's shard, so a key filed in between is never lost.
    entries->update_or_erase(*entry, [&](EntryMembers& members) {
      std::erase_if(members, [&](const MemberKeys& filed) { return filed.member == member && filed.keys.empty(); });
      // True tells update_or_erase to drop the entry. Emptied sets of members this value does not
      // name do not keep it alive.
      return holds_no_key(members);
    });
  }
}

// Finds the keys that meet all criteria by intersecting one key list per criterion. A criterion
// with no index entry, such as an array, is passed over and does not narrow the result; if no
// criterion is usable, the result is empty, not every key.
Result<std::vector<Key>> IndexInmemory::search_kv(const nlohmann::json& criteria, const std::string& store,
                                                  const std::string& keyspace) const {
  if (!criteria.is_object()) return std::unexpected(CustomError(ErrorKind::SearchCriteriaParsingError));
  auto keyspaces = find_level(index_kv, store);
  // Store and keyspace are looked up one at a time so that each gets its own error.
  if (!keyspaces) return std::unexpected(CustomError::store_not_found(store));
  auto entries = find_level(*keyspaces, keyspace);
  if (!entries) return std::unexpected(CustomError::keyspace_not_found(keyspace));

  // One ascending, duplicate-free set per usable criterion; a key matches when it is in all of them.
  // Once a criterion matched nothing the result is empty, and the rest are only checked for errors.
  std::vector<std::vector<Key>> matches;
  bool nothing_matches = false;
  for (const auto& [member, member_value] : criteria.items()) {
    if (member_value.is_string() && member_value.get_ref<const std::string&>().size() > IndexEntry::kMaxStringBytes) {
      return std::unexpected(CustomError::index_value_too_large(
          std::string(kIndexName), member_value.get_ref<const std::string&>().size(), IndexEntry::kMaxStringBytes));
    }
    const auto entry = define_index_entry(member_value);
    if (!entry || nothing_matches) continue;
    std::vector<Key> keys;
    // The keys are copied out so that the entry's shard is not held during the intersections. Each
    // criterion is read at its own moment, so a concurrent change may show in one list and not in
    // another.
    entries->with(*entry, [&](const EntryMembers& members) {
      if (const CompactKeySet* set = keys_of(members, member)) set->append_to(keys);
    });
    // A missing entry, a missing member and an emptied set all end up here as no keys.
    nothing_matches = keys.empty();
    matches.push_back(std::move(keys));
  }
  if (nothing_matches || matches.empty()) return std::vector<Key>{};

  // Starting from the shortest list keeps every intermediate result at or below its size: with
  // 5000, 3 and 40 keys, no step carries more than 3.
  std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<Key> result = std::move(matches.front());
  for (std::size_t i = 1; i < matches.size() && !result.empty(); ++i) {
    std::vector<Key> both;
    // Needs both inputs ascending, which append_to provides and each intersection preserves: 2, 5,
    // 9 with 5, 9, 12 gives 5, 9.
    std::set_intersection(result.begin(), result.end(), matches[i].begin(), matches[i].end(),
                          std::back_inserter(both));
    result = std::move(both);
  }
  return result;
}

// The strings are taken by value because the coroutine can be suspended at the lock, when a
// caller's own strings may be gone.
asio::awaitable<void> IndexInmemory::add_timestamp(std::string store, std::string keyspace, std::string name,
                                                   std::int64_t instant, Key key) {
  auto names = ensure_keyspace_level(index_timestamps, store, keyspace, make_timestamp_names);
  auto stamps = ensure_level(*names, name, [] { return std::make_shared<TimestampIndex>(); }).first;
  // Held to the end of the coroutine, so finding or creating the instant's bucket and adding the
  // key are one step to other users of this name.
  auto buckets = co_await stamps->write();
  (*buckets)[instant].insert(key);
}

asio::awaitable<void> IndexInmemory::remove_timestamp(std::string store, std::string keyspace, std::string name,
                                                      std::int64_t instant, Key key) {
  auto names = find_keyspace_level(index_timestamps, store, keyspace);
  auto stamps = names ? find_level(*names, name) : nullptr;
  if (!stamps) co_return;
  auto buckets = co_await stamps->write();
  auto bucket = buckets->find(instant);
  if (bucket == buckets->end()) co_return;
  bucket->second.erase(key);
  // An instant without keys is dropped, so range walks meet no empty buckets. The name itself
  // stays, even with no instants left.
  if (bucket->second.empty()) buckets->erase(bucket);
}

asio::awaitable<void> IndexInmemory::add_schema(std::string store, std::string keyspace, std::string schema,
                                                Key key) {
  auto schemas = ensure_keyspace_level(index_schema, store, keyspace, make_schema_names);
  auto keys = ensure_level(*schemas, schema, [] { return std::make_shared<SchemaKeys>(); }).first;
  auto set = co_await keys->write();
  set->insert(key);
}

// The schema's set stays when its last key goes, unlike a timestamp bucket. search_schema then
// answers with an empty list instead of schema_not_found, and list_all_schemas still names the
// schema.
asio::awaitable<void> IndexInmemory::remove_schema(std::string store, std::string keyspace, std::string schema,
                                                   Key key) {
  auto schemas = find_keyspace_level(index_schema, store, keyspace);
  auto keys = schemas ? find_level(*schemas, schema) : nullptr;
  if (!keys) co_return;
  auto set = co_await keys->write();
  set->erase(key);
}

asio::awaitable<std::vector<Key>> IndexInmemory::search_timestamps_before_or_after(std::string name,
                                                                                   std::int64_t instant,
                                                                                   std::string store,
                                                                                   std::string keyspace,
                                                                                   bool before) const {
  co_await runtime::yield_to_queued();  // a burst of searches does not hold the worker
  auto names = find_keyspace_level(index_timestamps, store, keyspace);
  auto stamps = names ? find_level(*names, name) : nullptr;
  // An unknown store, keyspace or name gives an empty result here, not an error as in
  // search_schema.
  if (!stamps) co_return std::vector<Key>{};
  auto buckets = co_await stamps->read();
  // The split is the first instant at or above the given one, so "before" excludes it and "after"
  // includes it. With instants 10, 20 and 30 and a search at 20, before gives 10's keys and after
  // gives those of 20 and 30.
  const auto split = buckets->lower_bound(instant);
  co_return before ? concatenate(buckets->begin(), split) : concatenate(split, buckets->end());
}

asio::awaitable<std::vector<Key>> IndexInmemory::search_timestamps_by_range_in_index(std::string name,
                                                                                     std::int64_t lower,
                                                                                     std::int64_t upper,
                                                                                     std::string store,
                                                                                     std::string keyspace) const {
  co_await runtime::yield_to_queued();  // a burst of searches does not hold the worker
  auto names = find_keyspace_level(index_timestamps, store, keyspace);
  auto stamps = names ? find_level(*names, name) : nullptr;
  // Bounds in reverse must stop here: with lower 30 and upper 10 the first iterator could lie past
  // the last, and concatenate, which stops only where the two meet, would run off the end.
  if (!stamps || lower >= upper) co_return std::vector<Key>{};
  auto buckets = co_await stamps->read();
  // The range includes lower and excludes upper: over instants 10, 20 and 30, a search from 10 to
  // 30 gives the keys of 10 and 20. Adjoining ranges therefore share no instant.
  co_return concatenate(buckets->lower_bound(lower), buckets->lower_bound(upper));
}

asio::awaitable<Result<std::vector<Key>>> IndexInmemory::search_schema(std::string store, std::string keyspace,
                                                                       std::string schema) const {
  auto keyspaces = find_level(index_schema, store);
  if (!keyspaces) co_return std::unexpected(CustomError::store_not_found(std::move(store)));
  auto schemas = find_level(*keyspaces, keyspace);
  if (!schemas) co_return std::unexpected(CustomError::keyspace_not_found(std::move(keyspace)));
  auto keys = find_level(*schemas, schema);
  if (!keys) co_return std::unexpected(CustomError::schema_not_found(std::move(schema)));
  auto set = co_await keys->read();
  // Copied while the read lock is held, so the caller gets a list that later changes do not touch.
  co_return std::vector<Key>(set->begin(), set->end());
}

asio::awaitable<Result<SchemaListing>> IndexInmemory::list_all_schemas(
    std::string store, std::string keyspace,
    system_structure::inmemory_structure::SystemStructureInmemory& registry) const {
  auto keyspaces = find_level(index_schema, store);
  if (!keyspaces) co_return std::unexpected(CustomError::store_not_found(std::move(store)));
  auto schemas = find_level(*keyspaces, keyspace);
  if (!schemas) co_return std::unexpected(CustomError::keyspace_not_found(std::move(keyspace)));

  // Merges the names found in the index with those in the registry, sorted and without duplicates:
  // a and b from one, b and c from the other give a, b, c. A schema with a definition but no
  // records is therefore listed too.
  std::set<std::string> names;
  for (auto& [name, keys] : schemas->snapshot()) names.insert(std::move(name));
  SchemaListing listing;
  {
    // The block ends the registry's read lock as soon as the names and definitions are copied.
    auto table = co_await registry.enforced_schemas.table().read();
    const auto store_schemas = table->find(store);
    if (store_schemas != table->end()) {
      const auto keyspace_schemas = store_schemas->second.find(keyspace);
      if (keyspace_schemas != store_schemas->second.end()) {
        for (const auto& [name, definition] : keyspace_schemas->second) names.insert(name);
        // Added at most once, so definitions is either empty, when the registry has nothing for
        // this keyspace, or holds one element with all its schemas.
        listing.definitions.push_back(keyspace_schemas->second);
      }
    }
  }
  listing.names.assign(names.begin(), names.end());
  co_return listing;
}

}  // namespace kestrova::root_inmemory_index
