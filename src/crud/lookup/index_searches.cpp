/*
 * Forwards the planner's searches to the shared in-memory index, adding no logic, locking or error
 * handling of its own. The value search returns a finished result, whereas the other three return
 * an awaitable that the caller has to await.
 */
#include "src/crud/lookup/index_searches.hpp"

#include <utility>

#include "src/root_inmemory_index/structure.hpp"

namespace kestrova::crud::lookup {

Result<std::vector<Key>> IndexInmemorySearches::search_kv(const nlohmann::json& criteria, const std::string& store,
                                                          const std::string& keyspace) const {
  return index_.search_kv(criteria, store, keyspace);
}

asio::awaitable<std::vector<Key>> IndexInmemorySearches::search_timestamps_before_or_after(
    std::string name, std::int64_t instant, std::string store, std::string keyspace, bool before) const {
  // Not a coroutine itself: the index's awaitable is handed straight back, so the texts are moved
  // into the call instead of being kept here.
  return index_.search_timestamps_before_or_after(std::move(name), instant, std::move(store), std::move(keyspace),
                                                  before);
}

asio::awaitable<std::vector<Key>> IndexInmemorySearches::search_timestamps_by_range_in_index(
    std::string name, std::int64_t lower, std::int64_t upper, std::string store, std::string keyspace) const {
  // Both bounds have the same type, so swapping them would still compile; lower goes first.
  return index_.search_timestamps_by_range_in_index(std::move(name), lower, upper, std::move(store),
                                                    std::move(keyspace));
}

asio::awaitable<Result<std::vector<Key>>> IndexInmemorySearches::search_schema(std::string store,
                                                                                std::string keyspace,
                                                                                std::string schema) const {
  // A missing level comes back as the index's own error inside the awaited result, passed on
  // unchanged.
  return index_.search_schema(std::move(store), std::move(keyspace), std::move(schema));
}

}  // namespace kestrova::crud::lookup
