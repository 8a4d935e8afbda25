/*
 * Answers read requests with finished reply text, going through the side of the keyspace that the
 * request selects. Single lookups and counts run on the calling task, while window listings and
 * bulk reads use the blocking pool and so can fail in two layers: the job may end in an exception,
 * or it may finish with a refusal. Handlers test the outer layer first and turn either into a
 * failure reply, except that a bulk read by keys reports a lost reading job as failed keys.
 */
#include "src/crud/read/functions.hpp"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "src/crud/side.hpp"
#include "src/crud/support.hpp"
#include "src/crud/values.hpp"

namespace kestrova::crud::read {
namespace {

using keyspace_common::ValueOptions;

// Initialises by position, so the order here must match the declaration order of the fields in
// ValueOptions.
ValueOptions value_options(const StoreRequest& request) {
  return ValueOptions{request.with_pointers, request.pointers_metadata, request.key_included};
}

std::vector<std::string> decimal_texts(const std::vector<Key>& keys) {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const Key key : keys) texts.push_back(key_to_string(key));
  return texts;
}

// The key form of "get_bulk": records of the valid keys and the keys it could not read, after the texts
// that are no keys. A reading job that ends without a result leaves every key it was given unread.
asio::awaitable<std::string> get_bulk_by_keys(const StoreRequest& request, const ServerArgsMainArgs& handles) {
  // Copies the texts into the closure so that the pool job owns its input.
  auto check = [texts = request.bulk_keys] { return split_key_texts(texts); };
  auto split = co_await on_blocking_pool(std::move(check));
  if (!split) co_return join_failure_reply(kTarget, split.error());

  std::map<std::string, std::vector<std::string>> payload;
  // The reference stays valid when "succeeded" is inserted later, because std::map insertions do
  // not move existing elements.
  auto& failed = payload["failed"];
  failed = std::move(split->rejected);
  // The keys are copied, not moved, since the branch for a lost job lists them all as failed.
  auto read = [reader = ValueReader(request, handles), keys = split->keys] {
    return read_values_in_parallel(reader, keys);
  };
  auto outcome = co_await on_blocking_pool(std::move(read));
  if (outcome) {
    payload["succeeded"] = std::move(outcome->values);
    // Missing keys follow the rejected texts: for 7, x and 9 with no record 9, the failed list
    // holds x and then 9.
    for (const Key key : outcome->missing) failed.push_back(key_to_string(key));
  } else {
    LOG_ERROR(kTarget, "{}", outcome.error());
    // Keeps the member in the reply as an empty list, so clients get the same shape.
    payload.try_emplace("succeeded");
    for (std::string& text : decimal_texts(split->keys)) failed.push_back(std::move(text));
  }
  co_return co_await success_from_blocking_pool(std::move(payload), kTarget);
}

// One element of "enforced": the keyspace's enforced definitions by name.
nlohmann::json definitions_json(const traits::enforced_schemas::SchemaDefinitions& definitions) {
  // Starts as an object because a default json value would serialise as null when there are no
  // definitions.
  nlohmann::json copy = nlohmann::json::object();
  for (const auto& [name, definition] : definitions) copy[name] = definition;
  return copy;
}

}  // namespace

asio::awaitable<std::string> get_len(const StoreRequest& request, const ServerArgsMainArgs& handles) {
  auto count = side_of(request).count_records(handles, store_of(request), keyspace_of(request));
  if (!count) co_return failure_reply(count.error());
  co_return protocol::ServerResponse<std::map<std::string, std::uint64_t>>::success(
      {{"len", count->len}, {"volumes", count->volumes}});
}

asio::awaitable<std::string> get_value(const StoreRequest& request, const ServerArgsMainArgs& handles) {
  auto key = request_key(request, kTarget);
  if (!key) co_return failure_reply(key.error());
  auto value = ValueReader(request, handles).read(*key);
  if (!value) co_return failure_reply(value.error());
  co_return protocol::ServerResponse<std::string>::success(*value);
}

asio::awaitable<std::string> get_keys(const StoreRequest& request, const ServerArgsMainArgs& handles) {
  // Without value options the side lists keys; get_bulk passes options to the same call to get
  // records.
  auto listed = co_await side_of(request).list_window(handles, request, std::nullopt);
  if (!listed) co_return join_failure_reply(kTarget, listed.error());
  if (!*listed) co_return failure_reply(listed->error());
  co_return co_await success_from_blocking_pool(std::move(**listed), kTarget);
}

asio::awaitable<std::string> get_bulk(const StoreRequest& request, const ServerArgsMainArgs& handles) {
  // Refused only if all three selectors are given. Keys with just one of the others pass and take
  // the key form below.
  if (!request.volumes.empty() && request.latest_volume && !request.bulk_keys.empty()) {
    co_return failure_reply(ErrorKind::InvalidRequest);
  }
  if (!request.bulk_keys.empty()) co_return co_await get_bulk_by_keys(request, handles);

  const auto [start, stop] = request.get_limit(0);
  // Rejects a reversed window, such as start 5 and stop 3, before any listing work starts; equal
  // bounds pass.
  if (stop < start) co_return failure_reply(ErrorKind::InvalidKeyRange);
  auto listed = co_await side_of(request).list_window(handles, request, value_options(request));
  if (!listed) co_return join_failure_reply(kTarget, listed.error());
  if (!*listed) co_return failure_reply(listed->error());
  std::map<std::string, std::vector<std::string>> payload{{"succeeded", std::move(**listed)}, {"failed", {}}};
  co_return co_await success_from_blocking_pool(std::move(payload), kTarget);
}

asio::awaitable<std::string> list_all_depending_keys(const StoreRequest& request, const ServerArgsMainArgs& handles) {
  auto key = request_key(request, kTarget);
  if (!key) co_return failure_reply(key.error());
  auto listed = side_of(request).depending_keys(handles, store_of(request), keyspace_of(request), *key);
  if (!listed) co_return failure_reply(listed.error());
  std::map<std::string, std::vector<std::string>> payload;
  for (const auto& [keyspace, keys] : *listed) payload.emplace(keyspace, decimal_texts(keys));
  co_return co_await success_from_blocking_pool(std::move(payload), kTarget);
}

asio::awaitable<std::string> list_schemas_in_keyspace(const StoreRequest& request, const ServerArgsMainArgs& handles) {
  auto listing = co_await side_of(request).list_schemas(handles, request);
  if (!listing) co_return failure_reply(listing.error());
  nlohmann::json enforced = nlohmann::json::array();
  for (const auto& definitions : listing->enforced) enforced.push_back(definitions_json(definitions));
  // The braces hold two pairs that begin with strings, which nlohmann::json turns into an object,
  // not an array.
  nlohmann::json payload{{"enforced", std::move(enforced)}, {"schemas", listing->names}};
  co_return protocol::ServerResponse<nlohmann::json>::success(payload);
}

}  // namespace kestrova::crud::read
