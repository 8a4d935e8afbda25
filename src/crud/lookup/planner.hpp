// The search-criteria planner of the lookup commands: turns a request's criteria into the candidate keys
// of one keyspace. Pointer, equality, schema and timestamp criteria are each answered by a search of the
// keyspace's side, and every search that contributes narrows the candidates to the keys it found (an empty
// contribution empties the result). The side's searches run in a fixed order, which decides the error
// reported when several criteria are faulty. Runs on the caller's task; callable from any task.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/server/handles_fwd.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::crud::lookup {

class IndexSearches;

// The candidates, ascending and without repeats; none when no criterion contributed. `criteria` loses its
// member "pointers" (when it is an object) and, in memory, every member the timestamp search recorded.
// Reads the request's `persistent`, `store`, `keyspace` and `schema`. The first failing search's error is
// returned unchanged.
asio::awaitable<Result<std::vector<Key>>> resolve_candidate_keys(nlohmann::json& criteria,
                                                                 const server::requests::store::StoreRequest& request,
                                                                 const IndexSearches& index,
                                                                 const root_persistent::RootPersistent& root_persistent,
                                                                 const root_inmemory::RootInmemory& root_inmemory);

// Whether some member of `criteria` holds an object with a name containing "timestamp" (two levels only).
bool has_timestamp_criteria(const nlohmann::json& criteria);

// The in-memory timestamp criteria: for each member holding an object, each nested "after_timestamp" /
// "before_timestamp" (text) or "range_timestamp" (array) is one search; an after or before of another
// kind records the member without searching; any other nested name fails with "Search Criteria parsing
// error". With more than one record the keys found at least twice, once each.
struct TimestampMatches {
  std::vector<Key> keys;
  // The members that recorded a condition, in order, with repeats.
  std::vector<std::string> recorded;
};
asio::awaitable<Result<TimestampMatches>> search_timestamps(const nlohmann::json& criteria, const IndexSearches& index,
                                                            std::string store, std::string keyspace);

}  // namespace kestrova::crud::lookup
