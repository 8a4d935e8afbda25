/*
 * Answers lookup criteria by running separate pointer, equality, schema and timestamp searches and
 * intersecting the sorted key lists they yield. Control enters at resolve_candidate_keys, which
 * picks one coroutine by the request's persistent flag; that coroutine feeds one Candidates object
 * and returns on the first failed search. The in-memory path edits the shared criteria object as
 * it goes, so its equality search sees just the members left over by the pointer and timestamp
 * searches. The persistent path asks its root for timestamp matches instead of using
 * search_timestamps.
 */
#include "src/crud/lookup/planner.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kestrova_external_utils/traits/generic.hpp"
#include "src/crud/lookup/index_searches.hpp"
#include "src/crud/support.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/time_parser/functions.hpp"

namespace kestrova::crud::lookup {
namespace {

using server::requests::store::StoreRequest;

// The candidate list: empty and unset until the first contribution, then narrowed by each further one.
class Candidates {
 public:
  // Sorts before removing repeats because std::unique drops only adjacent ones, and the
  // intersection needs both lists sorted. For example, {9, 5, 2, 5} becomes {2, 5, 9}, and a later
  // {5, 9, 11} leaves {5, 9}.
  void merge(std::vector<Key> contributed) {
    if (!std::is_sorted(contributed.begin(), contributed.end())) std::sort(contributed.begin(), contributed.end());
    contributed.erase(std::unique(contributed.begin(), contributed.end()), contributed.end());
    // The flag, not emptiness, tells a first contribution from a later one: after an empty first
    // list the next one must intersect to nothing instead of becoming the candidates.
    if (set_) {
      keys_ = traits::intersect_sorted(keys_, contributed);
    } else {
      keys_ = std::move(contributed);
      set_ = true;
    }
  }
  std::vector<Key> take() { return std::move(keys_); }

