#include "src/crud/follow_up.hpp"

#include <utility>

namespace kestrova::crud {

void RemovedRecords::add(root_inmemory::RemoveOutcome removed, bool with_expiry) {
  keys.push_back(removed.key);
  values.push_back(std::move(removed.value));
  schemas.push_back(std::move(removed.schema));
  timestamps.push_back(std::move(removed.timestamps));
  sizes[removed.volume] += removed.size;
  if (with_expiry) expiries[removed.expiry].push_back(removed.key);
}

IndexChanges IndexChanges::inserted(Key key, std::optional<value_types::IndexValue> value,
                                    std::optional<root_item::TimestampMap> timestamps,
                                    std::optional<std::string> schema) {
  IndexChanges changes;
  changes.keys.push_back(key);
  changes.old_values.emplace_back();
  changes.new_values.push_back(std::move(value));
  changes.old_timestamps.emplace_back();
  changes.new_timestamps.push_back(std::move(timestamps));
  changes.new_records = true;
  changes.register_keys = true;
  changes.schema = std::move(schema);
  return changes;
}

}  // namespace kestrova::crud
