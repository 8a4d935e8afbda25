// The index searches of the lookup planner over persistent keyspaces: by value ("__kv__"), by schema
// ("__schemas__"), by pointer (the depending-key records of the pointed keyspace) and by timestamp
// ("__timestamps__"). Each takes its own handle of the tree or database it reads and lets go of the
// registry before it scans; long scans run on the blocking pool.
#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_item/functions.hpp"
#include "src/root_persistent/implementations/records.hpp"
#include "src/root_persistent/implementations/support.hpp"
#include "src/root_persistent/kv_entries.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/time_parser/functions.hpp"
#include "vask/iter.hpp"

namespace kestrova::root_persistent {
namespace {

using implementations::keyspace_level;
using implementations::kIndexTarget;
using implementations::on_blocking_pool;

// The longest text a value criterion may hold.
constexpr std::size_t kMaxCriterionText = 65536;

// The record key of an index entry: its last 16 bytes; none for a shorter key.
std::optional<Key> entry_record_key(vask::Bytes entry) {
  if (entry.size() < layout::kKeyBytes) return std::nullopt;
  return layout::key_from_bytes(entry.subspan(entry.size() - layout::kKeyBytes));
}

// Appends the record key of every entry `entries` yields. With a `limit` the scan gives up, returning
// false, past that many entries or at an entry that cannot be read, which is left to the scan without a
// limit: that one logs such an entry and passes over it.
bool collect_keys(vask::Iter entries, std::vector<Key>& keys, std::optional<std::size_t> limit) {
  for (std::size_t taken = 0; auto entry = entries.next(); ++taken) {
    if (limit && (taken == *limit || !*entry)) return false;
    if (!*entry) {
      LOG_ERROR(kIndexTarget, "{}", entry->error().display());
      continue;
    }
    if (auto key = entry_record_key((*entry)->first.bytes())) keys.push_back(*key);
  }
  return true;
}

std::vector<std::uint8_t> joined(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Sized once and filled: g++ 12 misreads a growing insert after a constant-propagated `a` as reading
  // out of bounds.
  std::vector<std::uint8_t> bytes(a.size() + b.size());
  std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), bytes.begin()));
  return bytes;
}

CustomError join_failure(const std::string& text) {
  LOG_ERROR(kIndexTarget, "{}", text);
  return CustomError(ErrorKind::AsyncJoinError);
}

// The keys under every prefix, taken in order: the first prefix's keys, kept only while each further
// prefix holds them too; the scans stop at the first empty result. Ascending. None when a scan with a
// `limit` gives up.
std::optional<std::vector<Key>> keys_under_every_prefix(const vask::Tree& tree,
                                                        const std::vector<std::vector<std::uint8_t>>& prefixes,
                                                        std::optional<std::size_t> limit) {
  std::vector<Key> keys;
  if (!collect_keys(tree.scan_prefix(prefixes.front()), keys, limit)) return std::nullopt;
  for (std::size_t i = 1; i < prefixes.size() && !keys.empty(); ++i) {
    std::vector<Key> found;
    if (!collect_keys(tree.scan_prefix(prefixes[i]), found, limit)) return std::nullopt;
    const std::unordered_set<Key, KeyHash> present(found.begin(), found.end());
    std::erase_if(keys, [&](Key key) { return !present.contains(key); });
  }
  std::ranges::sort(keys);
  return keys;
}

// A value search whose prefixes hold at most this many entries each runs on the worker that received it:
// such scans take less than the two thread hand-offs of the blocking pool, and read the engine as a record
// read on a worker does. A longer one is CPU work for the pool, which takes it again from the start, as
// it takes a search that met an entry it cannot read.
constexpr std::size_t kScanOnWorkerEntries = 256;

// One timestamp condition of a member: the instants bounding the keys it asks for.
struct TimestampCondition {
  enum class Kind { After, Before, Range } kind;
  std::int64_t first = 0;
  std::int64_t second = 0;
};