 private:
  std::vector<Key> keys_;
  bool set_ = false;
};

bool names_pointers(const nlohmann::json& criteria) { return criteria.is_object() && criteria.contains("pointers"); }

asio::awaitable<Result<std::vector<Key>>> resolve_persistent(nlohmann::json& criteria, const StoreRequest& request,
                                                             const root_persistent::RootPersistent& root) {
  // Read before the pointer search, which takes the criteria by mutable reference and removes the
  // member this test looks for.
  const bool pointers = names_pointers(criteria);
  Candidates candidates;
  std::string store = store_of(request);
  std::string keyspace = keyspace_of(request);

  auto pointing = co_await root.search_by_pointer(criteria, store, keyspace);
  if (!pointing) co_return std::unexpected(pointing.error());
  // The search runs either way, but its result counts only when pointers were named; merging it
  // otherwise would narrow the candidates by a criterion the request never gave.
  if (pointers) candidates.merge(std::move(*pointing));

  auto equal = co_await root.search_kv(criteria, store, keyspace);
  if (!equal) co_return std::unexpected(equal.error());
  if (request.schema) {
    std::string schema = *request.schema;
    // Takes the optional equality result as an input, so this has to stay ahead of the merge below
    // that moves the keys out of it.
    auto filed = co_await root.search_schema(store, keyspace, schema, *equal, 0, 0);
    if (!filed) co_return std::unexpected(filed.error());
    candidates.merge(std::move(*filed));
  }
  if (*equal) candidates.merge(std::move(**equal));

  auto stamped = co_await root.search_timestamp(criteria, store, keyspace);
  if (!stamped) co_return std::unexpected(stamped.error());
  if (has_timestamp_criteria(criteria)) candidates.merge(std::move(*stamped));
  co_return candidates.take();
}

asio::awaitable<Result<std::vector<Key>>> resolve_inmemory(nlohmann::json& criteria, const StoreRequest& request,
                                                           const IndexSearches& index,
                                                           const root_inmemory::RootInmemory& root) {
  const bool pointers = names_pointers(criteria);
  Candidates candidates;
  const std::string& store = store_of(request);
  const std::string& keyspace = keyspace_of(request);

  auto pointing = root.search_by_pointers(criteria, store, keyspace);
  if (!pointing) co_return std::unexpected(pointing.error());

  auto stamped = co_await search_timestamps(criteria, index, store, keyspace);
  if (!stamped) co_return std::unexpected(stamped.error());
  // Recorded members have been answered and must not reach the equality search as well. A name
  // recorded twice is harmless, since erasing an absent member does nothing.
  if (criteria.is_object()) {
    for (const std::string& name : stamped->recorded) criteria.erase(name);
  }
  if (!stamped->recorded.empty()) candidates.merge(std::move(stamped->keys));

  // With nothing left over the equality search is skipped and contributes nothing; merging an
  // empty list instead would wipe out the candidates.
  if (criteria.is_object() && !criteria.empty()) {
    auto equal = index.search_kv(criteria, store, keyspace);
    if (!equal) co_return std::unexpected(equal.error());
    candidates.merge(std::move(*equal));
  }
  if (request.schema) {
    std::string store_name = store;
    std::string keyspace_name = keyspace;
    std::string schema = *request.schema;
    auto filed = co_await index.search_schema(std::move(store_name), std::move(keyspace_name), std::move(schema));
    if (!filed) co_return std::unexpected(filed.error());
    candidates.merge(std::move(*filed));
  }
  if (pointers) candidates.merge(std::move(*pointing));
  co_return candidates.take();
}

}  // namespace

// Matches by substring, so it is wider than the exact names search_timestamps accepts: {"created":
// {"my_timestamp": 1}} gives true, while {"timestamp": "x"} gives false because its value is no
// object.
bool has_timestamp_criteria(const nlohmann::json& criteria) {
  if (!criteria.is_object()) return false;
  for (const auto& [member, value] : criteria.items()) {
    if (!value.is_object()) continue;
    for (const auto& [name, nested] : value.items()) {
      if (name.find("timestamp") != std::string::npos) return true;
    }
  }
  return false;
}

asio::awaitable<Result<TimestampMatches>> search_timestamps(const nlohmann::json& criteria, const IndexSearches& index,
                                                            std::string store, std::string keyspace) {
  TimestampMatches matches;
  if (!criteria.is_object()) co_return matches;
  for (const auto& [member, conditions] : criteria.items()) {
    if (!conditions.is_object()) continue;
    for (const auto& [name, value] : conditions.items()) {
      const bool before = name == "before_timestamp";
      if (before || name == "after_timestamp") {
        if (value.is_string()) {
          auto instant = time_parser::functions::get_regular_timestamp(value.get_ref<const std::string&>());
          if (!instant) co_return std::unexpected(instant.error());
          std::string field = member;
          auto found = co_await index.search_timestamps_before_or_after(std::move(field), *instant, store, keyspace,
                                                                        before);
          matches.keys.insert(matches.keys.end(), found.begin(), found.end());
        }
        // Reached for non-text values too: the member is recorded although no keys were added, so
        // the in-memory resolver still erases it and merges the keys.
        matches.recorded.push_back(member);
      } else if (name == "range_timestamp") {
        // Unlike the case above, this leaves the member unrecorded, so it stays in the criteria
        // for the equality search.
        if (!value.is_array()) continue;
        const auto& elements = value.get_ref<const nlohmann::json::array_t&>();
        auto bounds = time_parser::functions::get_range_timestamps(std::span(elements));
        if (!bounds) co_return std::unexpected(bounds.error());
        std::string field = member;
        auto found = co_await index.search_timestamps_by_range_in_index(std::move(field), (*bounds)[0], (*bounds)[1],
                                                                        store, keyspace);
        matches.keys.insert(matches.keys.end(), found.begin(), found.end());
        matches.recorded.push_back(member);
      } else {
        co_return std::unexpected(CustomError(ErrorKind::SearchCriteriaParsingError));
      }
    }
  }
  // Combines two conditions by counting: an after search giving {5, 7} and a before search giving
  // {3, 5} leave {5}. A single condition skips this step, as its keys need no second match.
  if (matches.recorded.size() > 1) matches.keys = traits::find_duplicates(matches.keys);
  co_return matches;
}

asio::awaitable<Result<std::vector<Key>>> resolve_candidate_keys(nlohmann::json& criteria, const StoreRequest& request,
                                                                 const IndexSearches& index,
                                                                 const root_persistent::RootPersistent& root_persistent,
                                                                 const root_inmemory::RootInmemory& root_inmemory) {
  if (request.persistent) co_return co_await resolve_persistent(criteria, request, root_persistent);
  co_return co_await resolve_inmemory(criteria, request, index, root_inmemory);
}

}  // namespace kestrova::crud::lookup
