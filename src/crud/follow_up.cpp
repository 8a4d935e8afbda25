/*
 * Collects what data commands changed into batches for the follow-up work: removed records, byte
 * changes per volume, and index changes for new records. Callers add records one at a time, and
 * the byte changes then go to FollowUp, growth before shrinkage.
 */
#include "src/crud/follow_up.hpp"

#include <utility>

namespace kestrova::crud {

// The four lists run in parallel: one position means the same record in each, so every call must
// push to all of them. Sizes add up per volume: removing 100 and 50 bytes from one volume gives
// 150.
void RemovedRecords::add(root_inmemory::RemoveOutcome removed, bool with_expiry) {
  keys.push_back(removed.key);
  values.push_back(std::move(removed.value));
  schemas.push_back(std::move(removed.schema));
  timestamps.push_back(std::move(removed.timestamps));
  sizes[removed.volume] += removed.size;
  if (with_expiry) expiries[removed.expiry].push_back(removed.key);
}

// The tests keep the unsigned subtraction from wrapping, and equal sizes add no entry. Going from
// 40 to 100 adds 60 to grown; 100 to 40 adds 60 to shrunk, without netting the two.
void SizeChanges::add(std::uint32_t volume, std::uint64_t before, std::uint64_t after) {
  if (after > before) grown[volume] += after - before;
  if (before > after) shrunk[volume] += before - after;
}

asio::awaitable<void> count_size_changes(FollowUp& follow_up, SharedText store, SharedText keyspace, bool persistent,
                                         SizeChanges changes) {
  for (const auto& [volume, bytes] : changes.grown) {
    follow_up.increase_counts(store, keyspace, persistent, bytes, false, volume);
  }
  if (changes.shrunk.empty()) co_return;
  co_await follow_up.decrease_counts(*store, *keyspace, persistent, std::move(changes.shrunk));
}

IndexChanges IndexChanges::inserted(std::vector<Key> keys, std::vector<std::optional<value_types::IndexValue>> values,
                                    std::vector<std::optional<root_item::TimestampMap>> timestamps,
                                    std::optional<std::string> schema) {
  IndexChanges changes;  // a new record forgets nothing: no old values or timestamps
  changes.keys = std::move(keys);
  changes.new_values = std::move(values);
  changes.new_timestamps = std::move(timestamps);
  changes.new_records = true;
  changes.register_keys = true;
  changes.schema = std::move(schema);
  return changes;
}

// Treats one record as a batch of one, so both overloads set the same flags. An absent value or
// timestamp still takes its slot, keeping positions in step with keys.
IndexChanges IndexChanges::inserted(Key key, std::optional<value_types::IndexValue> value,
                                    std::optional<root_item::TimestampMap> timestamps,
                                    std::optional<std::string> schema) {
  // Filled by moves: a braced list would copy the value's text out of its initializer list.
  std::vector<std::optional<value_types::IndexValue>> values;
  values.push_back(std::move(value));
  std::vector<std::optional<root_item::TimestampMap>> stamps;
  stamps.push_back(std::move(timestamps));
  return inserted(std::vector<Key>{key}, std::move(values), std::move(stamps), std::move(schema));
}

}  // namespace kestrova::crud
