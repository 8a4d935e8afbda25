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
#include "src/crud/side.hpp"
#include "src/crud/support.hpp"
#include "src/crud/values.hpp"
#include "src/flags/structure.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/server/handles.hpp"

namespace kestrova::crud::deletion {
namespace {

using Handles = server::ServerArgsMainArgs;
using server::requests::store::StoreRequest;
using root_inmemory::Removal;

// The keyspace a delete works on; chunk tasks hold their own copy, as they may outlast the frame that
// spawned them.
struct Target {
  root_inmemory::SharedText store;
  root_inmemory::SharedText keyspace;
  const KeyspaceSide& side;
  explicit Target(const StoreRequest& request)
      : store(request.store), keyspace(request.keyspace), side(side_of(request)) {}

  Removal remove(const Handles& handles, Key key) const { return side.remove(handles, store, keyspace, key); }
  // Whether the records' index entries are taken out before the command answers.
  bool removes_at_once(const Handles& handles) const { return side.files_at_once(handles, *store, *keyspace); }
  // The follow-up of records already gone; each step is awaited after the other, and none reports an
  // outcome.
  asio::awaitable<void> follow_up(const Handles& handles, const RemovedRecords& removed, bool at_once) const {
    return side.follow_up_removed(handles, *store, *keyspace, removed, at_once);
  }
};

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

asio::awaitable<ChunkOutcome> remove_chunk(Target target, const Handles& handles,
                                           std::shared_ptr<runtime::AsyncSemaphore> limit, std::vector<Key> keys) {
  [[maybe_unused]] auto permit = co_await limit->acquire();
  ChunkOutcome outcome;
  for (const Key key : keys) {
    Removal removal = target.remove(handles, key);
    if (removal.removed) outcome.removed.add(std::move(*removal.removed), !target.side.persistent());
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

asio::awaitable<DriverOutcome> run_chunks(const StoreRequest& request, const Handles& handles, std::vector<Key> keys) {
  const Target target(request);
  const bool at_once = target.removes_at_once(handles);
  auto limit = std::make_shared<runtime::AsyncSemaphore>(static_values_global::RUNTIMEWORKERS());
  const auto executor = co_await asio::this_coro::executor;
  auto remove = [&](std::vector<Key> chunk) { return remove_chunk(target, handles, limit, std::move(chunk)); };
  auto chunks = runtime::spawn_chunks(executor, keys, static_values_global::DEFAULT_BULK_OPS_CHUNK_SIZE(), remove);

  DriverOutcome outcome;
  for (auto& chunk : chunks) {
    auto done = co_await chunk.join();
    if (!done) {
      if (!outcome.join_failure) outcome.join_failure = crud::join_error_text(done.error());
      continue;
    }
    outcome.failed.insert(outcome.failed.end(), done->failed.begin(), done->failed.end());
    co_await target.follow_up(handles, done->removed, at_once);
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<std::string> delete_key(const StoreRequest& request, const Handles& handles, flags::Flags& flags) {
  auto key = request_key(request, kTarget);
  if (!key) co_return failure_reply(key.error());
  const Target target(request);
  Removal removal = target.remove(handles, *key);
  if (removal.removed) {
    RemovedRecords removed;
    removed.add(std::move(*removal.removed), !target.side.persistent());
    const bool at_once = target.removes_at_once(handles);
    co_await target.follow_up(handles, removed, at_once);
  }
  if (removal.error) co_return failure_reply(*removal.error);
  if (auto stopped = co_await wait_if_asked(request, flags, *handles.follow_up)) co_return std::move(*stopped);
  co_return null_success();
}

asio::awaitable<std::string> delete_bulk(const StoreRequest& request, const Handles& handles, flags::Flags& flags) {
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
  if (auto stopped = co_await wait_if_asked(request, flags, *handles.follow_up)) co_return std::move(*stopped);
  if (failed.empty()) co_return null_success();
  Payload payload{{"failed", std::move(failed)}};
  auto serialise = [payload = std::move(payload)]() mutable { return listed_failure(std::move(payload)); };
  auto reply = co_await on_blocking_pool(std::move(serialise));
  if (!reply) co_return join_failure_reply(kTarget, reply.error());
  co_return std::move(*reply);
}

}  // namespace kestrova::crud::deletion