// The condition of one member's object: its first nested name holding "timestamp" decides. None when
// that name holds a value of another kind (or no name holds "timestamp").
Result<std::optional<TimestampCondition>> read_timestamp_condition(const nlohmann::json& conditions) {
  using Kind = TimestampCondition::Kind;
  for (const auto& [name, value] : conditions.items()) {
    if (name.find("timestamp") == std::string::npos) continue;
    if (name == "after_timestamp" || name == "before_timestamp") {
      if (!value.is_string()) return std::nullopt;
      auto instant = time_parser::functions::get_regular_timestamp(value.get_ref<const std::string&>());
      if (!instant) return std::unexpected(instant.error());
      return TimestampCondition{name == "after_timestamp" ? Kind::After : Kind::Before, *instant, 0};
    }
    if (name == "range_timestamp") {
      if (!value.is_array()) return std::nullopt;
      const auto& elements = value.get_ref<const nlohmann::json::array_t&>();
      auto bounds = time_parser::functions::get_range_timestamps(std::span(elements));
      if (!bounds) return std::unexpected(bounds.error());
      if (bounds->size() != 2) return std::unexpected(CustomError(ErrorKind::TimestampParsingError));
      return TimestampCondition{Kind::Range, (*bounds)[0], (*bounds)[1]};
    }
    return std::unexpected(CustomError(ErrorKind::SearchCriteriaParsingError));
  }
  return std::nullopt;
}

// The keys whose `field` timestamp meets the condition: at or after the instant, strictly before it, or
// within [first, second). Entries of other fields and shorter than an entry are passed over.
std::vector<Key> scan_timestamps(const vask::Tree& tree, const std::string& field, const TimestampCondition& condition) {
  const auto hash = layout::u32_bytes(layout::hash_to_u32(field));
  const auto bound = [&](std::int64_t instant) { return joined(hash, layout::ordered_timestamp(instant)); };
  const std::vector<std::uint8_t> first = bound(condition.first);
  vask::Iter entries = [&] {
    switch (condition.kind) {
      case TimestampCondition::Kind::After:
        return tree.range_from(vask::Bytes(first));
      case TimestampCondition::Kind::Before:
        return tree.range(vask::Bytes(hash), vask::Bytes(first));
      case TimestampCondition::Kind::Range:
        break;
    }
    const std::vector<std::uint8_t> second = bound(condition.second);
    return tree.range(vask::Bytes(first), vask::Bytes(second));
  }();
  std::vector<Key> keys;
  while (auto entry = entries.next()) {
    if (!*entry) continue;
    const vask::Bytes stored = (*entry)->first.bytes();
    if (!std::ranges::equal(stored.first(std::min(stored.size(), hash.size())), hash)) break;
    if (stored.size() < layout::kTimestampEntryBytes) continue;
    if (auto key = entry_record_key(stored)) keys.push_back(*key);
  }
  return keys;
}

}  // namespace

asio::awaitable<Result<std::optional<std::vector<Key>>>> RootPersistent::search_kv(const nlohmann::json& criteria,
                                                                                   std::string store,
                                                                                   std::string keyspace) const {
  auto trees = keyspace_level(maps_->index_trees, store, keyspace);
  if (!trees) co_return std::unexpected(trees.error());
  if (!criteria.is_object()) co_return std::unexpected(CustomError(ErrorKind::SearchCriteriaParsingError));
  if (criteria.empty()) co_return std::nullopt;
  auto kv = (*trees)->get(std::string(layout::kKvTree));
  if (!kv) co_return std::vector<Key>{};

  std::vector<std::vector<std::uint8_t>> prefixes;
  for (const auto& [field, value] : criteria.items()) {
    if (value.is_array() || value.is_object()) continue;
    if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxCriterionText) {
      co_return std::unexpected(CustomError::index_value_too_large("persistent index",
                                                                   value.get_ref<const std::string&>().size(),
                                                                   kMaxCriterionText));
    }
    prefixes.push_back(layout::framed_kv_prefix(layout::field_hash(field), value));
  }
  if (prefixes.empty()) co_return std::nullopt;
  trees->reset();

  if (auto keys = keys_under_every_prefix(*kv, prefixes, kScanOnWorkerEntries)) co_return std::move(*keys);
  auto work = [&] { return *keys_under_every_prefix(*kv, prefixes, std::nullopt); };
  auto keys = co_await on_blocking_pool(work);
  if (!keys) co_return std::unexpected(join_failure(keys.error()));
  co_return std::move(*keys);
}

