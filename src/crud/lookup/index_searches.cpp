#include "src/crud/lookup/index_searches.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/root_inmemory_index/structure.hpp"

namespace kestrova::crud::lookup {
namespace {

using root_inmemory::find_keyspace_level;
using root_inmemory::find_level;
using root_inmemory_index::KeySet;
using root_inmemory_index::TimestampBuckets;

// Lets other tasks run before an index is read, so one lookup never holds a worker from start to end.
asio::awaitable<void> yield_once() {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// The keys of the buckets in [first, last), bucket by bucket.
std::vector<Key> keys_of(TimestampBuckets::const_iterator first, TimestampBuckets::const_iterator last) {
  std::vector<Key> keys;
  for (; first != last; ++first) keys.insert(keys.end(), first->second.begin(), first->second.end());
  return keys;
}

}  // namespace

Result<std::vector<Key>> IndexInmemorySearches::search_kv(const nlohmann::json& criteria, const std::string& store,
                                                          const std::string& keyspace) const {
  if (!criteria.is_object()) return std::unexpected(CustomError(ErrorKind::SearchCriteriaParsingError));
  auto stores = find_level(index_.index_kv, store);
  if (!stores) return std::unexpected(CustomError::store_not_found(store));
  auto entries = find_level(*stores, keyspace);
  if (!entries) return std::unexpected(CustomError::keyspace_not_found(keyspace));

  std::vector<Key> keys;
  std::size_t counted = 0;
  for (const auto& [member, value] : criteria.items()) {
    if (value.is_string() && value.get_ref<const std::string&>().size() > value_types::IndexEntry::kMaxStringBytes) {
      return std::unexpected(CustomError::index_value_too_large(
          "in-memory index", value.get_ref<const std::string&>().size(), value_types::IndexEntry::kMaxStringBytes));
    }
    auto entry = value_types::IndexEntry::from_json(value);
    if (!entry) continue;
    ++counted;
    auto members = entries->get(*entry);
    if (!members || !*members) continue;
    (*members)->with(member, [&](const KeySet& set) { keys.insert(keys.end(), set.begin(), set.end()); });
  }
  std::sort(keys.begin(), keys.end());
  if (counted < 2) {
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  }
  // Each member's set holds a key once, so a key every member contributed occurs `counted` times.
  std::vector<Key> common;
  for (auto run = keys.begin(); run != keys.end();) {
    auto end = std::find_if(run, keys.end(), [&](Key key) { return key != *run; });
    if (static_cast<std::size_t>(end - run) == counted) common.push_back(*run);
    run = end;
  }
  return common;
}

asio::awaitable<std::vector<Key>> IndexInmemorySearches::search_timestamps_before_or_after(
    std::string name, std::int64_t instant, std::string store, std::string keyspace, bool before) const {
  co_await yield_once();
  auto names = find_keyspace_level(index_.index_timestamps, store, keyspace);
  auto buckets = names ? find_level(*names, name) : nullptr;
  if (!buckets) co_return std::vector<Key>{};
  auto held = co_await buckets->read();
  const auto bound = held->lower_bound(instant);
  co_return before ? keys_of(held->begin(), bound) : keys_of(bound, held->end());
}

asio::awaitable<std::vector<Key>> IndexInmemorySearches::search_timestamps_by_range_in_index(
    std::string name, std::int64_t lower, std::int64_t upper, std::string store, std::string keyspace) const {
  co_await yield_once();
  auto names = find_keyspace_level(index_.index_timestamps, store, keyspace);
  auto buckets = names ? find_level(*names, name) : nullptr;
  if (!buckets || lower >= upper) co_return std::vector<Key>{};
  auto held = co_await buckets->read();
  co_return keys_of(held->lower_bound(lower), held->lower_bound(upper));
}

asio::awaitable<Result<std::vector<Key>>> IndexInmemorySearches::search_schema(std::string store,
                                                                               std::string keyspace,
                                                                               std::string schema) const {
  auto stores = find_level(index_.index_schema, store);
  if (!stores) co_return std::unexpected(CustomError::store_not_found(store));
  auto schemas = find_level(*stores, keyspace);
  if (!schemas) co_return std::unexpected(CustomError::keyspace_not_found(keyspace));
  auto keys = find_level(*schemas, schema);
  if (!keys) co_return std::unexpected(CustomError::schema_not_found(schema));
  auto held = co_await keys->read();
  co_return std::vector<Key>(held->begin(), held->end());
}

}  // namespace kestrova::crud::lookup
