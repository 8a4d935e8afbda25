// The searches of the in-memory secondary indexes that the lookup planner combines: value equality,
// timestamp windows and schema membership of one keyspace. `IndexInmemorySearches` reads the shared
// `IndexInmemory`; tests put their own searches in its place. Implementations may be used by any number
// of concurrent lookups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::root_inmemory_index {
class IndexInmemory;
}

namespace kestrova::crud::lookup {

class IndexSearches {
 public:
  virtual ~IndexSearches() = default;

  // The keys of the records that hold every member of `criteria` that names an indexable value (null, a
  // boolean, a number, a text); with fewer than two such members, the keys of the one there is (or none).
  // Ascending, without repeats. "Search Criteria parsing error" when `criteria` is not an object; "Store
  // {} not found" / "Keyspace {} not found"; "Index value is too large for {}: {} bytes exceeds {} bytes"
  // for a text over the in-memory limit.
  virtual Result<std::vector<Key>> search_kv(const nlohmann::json& criteria, const std::string& store,
                                             const std::string& keyspace) const = 0;

  // The keys stamped under `name` strictly before `instant` (`before`), or at or after it; instant order,
  // then key order. A missing store, keyspace or name gives none. Yields once before reading.
  virtual asio::awaitable<std::vector<Key>> search_timestamps_before_or_after(std::string name, std::int64_t instant,
                                                                              std::string store,
                                                                              std::string keyspace,
                                                                              bool before) const = 0;

  // The same for the instants t with lower <= t < upper.
  virtual asio::awaitable<std::vector<Key>> search_timestamps_by_range_in_index(std::string name, std::int64_t lower,
                                                                                std::int64_t upper, std::string store,
                                                                                std::string keyspace) const = 0;

  // The keys filed under the schema, ascending: "Store {} not found", "Keyspace {} not found" or "Schema
  // not found: {}" for the level that is missing.
  virtual asio::awaitable<Result<std::vector<Key>>> search_schema(std::string store, std::string keyspace,
                                                                  std::string schema) const = 0;
};

class IndexInmemorySearches final : public IndexSearches {
 public:
  // `index` must outlive this object.
  explicit IndexInmemorySearches(const root_inmemory_index::IndexInmemory& index) : index_(index) {}

  Result<std::vector<Key>> search_kv(const nlohmann::json& criteria, const std::string& store,
                                     const std::string& keyspace) const override;
  asio::awaitable<std::vector<Key>> search_timestamps_before_or_after(std::string name, std::int64_t instant,
                                                                      std::string store, std::string keyspace,
                                                                      bool before) const override;
  asio::awaitable<std::vector<Key>> search_timestamps_by_range_in_index(std::string name, std::int64_t lower,
                                                                        std::int64_t upper, std::string store,
                                                                        std::string keyspace) const override;
  asio::awaitable<Result<std::vector<Key>>> search_schema(std::string store, std::string keyspace,
                                                          std::string schema) const override;

 private:
  const root_inmemory_index::IndexInmemory& index_;
};

}  // namespace kestrova::crud::lookup
