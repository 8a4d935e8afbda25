#include "src/crud/read/functions.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/crud/support.hpp"
#include "src/crud/values.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"

namespace kestrova::crud::read {
namespace {

using server::requests::store::ResultOrder;
using root_inmemory::ValueOptions;

using Listing = std::expected<Result<std::vector<std::string>>, std::string>;

ValueOptions value_options(const StoreRequest& request) {
  return ValueOptions{request.with_pointers, request.pointers_metadata, request.key_included};
}

// The listing of "get_keys" and of a "get_bulk" without keys, run on the blocking pool: keys as decimal
// texts, or with value options the records' texts. The caller has checked the window.
asio::awaitable<Listing> list_window(const StoreRequest& request, RootInmemory& root_inmemory,
                                     const RootPersistent& root_persistent, const SystemStructurePersisted& registry,
                                     std::optional<ValueOptions> options) {
  std::string store = store_of(request);
  std::string keyspace = keyspace_of(request);
  if (request.persistent) {
    const auto [start, stop] = request.get_limit(0);
    auto list = [&root_persistent, &registry, store, keyspace, start, stop,
                 order = request.order.value_or(ResultOrder::Descending), volumes = request.volumes,
                 latest = request.latest_volume, options] {
      return root_persistent.get_keys_root_persistent(store, keyspace, start, stop, order, volumes, latest, options,
                                                      registry);
    };
    co_return co_await on_blocking_pool(std::move(list));
  }
  root_inmemory::KeyListing listing{request.volumes, request.latest_volume, std::nullopt, request.order, options};
  if (!request.limit_output.empty()) listing.limit = request.get_limit(0);
  auto list = [&root_inmemory, store, keyspace, listing = std::move(listing)]() mutable {
    return root_inmemory.get_keys_root_inmemory(store, keyspace, std::move(listing));
  };
  co_return co_await on_blocking_pool(std::move(list));
}

Result<RootPersistent::RecordCount> count_inmemory(const RootInmemory& root, const std::string& store,
                                                   const std::string& keyspace) {
  auto keyspaces = root.find_store(store);
  if (!keyspaces) return std::unexpected(CustomError::store_not_found(store));
  auto volumes = root_inmemory::find_level(*keyspaces, keyspace);
  if (!volumes) return std::unexpected(CustomError::keyspace_not_found(keyspace));
  RootPersistent::RecordCount count;
  for (const auto& [number, keys] : volumes->snapshot()) {
    count.len += keys->size();
    ++count.volumes;
  }
  return count;
}

std::vector<std::string> decimal_texts(const std::vector<Key>& keys) {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const Key key : keys) texts.push_back(key_to_string(key));
  return texts;
}

// The key form of "get_bulk": records of the valid keys and the keys it could not read, after the texts
// that are no keys. A reading job that ends without a result leaves every key it was given unread.
asio::awaitable<std::string> get_bulk_by_keys(const StoreRequest& request, RootInmemory& root_inmemory,
                                              const RootPersistent& root_persistent) {
  auto check = [texts = request.bulk_keys] { return split_key_texts(texts); };
  auto split = co_await on_blocking_pool(std::move(check));
  if (!split) co_return join_failure_reply(kTarget, split.error());

  std::map<std::string, std::vector<std::string>> payload;
  auto& failed = payload["failed"];
  failed = std::move(split->rejected);
  auto read = [reader = ValueReader(request, root_inmemory, root_persistent), keys = split->keys] {
    return read_values_in_parallel(reader, keys);
  };
  auto outcome = co_await on_blocking_pool(std::move(read));
  if (outcome) {
    payload["succeeded"] = std::move(outcome->values);
    for (const Key key : outcome->missing) failed.push_back(key_to_string(key));
  } else {
    LOG_ERROR(kTarget, "{}", outcome.error());
    payload.try_emplace("succeeded");
    for (std::string& text : decimal_texts(split->keys)) failed.push_back(std::move(text));
  }
  co_return co_await success_from_blocking_pool(std::move(payload), kTarget);
}

// One element of "enforced": the keyspace's enforced definitions by name.
nlohmann::json definitions_json(const traits::enforced_schemas::SchemaDefinitions& definitions) {
  nlohmann::json copy = nlohmann::json::object();
  for (const auto& [name, definition] : definitions) copy[name] = definition;
  return copy;
}

// The keyspace's entry of an enforced-schema table, read under its lock: the single element of
// "enforced", with its names added to `names`.
asio::awaitable<nlohmann::json> enforced_definitions(system_structure::schema_table::EnforcedSchemas& schemas,
                                                     const StoreRequest& request, std::set<std::string>& names) {
  nlohmann::json enforced = nlohmann::json::array();
  auto table = co_await schemas.table().read();
  auto keyspaces = table->find(store_of(request));
  if (keyspaces == table->end()) co_return enforced;
  auto definitions = keyspaces->second.find(keyspace_of(request));
  if (definitions == keyspaces->second.end()) co_return enforced;
  for (const auto& [name, definition] : definitions->second) names.insert(name);
  enforced.push_back(definitions_json(definitions->second));
  co_return enforced;
}

}  // namespace

