// The record operations of persistent keyspaces. The record count and the index look-up are served; the
// record writes, reads and searches answer as for a store that does not exist (after the checks that come
// before the store is looked up) until persistent records are served.
#include <limits>
#include <span>

#include "src/root_inmemory/pointer_criteria.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/time_parser/functions.hpp"

namespace kestrova::root_persistent {
namespace {

CustomError missing_store(const std::string& store) { return CustomError::store_not_found(store); }

// "Store {} not found" / "Keyspace {} not found" unless `map` holds the keyspace.
template <typename T>
Result<std::shared_ptr<T>> keyspace_level(const root_inmemory::StoreKeyspaceMap<T>& map, const std::string& store,
                                          const std::string& keyspace) {
  auto keyspaces = root_inmemory::find_level(map, store);
  if (!keyspaces) return std::unexpected(CustomError::store_not_found(store));
  auto level = root_inmemory::find_level(*keyspaces, keyspace);
  if (!level) return std::unexpected(CustomError::keyspace_not_found(keyspace));
  return level;
}

}  // namespace

Result<RootPersistent::RecordCount> RootPersistent::count_records_root_persistent(const std::string& store,
                                                                               const std::string& keyspace) const {
  auto trees = keyspace_level(maps_->root_trees, store, keyspace);
  if (!trees) return std::unexpected(trees.error());
  RecordCount count;
  const auto volumes = (*trees)->snapshot();
  for (const auto& [volume, tree] : volumes) {
    const std::uint64_t len = tree.len();
    count.len = len > std::numeric_limits<std::uint64_t>::max() - count.len ? std::numeric_limits<std::uint64_t>::max()
                                                                            : count.len + len;
  }
  count.volumes = volumes.empty() ? 0 : volumes.size() - 1;
  return count;
}

Result<std::string> RootPersistent::get_value_root_persistent(const std::string& store, const std::string&, Key,
                                                              ValueOptions) const {
  return std::unexpected(missing_store(store));
}

Result<std::vector<std::string>> RootPersistent::get_keys_root_persistent(
    const std::string& store, const std::string&, std::uint64_t, std::uint64_t stop,
    server::requests::store::ResultOrder, const std::vector<std::string>& volumes, bool latest_volume,
    std::optional<ValueOptions>, const system_structure::persistent_structure::SystemStructurePersisted&) const {
  if (stop == 0 && volumes.empty() && !latest_volume) return std::unexpected(CustomError(ErrorKind::InvalidKeyRange));
  return std::unexpected(missing_store(store));
}

Result<std::map<std::string, std::vector<Key>>> RootPersistent::list_depending_keys_root_persistent(
    const std::string& store, const std::string&, Key) const {
  return std::unexpected(missing_store(store));
}

Result<void> RootPersistent::find_index_keyspace(const std::string& store, const std::string& keyspace) const {
  auto trees = keyspace_level(maps_->index_trees, store, keyspace);
  if (!trees) return std::unexpected(trees.error());
  return {};
}

asio::awaitable<Result<std::vector<Key>>> RootPersistent::search_by_pointer(nlohmann::json& criteria,
                                                                            std::string store,
                                                                            std::string) const {
  if (!criteria.is_object()) co_return std::unexpected(CustomError(ErrorKind::SearchCriteriaParsingError));
  auto pointers = root_inmemory::take_pointer_criteria(criteria);
  if (!pointers) co_return std::unexpected(pointers.error());
  for (const auto& [name, entry] : pointers->items()) {
    if (!entry.is_array()) continue;
    auto reference = root_inmemory::RootInmemory::read_pointer_criterion(entry);
    if (!reference) co_return std::unexpected(reference.error());
    // The pointed keyspace's database is looked up in the searched store before the key is read.
    co_return std::unexpected(missing_store(store));
  }
  co_return std::vector<Key>{};
}

asio::awaitable<Result<std::optional<std::vector<Key>>>> RootPersistent::search_kv(const nlohmann::json&,
                                                                                   std::string store,
                                                                                   std::string) const {
  co_return std::unexpected(missing_store(store));
}

asio::awaitable<Result<std::vector<Key>>> RootPersistent::search_schema(std::string store, std::string, std::string,
                                                                        std::optional<std::vector<Key>>,
                                                                        std::uint64_t, std::uint64_t) const {
  co_return std::unexpected(missing_store(store));
}

asio::awaitable<Result<std::vector<Key>>> RootPersistent::search_timestamp(const nlohmann::json& criteria,
                                                                           std::string store,
                                                                           std::string) const {
  if (!criteria.is_object()) co_return std::vector<Key>{};
  for (const auto& [field, conditions] : criteria.items()) {
    if (!conditions.is_object()) continue;
    for (const auto& [name, value] : conditions.items()) {
      if (name.find("timestamp") == std::string::npos) continue;
      // The first name holding "timestamp" decides for the member; its instants are read before the
      // timestamp index is looked up.
      if (name == "after_timestamp" || name == "before_timestamp") {
        if (!value.is_string()) break;
        auto instant = time_parser::functions::get_regular_timestamp(value.get_ref<const std::string&>());
        if (!instant) co_return std::unexpected(instant.error());
        co_return std::unexpected(missing_store(store));
      }
      if (name == "range_timestamp") {
        if (!value.is_array()) break;
        const auto& elements = value.get_ref<const nlohmann::json::array_t&>();
        auto bounds = time_parser::functions::get_range_timestamps(std::span(elements));
        if (!bounds) co_return std::unexpected(bounds.error());
        co_return std::unexpected(missing_store(store));
      }
      co_return std::unexpected(CustomError(ErrorKind::SearchCriteriaParsingError));
    }
  }
  co_return std::vector<Key>{};
}

Result<void> RootPersistent::find_data_keyspace(const std::string& store, const std::string&) const {
  return std::unexpected(missing_store(store));
}

Result<root_inmemory::InsertOutcome> RootPersistent::insert_key_value_root_persistent(
    const root_inmemory::InsertInput& input, const system_structure::persistent_structure::SystemStructurePersisted&) {
  return std::unexpected(missing_store(*input.store));
}

Result<root_inmemory::UpdateOutcome> RootPersistent::update_key_value_root_persistent(const std::string& store,
                                                                                     const std::string&, Key,
                                                                                     std::string_view, bool) {
  return std::unexpected(missing_store(store));
}

Result<RootPersistent::BulkUpdate> RootPersistent::bulk_update_root_persistent(
    const std::string& store, const std::string&, const std::vector<std::pair<Key, std::string>>&) {
  return std::unexpected(missing_store(store));
}

Removal RootPersistent::remove_key_root_persistent(const std::string& store, const std::string&, Key) {
  return Removal{std::nullopt, missing_store(store)};
}

}  // namespace kestrova::root_persistent
