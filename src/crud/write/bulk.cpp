// The bulk writes: insert_bulk and update_bulk. Values are cut into chunks, one task per chunk spread over
// the workers, at most DEFAULT_BULK_CONCURRENCY of them working at once; the driver takes the chunks'
// results in chunk order and hands each chunk's follow-up on as one batch. Every chunk is followed up
// before the reply, so no stored record goes without its index, expiry and usage work.
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"
#include "kestrova_external_utils/runtime/chunked.hpp"
#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/crud/follow_up.hpp"
#include "src/crud/side.hpp"
#include "src/crud/support.hpp"
#include "src/crud/write/functions.hpp"
#include "src/crud/write/support.hpp"
#include "src/flags/structure.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/server/handles.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/traits/memory_usage/functions.hpp"

namespace kestrova::crud::write {
namespace {

using Handles = ServerArgsMainArgs;
using value_types::IndexValue;
using Payload = std::map<std::string, std::vector<std::string>>;
using Limit = std::shared_ptr<runtime::AsyncSemaphore>;

// Records per chunk of a bulk update.
constexpr std::size_t kUpdateChunkSize = 1000;

// What a chunk task needs of the request; chunk tasks hold their own copy.
struct Side {
  SharedText store;
  SharedText keyspace;
  std::optional<std::string> schema;
  std::optional<std::uint32_t> expiry;
  // Bulk updates: how records take their new values.
  MergeRule merge{};
};

Limit bulk_limit() {
  return std::make_shared<runtime::AsyncSemaphore>(static_values_global::DEFAULT_BULK_CONCURRENCY());
}

// Waits for the chunk tasks in chunk order and hands each result to `take` (a coroutine taking the
// result by reference and the chunk's position); a task that ended without a result is logged and
// skipped. False when one did.
template <typename T, typename Take>
asio::awaitable<bool> join_chunks(std::vector<runtime::JoinHandle<T>>& chunks, Take take) {
  bool complete = true;
  for (std::size_t position = 0; position < chunks.size(); ++position) {
    auto done = co_await chunks[position].join();
    if (!done) {
      LOG_ERROR(kTarget, "{}", crud::join_error_text(done.error()));
      complete = false;
      continue;
    }
    co_await take(*done, position);
  }
  co_return complete;
}

// status false with the lists, serialised on the blocking pool (they hold one text per value).
asio::awaitable<std::string> listed_failure(Payload payload) {
  auto serialise = [payload = std::move(payload)] {
    return protocol::ServerResponse<Payload>{false, payload, std::nullopt}.prepare_for_sending();
  };
  auto reply = co_await on_blocking_pool(std::move(serialise));
  if (!reply) co_return join_failure_reply(kTarget, reply.error());
  co_return std::move(*reply);
}

template <typename T>
std::vector<std::optional<T>> absent(std::size_t count) {
  return std::vector<std::optional<T>>(count);
}

// ---- insert_bulk ----

struct InsertedChunk {
  std::vector<std::string> failed;
  std::vector<Key> keys;
  std::vector<std::optional<IndexValue>> values;
  std::vector<std::optional<root_item::TimestampMap>> timestamps;
  std::uint64_t size = 0;
  std::uint32_t volume = 0;
  // The keyspace's current volume could not be read: nothing of the chunk was stored.
  std::optional<CustomError> error;
};

// The chunk's values one after another, all under ordered keys of the volume current when it starts.
asio::awaitable<InsertedChunk> insert_chunk(Side side, const Handles& handles, Limit limit,
                                            std::vector<std::string> values) {
  [[maybe_unused]] auto permit = co_await limit->acquire();
  InsertedChunk chunk;
  auto volume = traits::memory_usage::get_current_volume(handles.root_inmemory_system->root_inmemory_current,
                                                         *side.store, *side.keyspace);
  if (!volume) {
    chunk.error = volume.error();
    co_return chunk;
  }
  chunk.volume = *volume;
  for (std::string& value : values) {
    root_inmemory::InsertInput input{.store = side.store,
                                     .keyspace = side.keyspace,
                                     .value = value,
                                     .expiry = side.expiry,
                                     .volume = chunk.volume,
                                     .schema = side.schema};
    auto inserted = co_await handles.root_inmemory->insert_key_value_root_inmemory(
        std::move(input), *handles.monotonic_counter, *handles.root_inmemory_system);
    if (!inserted) {
      chunk.failed.push_back(std::move(value));
      continue;
    }
    chunk.keys.push_back(inserted->key);
    chunk.values.emplace_back(std::move(inserted->index_value));
    chunk.timestamps.push_back(std::move(inserted->timestamps));
    chunk.size += inserted->size;
  }
  co_return chunk;
}

// The follow-up of one chunk of stored records, in the single insert's order: the semantic hook, the
// expiry, the index work, the counts and the snapshot mark. `Chunk` is the side's chunk record.
template <typename Chunk>
asio::awaitable<void> follow_up_inserted(const KeyspaceSide& keyspace_side, const Side& side, const Handles& handles,
                                         Chunk& chunk, bool at_once) {
  FollowUp& follow_up = *handles.follow_up;
  co_await follow_up.embed_on_write(side.store, side.keyspace, chunk.keys, chunk.values);
  if (chunk.keys.empty()) co_return;
  if (side.expiry) follow_up.queue_expiry(side.store, side.keyspace, ExpiryKeys{{0, chunk.keys}}, *side.expiry);
  auto changes = IndexChanges::inserted(chunk.keys, std::move(chunk.values), std::move(chunk.timestamps), side.schema);
  co_await keyspace_side.file_index_changes(handles, side.store, side.keyspace, std::move(changes), at_once);
  follow_up.increase_counts(side.store, side.keyspace, keyspace_side.persistent(), chunk.size, false, chunk.volume);
  // Bulk-inserted records reach the next snapshot like single ones.
  keyspace_side.mark_changed(handles, *side.store, *side.keyspace);
}

// Each value through the single insert, so that each gets its own vector; the first reply that is not a
// success ends the request with that reply.
asio::awaitable<std::string> insert_each_with_vector(const StoreRequest& request, const Handles& handles,
                                                     flags::Flags& flags) {
  for (std::size_t i = 0; i < request.bulk_values.size(); ++i) {
    StoreRequest single = request.clone();
    single.value = request.bulk_values[i];
    single.bulk_values.clear();
    single.semantic_vector_list.clear();
    single.semantic_vector = request.semantic_vector_list[i];
    std::string reply = co_await insert_value(single, handles, flags);
    if (!status_is_true(reply)) co_return reply;
  }
  co_return null_success();
}

asio::awaitable<std::string> insert_inmemory_bulk(const StoreRequest& request, const Handles& handles,
                                                  flags::Flags& flags) {
  const KeyspaceSide& keyspace_side = inmemory_side();
  auto expiry = keyspace_side.admit_write(request, flags);
  if (!expiry) co_return failure_reply(expiry.error());
  Side side{request.store, request.keyspace, request.schema, *expiry};
  const bool at_once = keyspace_side.files_at_once(handles, *side.store, *side.keyspace);

  Limit limit = bulk_limit();
  auto insert = [&](std::vector<std::string> values) { return insert_chunk(side, handles, limit, std::move(values)); };
  const auto executor = co_await asio::this_coro::executor;
  auto chunks = runtime::spawn_chunks(executor, request.bulk_values,
                                      static_values_global::DEFAULT_BULK_OPS_CHUNK_SIZE(), insert);

  std::vector<std::string> failed;
  std::optional<CustomError> error;
  auto take = [&](InsertedChunk& done, std::size_t) -> asio::awaitable<void> {
    if (done.error) {
      if (!error) error = std::move(done.error);
      co_return;
    }
    failed.insert(failed.end(), std::make_move_iterator(done.failed.begin()),
                  std::make_move_iterator(done.failed.end()));
    co_await follow_up_inserted(keyspace_side, side, handles, done, at_once);
  };
  const bool complete = co_await join_chunks(chunks, take);
  // A chunk that ended without a result may have stored values that nobody can report: the request
  // answers the failure rather than success.
  if (!complete) co_return failure_reply(ErrorKind::AsyncJoinError);
  if (error) co_return failure_reply(*error);
  if (failed.empty()) co_return null_success();
  Payload payload;
  payload.emplace("failed", std::move(failed));
  co_return co_await listed_failure(std::move(payload));
}

// ---- insert_bulk, persistent keyspaces ----

// Values per chunk of a persistent bulk insert; each chunk is written as one engine batch.
constexpr std::size_t kPersistentChunkSize = 1000;

using PersistentChunk = Result<root_persistent::RootPersistent::BulkInsert>;

// A chunk into the keyspace's volume current when it starts. With client vectors the chunk is all or
// nothing, so that every stored record has its vector.
asio::awaitable<PersistentChunk> insert_persistent_chunk(Side side, const Handles& handles, Limit limit,
                                                         bool with_vectors, std::vector<std::string> values) {
  [[maybe_unused]] auto permit = co_await limit->acquire();
  auto volume = traits::memory_usage::get_current_volume(handles.root_persistent_system->root_persistent_current,
                                                         *side.store, *side.keyspace);
  if (!volume) co_return std::unexpected(volume.error());
  co_return co_await handles.root_persistent->bulk_insert_root_persistent(
      std::move(values), side.store, side.keyspace, side.schema, *volume, with_vectors, *handles.monotonic_counter,
      *handles.root_persistent_system);
}

// Every chunk that stored something is followed up, whatever the other chunks did. A chunk refused as a
// whole fails the request while nothing was stored; once something was, its values are listed as failed.
asio::awaitable<std::string> insert_persistent_bulk(const StoreRequest& request, const Handles& handles,
                                                    flags::Flags& flags) {
  auto found = handles.root_persistent->find_data_keyspace(store_of(request), keyspace_of(request));
  if (!found) co_return failure_reply(found.error());
  Side side{request.store, request.keyspace, request.schema, std::nullopt};
  const std::vector<std::string>& values = request.bulk_values;
  const std::vector<std::vector<float>>& vectors = request.semantic_vector_list;
  const bool with_vectors = !vectors.empty();
  Limit limit = bulk_limit();
  auto insert = [&](std::vector<std::string> chunk) {
    return insert_persistent_chunk(side, handles, limit, with_vectors, std::move(chunk));
  };
  const auto executor = co_await asio::this_coro::executor;
  auto chunks = runtime::spawn_chunks(executor, values, kPersistentChunkSize, insert);

  std::vector<std::string> failed;
  std::vector<std::string> refused;
  std::vector<std::pair<Key, std::vector<float>>> stored_vectors;
  std::optional<CustomError> error;
  bool stored = false;
  bool misaligned = false;
  auto take = [&](PersistentChunk& done, std::size_t position) -> asio::awaitable<void> {
    const std::size_t first = position * kPersistentChunkSize;
    if (!done) {
      LOG_ERROR(kTarget, "{}", done.error().stringify());
      error = done.error();
      const std::size_t count = std::min(kPersistentChunkSize, values.size() - first);
      refused.insert(refused.end(), values.begin() + first, values.begin() + first + count);
      co_return;
    }
    auto& chunk = *done;
    if (with_vectors && !chunk.failed.empty()) misaligned = true;
    for (std::size_t i = 0; with_vectors && i < chunk.keys.size(); ++i) {
      stored_vectors.emplace_back(chunk.keys[i], vectors[first + i]);
    }
    failed.insert(failed.end(), std::make_move_iterator(chunk.failed.begin()),
                  std::make_move_iterator(chunk.failed.end()));
    stored = stored || !chunk.keys.empty();
    co_await follow_up_inserted(persistent_side(), side, handles, chunk, false);
  };
  const bool lost = !co_await join_chunks(chunks, take);
  if (lost) co_return failure_reply(ErrorKind::AsyncJoinError);
  if (misaligned) {
    co_return failure_reply(CustomError::generic("bulk vector alignment lost because one or more values failed insertion"));
  }
  if (error && !stored) co_return failure_reply(*error);
  failed.insert(failed.end(), std::make_move_iterator(refused.begin()), std::make_move_iterator(refused.end()));
  if (!stored_vectors.empty()) {
    auto vector_refusal = co_await apply_inline_vectors(std::move(stored_vectors), request, handles);
    if (vector_refusal) co_return std::move(*vector_refusal);
  }
  if (auto stopped = co_await wait_if_asked(request, flags, *handles.follow_up)) co_return std::move(*stopped);
  if (failed.empty()) co_return null_success();
  Payload payload;
  payload.emplace("failed", std::move(failed));
  co_return co_await listed_failure(std::move(payload));
}

// ---- update_bulk ----

struct UpdatedChunk {
  std::vector<Key> failed;
  std::vector<Key> unchanged;
  // Every record rewritten, changed or not, may have changed its size.
  SizeChanges sizes;
  IndexChanges changes;
  // previous expiry second (0: none) -> changed keys
  ExpiryKeys previous_expiries;
};

// A chunk the side refused as a whole is logged; its keys are reported as failed.
asio::awaitable<UpdatedChunk> update_chunk(const KeyspaceSide& keyspace_side, Side side, const Handles& handles,
                                           Limit limit, std::vector<std::pair<Key, std::string>> entries) {
  [[maybe_unused]] auto permit = co_await limit->acquire();
  MergedChunk merged = co_await keyspace_side.update_chunk(handles, side.store, side.keyspace, std::move(entries),
                                                           side.expiry, side.merge);
  if (merged.refusal) LOG_ERROR(kTarget, "{}", merged.refusal->to_string());
  UpdatedChunk chunk;
  chunk.failed = std::move(merged.failed);
  for (auto& updated : merged.updated) {
    chunk.sizes.add(updated.volume, updated.previous_size, updated.size);
    if (!updated.changed) {
      chunk.unchanged.push_back(updated.key);
      continue;
    }
    chunk.changes.keys.push_back(updated.key);
    chunk.changes.old_values.push_back(std::move(updated.old_values));
    chunk.changes.new_values.push_back(std::move(updated.new_values));
    chunk.changes.old_timestamps.push_back(std::move(updated.old_timestamps));
    chunk.changes.new_timestamps.push_back(std::move(updated.new_timestamps));
    if (side.expiry) chunk.previous_expiries[updated.previous_expiry].push_back(updated.key);
  }
  co_return chunk;
}

asio::awaitable<void> follow_up_updated(const KeyspaceSide& keyspace_side, const Side& side, const Handles& handles,
                                        UpdatedChunk& chunk, bool at_once) {
  FollowUp& follow_up = *handles.follow_up;
  co_await count_size_changes(follow_up, side.store, side.keyspace, keyspace_side.persistent(), std::move(chunk.sizes));
  if (chunk.changes.keys.empty()) co_return;
  if (keyspace_side.persistent()) {
    // Logged before the semantic hook, as a single update's work is: the hook may wait for room in the
    // embedding queue, and a kill during that wait must not leave the entries of values the records no
    // longer hold. The hook then reads a copy, made only while semantic search takes the keyspace's writes.
    std::vector<Key> keys;
    std::vector<std::optional<IndexValue>> values;
    if (follow_up.embeds_on_write(*side.store, *side.keyspace)) {
      keys = chunk.changes.keys;
      values = chunk.changes.new_values;
    }
    co_await keyspace_side.file_index_changes(handles, side.store, side.keyspace, std::move(chunk.changes), at_once);
    co_await follow_up.embed_on_write(side.store, side.keyspace, keys, values);
  } else {
    co_await follow_up.embed_on_write(side.store, side.keyspace, chunk.changes.keys, chunk.changes.new_values);
    co_await keyspace_side.file_index_changes(handles, side.store, side.keyspace, std::move(chunk.changes), at_once);
  }
  if (side.expiry) follow_up.queue_expiry(side.store, side.keyspace, std::move(chunk.previous_expiries), *side.expiry);
  // Bulk-updated records reach the next snapshot like single updates.
  keyspace_side.mark_changed(handles, *side.store, *side.keyspace);
}

// The request's entries as keys and values, and the key texts that are no keys, as sent.
struct Entries {
  std::vector<std::pair<Key, std::string>> parsed;
  std::vector<std::string> unparsable;
};

Entries read_entries(const StoreRequest& request) {
  Entries entries;
  entries.parsed.reserve(request.bulk_keys_values.size());
  for (const auto& [text, value] : request.bulk_keys_values) {
    if (auto key = parse_decimal_key(text)) {
      entries.parsed.emplace_back(*key, value);
    } else {
      entries.unparsable.push_back(text);
    }
  }
  return entries;
}

}  // namespace

asio::awaitable<std::string> insert_bulk(const StoreRequest& request, const Handles& handles,
                                         flags::Flags& flags) {
  const std::size_t vectors = request.semantic_vector_list.size();
  if (vectors != 0 && vectors != request.bulk_values.size()) {
    co_return failure_reply(CustomError::generic(
        fmt::format("semantic vector count mismatch: expected {}, got {}", request.bulk_values.size(), vectors)));
  }
  if (request.persistent) co_return co_await insert_persistent_bulk(request, handles, flags);
  if (vectors != 0) co_return co_await insert_each_with_vector(request, handles, flags);
  co_return co_await insert_inmemory_bulk(request, handles, flags);
}

asio::awaitable<std::string> update_bulk(const StoreRequest& request, const Handles& handles,
                                         flags::Flags& flags) {
  const KeyspaceSide& keyspace_side = side_of(request);
  Entries entries = read_entries(request);
  Side side{request.store, request.keyspace, std::nullopt, std::nullopt};
  auto expiry = keyspace_side.admit_write(request, flags);
  if (!expiry) co_return failure_reply(expiry.error());
  side.expiry = *expiry;
  const bool at_once = keyspace_side.files_at_once(handles, *side.store, *side.keyspace);
  side.merge = co_await keyspace_side.merge_rule(handles, store_of(request), keyspace_of(request));

  Limit limit = bulk_limit();
  auto update = [&](std::vector<std::pair<Key, std::string>> chunk) {
    return update_chunk(keyspace_side, side, handles, limit, std::move(chunk));
  };
  const auto executor = co_await asio::this_coro::executor;
  auto chunks = runtime::spawn_chunks(executor, std::move(entries.parsed), kUpdateChunkSize, update);

  std::vector<std::string> failed;
  std::vector<std::string> unchanged;
  auto take = [&](UpdatedChunk& done, std::size_t) -> asio::awaitable<void> {
    for (const Key key : done.failed) failed.push_back(key_to_string(key));
    for (const Key key : done.unchanged) unchanged.push_back(key_to_string(key));
    co_await follow_up_updated(keyspace_side, side, handles, done, at_once);
  };
  const bool complete = co_await join_chunks(chunks, take);
  if (!complete) co_return failure_reply(ErrorKind::AsyncJoinError);
  for (std::string& text : entries.unparsable) failed.push_back(std::move(text));

  if (auto stopped = co_await wait_if_asked(request, flags, *handles.follow_up)) co_return std::move(*stopped);
  Payload payload;
  if (!failed.empty()) payload.emplace("failed", std::move(failed));
  if (!unchanged.empty()) payload.emplace("no_changes", std::move(unchanged));
  if (payload.empty()) co_return null_success();
  if (!payload.contains("failed")) co_return protocol::ServerResponse<Payload>::success(payload);
  co_return co_await listed_failure(std::move(payload));
}

}  // namespace kestrova::crud::write