asio::awaitable<std::string> get_len(const StoreRequest& request, const RootInmemory& root_inmemory,
                                     const RootPersistent& root_persistent) {
  auto count = request.persistent
                   ? root_persistent.count_records_root_persistent(store_of(request), keyspace_of(request))
                   : count_inmemory(root_inmemory, store_of(request), keyspace_of(request));
  if (!count) co_return failure_reply(count.error());
  co_return protocol::ServerResponse<std::map<std::string, std::uint64_t>>::success(
      {{"len", count->len}, {"volumes", count->volumes}});
}

asio::awaitable<std::string> get_value(const StoreRequest& request, RootInmemory& root_inmemory,
                                       const RootPersistent& root_persistent) {
  auto key = request_key(request, kTarget);
  if (!key) co_return failure_reply(key.error());
  auto value = ValueReader(request, root_inmemory, root_persistent).read(*key);
  if (!value) co_return failure_reply(value.error());
  co_return protocol::ServerResponse<std::string>::success(*value);
}

asio::awaitable<std::string> get_keys(const StoreRequest& request, RootInmemory& root_inmemory,
                                      const RootPersistent& root_persistent,
                                      const SystemStructurePersisted& registry) {
  if (request.persistent) {
    // Only the persistent listing refuses a window that ends before it starts.
    const auto [start, stop] = request.get_limit(0);
    if (stop < start) co_return failure_reply(ErrorKind::InvalidKeyRange);
  }
  auto listed = co_await list_window(request, root_inmemory, root_persistent, registry, std::nullopt);
  if (!listed) co_return join_failure_reply(kTarget, listed.error());
  if (!*listed) co_return failure_reply(listed->error());
  co_return co_await success_from_blocking_pool(std::move(**listed), kTarget);
}

asio::awaitable<std::string> get_bulk(const StoreRequest& request, RootInmemory& root_inmemory,
                                      const RootPersistent& root_persistent,
                                      const SystemStructurePersisted& registry) {
  if (!request.volumes.empty() && request.latest_volume && !request.bulk_keys.empty()) {
    co_return failure_reply(ErrorKind::InvalidRequest);
  }
  if (!request.bulk_keys.empty()) co_return co_await get_bulk_by_keys(request, root_inmemory, root_persistent);

  const auto [start, stop] = request.get_limit(0);
  if (stop < start) co_return failure_reply(ErrorKind::InvalidKeyRange);
  auto listed = co_await list_window(request, root_inmemory, root_persistent, registry, value_options(request));
  if (!listed) co_return join_failure_reply(kTarget, listed.error());
  if (!*listed) co_return failure_reply(listed->error());
  std::map<std::string, std::vector<std::string>> payload{{"succeeded", std::move(**listed)}, {"failed", {}}};
  co_return co_await success_from_blocking_pool(std::move(payload), kTarget);
}

asio::awaitable<std::string> list_all_depending_keys(const StoreRequest& request, const RootInmemory& root_inmemory,
                                                     const RootPersistent& root_persistent) {
  auto key = request_key(request, kTarget);
  if (!key) co_return failure_reply(key.error());
  std::map<std::string, std::vector<std::string>> payload;
  if (request.persistent) {
    auto listed =
        root_persistent.list_depending_keys_root_persistent(store_of(request), keyspace_of(request), *key);
    if (!listed) co_return failure_reply(listed.error());
    for (const auto& [keyspace, keys] : *listed) payload.emplace(keyspace, decimal_texts(keys));
  } else {
    auto item = root_inmemory.get_item_root_inmemory(store_of(request), keyspace_of(request), *key);
    if (!item) co_return failure_reply(item.error());
    if (!item->depending_keys) co_return protocol::ServerResponse<decltype(payload)>::success(payload);
    for (const auto& [keyspace, keys] : *item->depending_keys) {
      payload.emplace(keyspace, decimal_texts(std::vector<Key>(keys.begin(), keys.end())));
    }
  }
  co_return co_await success_from_blocking_pool(std::move(payload), kTarget);
}

asio::awaitable<std::string> list_schemas_in_keyspace(const StoreRequest& request,
                                                      const root_inmemory_index::IndexInmemory& index_inmemory,
                                                      const RootPersistent& root_persistent,
                                                      SystemStructureInmemory& registry_inmemory,
                                                      SystemStructurePersisted& registry_persistent) {
  std::set<std::string> names;
  nlohmann::json enforced;
  if (request.persistent) {
    auto found = root_persistent.find_index_keyspace(store_of(request), keyspace_of(request));
    if (!found) co_return failure_reply(found.error());
    enforced = co_await enforced_definitions(registry_persistent.enforced_schemas, request, names);
  } else {
    std::string store = store_of(request);
    std::string keyspace = keyspace_of(request);
    auto listing = co_await index_inmemory.list_all_schemas(std::move(store), std::move(keyspace), registry_inmemory);
    if (!listing) co_return failure_reply(listing.error());
    names.insert(listing->names.begin(), listing->names.end());
    enforced = nlohmann::json::array();
    for (const auto& definitions : listing->definitions) enforced.push_back(definitions_json(definitions));
  }
  nlohmann::json payload{{"enforced", std::move(enforced)}, {"schemas", names}};
  co_return protocol::ServerResponse<nlohmann::json>::success(payload);
}

}  // namespace kestrova::crud::read
