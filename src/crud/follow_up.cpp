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

}  // namespace kestrova::crud
