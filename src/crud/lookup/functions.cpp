#include "src/crud/lookup/functions.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "kestrova_external_utils/json/writer.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/chunked.hpp"
#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "kestrova_external_utils/traits/generic.hpp"
#include "src/crud/follow_up.hpp"
#include "src/crud/lookup/planner.hpp"
#include "src/crud/support.hpp"
#include "src/crud/values.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/server/handles.hpp"

namespace kestrova::crud::lookup {
namespace {

using Handles = server::ServerArgsMainArgs;
using server::requests::store::ResultOrder;
using server::requests::store::StoreRequest;

// The candidates of a request in its order, or the reply that ends it.
using Selected = std::expected<std::vector<Key>, std::string>;

// The steps both commands share: the criteria, the window check, the planner and the order; the result
// is already cut to the window.
asio::awaitable<Selected> select(const StoreRequest& request, const Handles& handles, const IndexSearches& index,
                                 bool log_bad_criteria) {
  auto criteria = traits::convert_string_to_json_value(request.search_criteria);
  if (!criteria) {
    if (log_bad_criteria) LOG_ERROR(kTarget, "{}", criteria.error().to_string());
    co_return std::unexpected(failure_reply(ErrorKind::SearchCriteriaParsingError));
  }
  const auto [start, stop] = request.get_limit(0);
  if (stop < start) co_return std::unexpected(failure_reply(ErrorKind::InvalidKeyRange));
  auto candidates = co_await resolve_candidate_keys(*criteria, request, index, *handles.root_persistent,
                                                    *handles.root_inmemory);
  if (!candidates) co_return std::unexpected(failure_reply(candidates.error()));
  if (request.order == ResultOrder::Descending) std::reverse(candidates->begin(), candidates->end());
  auto selected = window(*candidates, start, stop, request.persistent);
  co_return std::vector<Key>(selected.begin(), selected.end());
}

asio::awaitable<ValuesRead> read_chunk(ValueReader reader, std::shared_ptr<runtime::AsyncSemaphore> limit,
                                       std::vector<Key> keys) {
  [[maybe_unused]] auto permit = co_await limit->acquire();
  co_return read_values(reader, keys);
}

// In memory the records are read by chunk tasks, at most one per worker at a time. A chunk that ends
// without a result fails the whole read: its keys could be neither answered nor reported.
asio::awaitable<std::expected<ValuesRead, std::string>> read_inmemory(ValueReader reader, std::vector<Key> keys) {
  auto limit = std::make_shared<runtime::AsyncSemaphore>(static_values_global::RUNTIMEWORKERS());
  const auto executor = co_await asio::this_coro::executor;
  auto read = [&](std::vector<Key> chunk) { return read_chunk(reader, limit, std::move(chunk)); };
  auto chunks = runtime::spawn_chunks(executor, keys, static_values_global::DEFAULT_CHUNK_SIZE(), read);
  ValuesRead all;
  all.values.reserve(keys.size());
  std::optional<std::string> failure;
  // Every chunk is awaited, also after a failed one, so none outlives the request.
  for (auto& chunk : chunks) {
    auto done = co_await chunk.join();
    if (!done) {
      if (!failure) failure = crud::join_error_text(done.error());
      continue;
    }
    std::move(done->values.begin(), done->values.end(), std::back_inserter(all.values));
    all.missing.insert(all.missing.end(), done->missing.begin(), done->missing.end());
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return all;
}

// The criteria's members as "name:value" texts (the value as compact JSON), for the removal of index
// entries that name records which are gone. The text is read afresh: the planner took members out of its
// copy.
std::vector<value_types::IndexValue> member_texts(const std::string& search_criteria) {
  std::vector<value_types::IndexValue> texts;
  auto criteria = traits::convert_string_to_json_value(search_criteria);
  if (!criteria || !criteria->is_object()) return texts;
  for (const auto& [name, value] : criteria->items()) {
    auto compact = json::to_text(value);
    if (!compact) continue;
    texts.push_back(value_types::IndexValue::parsed(name + ":" + *compact));
  }
  return texts;
}

}  // namespace

// In memory a start past the end (which the window check lets through when it lies beyond the
// candidates) takes none as well.
std::span<const Key> window(const std::vector<Key>& keys, std::uint64_t start, std::uint64_t stop, bool persistent) {
  const std::size_t end = stop != 0 && stop <= keys.size() ? static_cast<std::size_t>(stop) : keys.size();
  if (start < end) return std::span(keys).subspan(static_cast<std::size_t>(start), end - static_cast<std::size_t>(start));
  if (persistent) return keys;
  return {};
}

asio::awaitable<std::string> search_keys(const StoreRequest& request, const Handles& handles,
                                         const IndexSearches& index) {
  auto selected = co_await select(request, handles, index, false);
  if (!selected) co_return std::move(selected.error());
  std::vector<std::string> texts;
  texts.reserve(selected->size());
  for (const Key key : *selected) texts.push_back(key_to_string(key));
  co_return protocol::ServerResponse<std::vector<std::string>>::success(texts);
}

asio::awaitable<std::string> search_values(const StoreRequest& request, const Handles& handles,
                                           const IndexSearches& index) {
  auto selected = co_await select(request, handles, index, true);
  if (!selected) co_return std::move(selected.error());

  ValueReader reader(request, handles);
  std::expected<ValuesRead, std::string> read;
  if (request.persistent) {
    auto fetch = [reader, keys = std::move(*selected)] { return read_values_in_parallel(reader, keys); };
    read = co_await on_blocking_pool(std::move(fetch));
  } else {
    read = co_await read_inmemory(reader, std::move(*selected));
  }
  if (!read) co_return join_failure_reply(kTarget, read.error());

  if (!read->missing.empty()) {
    std::string store = store_of(request);
    std::string keyspace = keyspace_of(request);
    auto values = member_texts(request.search_criteria);
    co_await handles.follow_up->queue_stale_value_removal(std::move(store), std::move(keyspace),
                                                         std::move(read->missing), std::move(values));
  }
  co_return co_await success_from_blocking_pool(std::move(read->values), kTarget);
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace kestrova::crud::lookup
