#include "src/crud/delete/functions.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/chunked.hpp"
#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/crud/follow_up.hpp"
#include "src/crud/support.hpp"
#include "src/crud/values.hpp"
#include "src/flags/structure.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"

namespace kestrova::crud::deletion {
namespace {

using server::requests::store::StoreRequest;
using root_inmemory::Removal;

// The keyspace a delete works on; chunk tasks hold their own copy, as they may outlast the frame that
// spawned them.
struct Side {
  root_inmemory::SharedText store;
  root_inmemory::SharedText keyspace;
  bool persistent = false;
  explicit Side(const StoreRequest& request)
      : store(request.store), keyspace(request.keyspace), persistent(request.persistent) {}
};

// One record's removal. A record that went although its removal could not finish comes with the error.
Removal remove_record(const Side& side, DeleteHandles& handles, Key key) {
  if (side.persistent) return handles.root_persistent.remove_key_root_persistent(side.store, side.keyspace, key);
  return handles.root_inmemory.remove_key_root_inmemory(side.store, side.keyspace, key);
}

// The follow-up of records already gone. In memory: the semantic hook, the expiry registrations, the
// counts, the index work and the snapshot mark. Persistent: the counts, the index work, then the semantic
// hook, which may wait for room in its own queue: the index work is in its log by then, so a kill
// meanwhile cannot leave the deleted records registered and indexed. Each step is awaited after the
// other; none depends on another, and none reports an outcome.
asio::awaitable<void> follow_up(const StoreRequest& request, DeleteHandles& handles, const RemovedRecords& removed,
                                bool snapshot_keyspace) {
  const std::string& store = store_of(request);
  const std::string& keyspace = keyspace_of(request);
  if (request.persistent) {
    co_await handles.follow_up.decrease_counts(store, keyspace, true, removed.sizes);
    co_await handles.follow_up.queue_index_removals(store, keyspace, true, removed);
    co_await handles.follow_up.embed_on_delete(store, keyspace, removed.keys);
    co_return;
  }
  co_await handles.follow_up.embed_on_delete(store, keyspace, removed.keys);
  if (!removed.expiries.empty()) co_await handles.follow_up.remove_expiries(store, keyspace, removed.expiries);
  co_await handles.follow_up.decrease_counts(store, keyspace, false, removed.sizes);
  if (snapshot_keyspace) {
    co_await handles.follow_up.remove_index_entries_now(store, keyspace, removed);
  } else {
    co_await handles.follow_up.queue_index_removals(store, keyspace, false, removed);
  }
  handles.structure_inmemory.mark_snapshot_changed(store, keyspace);
}

bool is_snapshot_keyspace(const StoreRequest& request, const DeleteHandles& handles) {
  return !request.persistent &&
         handles.structure_inmemory.is_snapshot_keyspace(store_of(request), keyspace_of(request));
}

using Payload = std::map<std::string, std::vector<std::string>>;

// status false, error null, with the payload.
std::string listed_failure(Payload payload) {
  return protocol::ServerResponse<Payload>{false, std::move(payload), std::nullopt}.prepare_for_sending();
}

// What one chunk of a bulk delete did.
struct ChunkOutcome {
  RemovedRecords removed;
  // Keys whose removal failed, whatever the reason, in their order. A persistent record that went
  // although a later step of its removal failed is in both lists.
  std::vector<Key> failed;
};

asio::awaitable<ChunkOutcome> remove_chunk(Side side, DeleteHandles handles,
                                           std::shared_ptr<runtime::AsyncSemaphore> limit, std::vector<Key> keys) {
  [[maybe_unused]] auto permit = co_await limit->acquire();
  ChunkOutcome outcome;
  for (const Key key : keys) {
    Removal removal = remove_record(side, handles, key);
    if (removal.removed) outcome.removed.add(std::move(*removal.removed), !side.persistent);
    if (removal.error) outcome.failed.push_back(key);
  }
  co_return outcome;
}

// The removed records' keys could not be followed up or reported when a chunk task ends without a result;
// the command then answers the join failure, but only after every other chunk has finished and been
// followed up, so no removal goes without its follow-up.
struct DriverOutcome {
  std::vector<Key> failed;
  std::optional<std::string> join_failure;
};

asio::awaitable<DriverOutcome> run_chunks(const StoreRequest& request, DeleteHandles handles, std::vector<Key> keys) {
  const bool snapshot_keyspace = is_snapshot_keyspace(request, handles);
  auto limit = std::make_shared<runtime::AsyncSemaphore>(static_values_global::RUNTIMEWORKERS());
  const auto executor = co_await asio::this_coro::executor;
  auto remove = [&](std::vector<Key> chunk) { return remove_chunk(Side(request), handles, limit, std::move(chunk)); };
  auto chunks = runtime::spawn_chunks(executor, keys, static_values_global::DEFAULT_BULK_OPS_CHUNK_SIZE(), remove);

  DriverOutcome outcome;
  for (auto& chunk : chunks) {
    auto done = co_await chunk.join();
    if (!done) {
      if (!outcome.join_failure) outcome.join_failure = crud::join_error_text(done.error());
      continue;
    }
    outcome.failed.insert(outcome.failed.end(), done->failed.begin(), done->failed.end());
    co_await follow_up(request, handles, done->removed, snapshot_keyspace);
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<std::string> delete_key(const StoreRequest& request, DeleteHandles handles) {
  auto key = request_key(request, kTarget);
  if (!key) co_return failure_reply(key.error());
  Removal removal = remove_record(Side(request), handles, *key);
  if (removal.removed) {
    RemovedRecords removed;
    removed.add(std::move(*removal.removed), !request.persistent);
    const bool snapshot_keyspace = is_snapshot_keyspace(request, handles);
    co_await follow_up(request, handles, removed, snapshot_keyspace);
  }
  if (removal.error) co_return failure_reply(*removal.error);
  if (auto stopped = co_await wait_if_asked(request, handles.flags, handles.follow_up)) co_return std::move(*stopped);
  co_return null_success();
}

asio::awaitable<std::string> delete_bulk(const StoreRequest& request, DeleteHandles handles) {
  auto check = [texts = request.bulk_keys] { return split_key_texts(texts); };
  auto split = co_await on_blocking_pool(std::move(check));
  if (!split) co_return join_failure_reply(kTarget, split.error());
  if (split->keys.empty() && !split->rejected.empty()) {
    co_return listed_failure({{"failed", std::move(split->rejected)}, {"succeeded", {}}});
  }

  DriverOutcome outcome = co_await run_chunks(request, handles, std::move(split->keys));
  if (outcome.join_failure) co_return join_failure_reply(kTarget, *outcome.join_failure);

  std::vector<std::string> failed;
  failed.reserve(outcome.failed.size() + split->rejected.size());
  for (const Key key : outcome.failed) failed.push_back(key_to_string(key));
  for (std::string& text : split->rejected) failed.push_back(std::move(text));
  if (auto stopped = co_await wait_if_asked(request, handles.flags, handles.follow_up)) co_return std::move(*stopped);
  if (failed.empty()) co_return null_success();
  Payload payload{{"failed", std::move(failed)}};
  auto serialise = [payload = std::move(payload)]() mutable { return listed_failure(std::move(payload)); };
  auto reply = co_await on_blocking_pool(std::move(serialise));
  if (!reply) co_return join_failure_reply(kTarget, reply.error());
  co_return std::move(*reply);
}

}  // namespace kestrova::crud::deletion