asio::awaitable<Result<std::vector<Key>>> RootPersistent::search_schema(std::string store, std::string keyspace,
                                                                        std::string schema,
                                                                        std::optional<std::vector<Key>> candidates,
                                                                        std::uint64_t start, std::uint64_t stop) const {
  auto trees = keyspace_level(maps_->index_trees, store, keyspace);
  if (!trees) co_return std::unexpected(trees.error());
  auto filed = (*trees)->get(std::string(layout::kSchemasTree));
  if (!filed) co_return std::unexpected(CustomError::schema_not_found(schema));
  trees->reset();
  const auto prefix = layout::schema_prefix(schema);

  if (!candidates) {
    // Positions count every entry that can be read; one with a short key takes its place but yields none.
    std::vector<Key> keys;
    std::uint64_t position = 0;
    vask::Iter entries = filed->scan_prefix(prefix);
    while (auto entry = entries.next()) {
      if (!*entry) {
        LOG_ERROR(kIndexTarget, "{}", entry->error().display());
        continue;
      }
      if (position++ < start) continue;
      if (auto key = entry_record_key((*entry)->first.bytes())) keys.push_back(*key);
      if (stop != 0 && position >= stop) break;
    }
    co_return keys;
  }

  auto work = [&] {
    std::vector<Key> kept;
    for (const Key key : *candidates) {
      auto contained = filed->contains_key(joined(prefix, layout::key_bytes(key)));
      if (contained && *contained) kept.push_back(key);
    }
    return kept;
  };
  auto kept = co_await on_blocking_pool(work);
  if (!kept) co_return std::unexpected(join_failure(kept.error()));
  co_return std::move(*kept);
}

asio::awaitable<Result<std::vector<Key>>> RootPersistent::search_by_pointer(nlohmann::json& criteria,
                                                                            std::string store,
                                                                            std::string keyspace) const {
  if (!criteria.is_object()) co_return std::unexpected(CustomError(ErrorKind::SearchCriteriaParsingError));
  auto pointers = keyspace_common::take_pointer_criteria(criteria);
  if (!pointers) co_return std::unexpected(pointers.error());
  std::vector<Key> keys;
  for (const auto& [field, entry] : pointers->items()) {
    if (!entry.is_array()) continue;
    auto reference = keyspace_common::read_pointer_criterion(entry);
    if (!reference) co_return std::unexpected(reference.error());
    const auto& [pointed_keyspace, key_text] = *reference;
    auto database = keyspace_level(maps_->root_dbs, store, pointed_keyspace);
    if (!database) co_return std::unexpected(database.error());
    auto pointed = parse_decimal_key(key_text);
    if (!pointed) {
      LOG_ERROR(kIndexTarget, "{}", pointed.error());
      co_return std::unexpected(CustomError::key_parsing_error(key_text));
    }
    // Only the depending-key records of this pointer of this keyspace's records count.
    std::string field_name = field;
    auto work = [&] {
      std::vector<Key> pointing;
      vask::Iter entries = (*database)->default_tree().scan_prefix(layout::key_bytes(*pointed));
      while (auto item = entries.next()) {
        if (!*item) {
          LOG_ERROR(kIndexTarget, "{}", item->error().display());
          continue;
        }
        auto pair = root_item::functions::read_text_pair((*item)->second.bytes());
        if (!pair || pair->first != keyspace || pair->second != field_name) continue;
        if (auto key = entry_record_key((*item)->first.bytes())) pointing.push_back(*key);
      }
      return pointing;
    };
    auto found = co_await on_blocking_pool(work);
    if (!found) co_return std::unexpected(join_failure(found.error()));
    keys.insert(keys.end(), found->begin(), found->end());
  }
  co_return keys;
}

asio::awaitable<Result<std::vector<Key>>> RootPersistent::search_timestamp(const nlohmann::json& criteria,
                                                                           std::string store,
                                                                           std::string keyspace) const {
  if (!criteria.is_object()) co_return std::vector<Key>{};
  std::vector<Key> keys;
  for (const auto& [field, conditions] : criteria.items()) {
    if (!conditions.is_object()) continue;
    auto condition = read_timestamp_condition(conditions);
    if (!condition) co_return std::unexpected(condition.error());
    if (!*condition) continue;
    auto trees = keyspace_level(maps_->index_trees, store, keyspace);
    if (!trees) co_return std::unexpected(trees.error());
    auto tree = (*trees)->get(std::string(layout::kTimestampsTree));
    if (!tree) {
      // The before condition has always answered a missing tree with this text.
      const bool before = (*condition)->kind == TimestampCondition::Kind::Before;
      co_return std::unexpected(CustomError(before ? ErrorKind::ErrorSavingFiles : ErrorKind::InternalSystemError));
    }
    trees->reset();
    const auto found = scan_timestamps(*tree, field, **condition);
    keys.insert(keys.end(), found.begin(), found.end());
  }
  co_return keys;
}

}  // namespace kestrova::root_persistent
