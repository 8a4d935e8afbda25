/*
 * Routes the consequences of record writes and deletes to the services held in one copied set of
 * handles. Index work takes one of two roads: the queueing methods hand it to background tasks,
 * while the methods ending in _now change the in-memory indexes before they complete. On both
 * roads an update's old entries are removed before its new ones are added, and the value lists of
 * a batch run parallel to its keys, so positions must not shift. Persistent index batches end by
 * acquiring a slot, after their tasks are queued.
 */
#include "src/crud/pipeline_follow_up.hpp"

#include <algorithm>
#include <utility>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "src/crud/index_sync/functions.hpp"
#include "src/crud/support.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/vectors/functions.hpp"
#include "src/semantic_hooks/functions.hpp"
#include "src/tasks/counting/structure.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/timering/structure.hpp"

namespace kestrova::crud {
namespace {

// Puts a name in one immutable shared allocation, so that several tasks can hold it by copying a
// pointer; queue_index_removals passes the same two to every task it queues.
SharedText shared(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// False for an empty list as well as for one of empty optionals, so callers can skip a task that
// would carry nothing.
template <typename T>
bool any_present(const std::vector<std::optional<T>>& items) {
  return std::any_of(items.begin(), items.end(), [](const auto& item) { return item.has_value(); });
}

// Wraps plain items for index calls that take one optional per key, moving each element and
// keeping its position so that it still lines up with the key at the same index.
template <typename T>
std::vector<std::optional<T>> all_present(std::vector<T> items) {
  std::vector<std::optional<T>> present;
  present.reserve(items.size());
  for (T& item : items) present.emplace_back(std::move(item));
  return present;
}

}  // namespace

PipelineFollowUp::PipelineFollowUp(server::ServerArgsMainArgs handles) : handles_(std::move(handles)) {
  // Resets the member, not the caller's handles, which keep their follow-up because the argument
  // came in by value.
  handles_.follow_up.reset();
}

asio::awaitable<void> PipelineFollowUp::embed_on_delete(std::string store, std::string keyspace, std::vector<Key> keys) {
  co_await semantic_hooks::embed_on_delete(std::move(store), std::move(keyspace), std::move(keys));
}

asio::awaitable<void> PipelineFollowUp::remove_expiries(std::string store, std::string keyspace, ExpiryKeys expiries) {
  // Each bucket maps an expiry second to its keys. Taking the map by value keeps it alive in the
  // coroutine across the awaits and lets the keys be moved out.
  for (auto& [second, keys] : expiries) {
    if (second == 0) continue;  // never registered
    co_await handles_.timer_inmemory->remove_keys_from_timer(store, keyspace, second, std::move(keys));
  }
}

asio::awaitable<void> PipelineFollowUp::decrease_counts(std::string store, std::string keyspace, bool persistent,
                                                        VolumeSizes sizes) {
  if (sizes.empty()) co_return;
  if (persistent) {
    handles_.counting_tasks->add_decrease_persistent_task(shared(std::move(store)), shared(std::move(keyspace)),
                                                          std::move(sizes));
  } else {
    handles_.counting_tasks->add_decrease_inmemory_task(shared(std::move(store)), shared(std::move(keyspace)),
                                                        std::move(sizes));
  }
}

asio::awaitable<void> PipelineFollowUp::queue_index_removals(std::string store, std::string keyspace,
                                                             bool persistent, const RemovedRecords& removed) {
  if (removed.empty()) co_return;
  auto& tasks = *handles_.index_tasks;
  const SharedText s = shared(std::move(store));
  const SharedText k = shared(std::move(keyspace));
  // The removed records are const and stay with the caller, so the values are copied before being
  // wrapped; the reference must stay valid through all the awaits here.
  co_await tasks.remove_task_for_kv(s, k, all_present(removed.values), removed.keys, persistent);
  co_await tasks.remove_task_for_timestamps(s, k, removed.timestamps, removed.keys, persistent);
  // Schemas are optional per record, so the task is skipped when none of the records was filed
  // under one.
  if (any_present(removed.schemas)) {
    co_await tasks.remove_task_for_schema(s, k, removed.schemas, removed.keys, persistent);
  }
  if (persistent) {
    co_await tasks.remove_task_for_global_keys(s, k, removed.keys);
    // Comes last so that all of this removal's tasks are queued before the caller waits for room.
    // In-memory work takes no slot.
    co_await tasks.acquire_persistent_slot();
  }
}

asio::awaitable<void> PipelineFollowUp::remove_index_entries_now(std::string store, std::string keyspace,
                                                                 const RemovedRecords& removed) {
  auto& index = *handles_.index_inmemory;
  index_sync::sync_kv_remove_batch(index, store, keyspace, removed.keys, all_present(removed.values));
  co_await index_sync::sync_timestamps_remove_batch(index, store, keyspace, removed.keys, removed.timestamps);
  co_await index_sync::sync_schema_remove_batch(index, std::move(store), std::move(keyspace), removed.keys,
                                                removed.schemas);
}

asio::awaitable<void> PipelineFollowUp::queue_stale_value_removal(std::string store, std::string keyspace,
                                                                  std::vector<Key> keys,
                                                                  std::vector<value_types::IndexValue> values) {
  // The final argument marks the work as in-memory, and accordingly no persistent slot is
  // acquired.
  co_await handles_.index_tasks->remove_task_for_kv(shared(std::move(store)), shared(std::move(keyspace)),
                                                    all_present(std::move(values)), std::move(keys), false);
}

asio::awaitable<void> PipelineFollowUp::wait_for_index() {
  // The waits run one after the other, so the caller resumes only after both.
  co_await handles_.index_tasks->wait_for_latest_persistent();
  co_await semantic_hooks::wait_for_latest_search_index();
}

asio::awaitable<void> PipelineFollowUp::embed_on_write(SharedText store, SharedText keyspace, const std::vector<Key>& keys,
                                                       const std::vector<std::optional<value_types::IndexValue>>& values) {
  co_await semantic_hooks::embed_on_write(std::move(store), std::move(keyspace), keys, values);
}

bool PipelineFollowUp::embeds_on_write(const std::string& store, const std::string& keyspace) const {
  return semantic_hooks::takes_writes(store, keyspace);
}

asio::awaitable<std::string> PipelineFollowUp::upsert_vectors(server::requests::store::StoreRequest request) {
  return semantic::vectors::upsert_vectors(std::move(request), semantic::state::semantic_state(),
                                           {handles_.root_inmemory, handles_.root_persistent});
}

asio::awaitable<void> PipelineFollowUp::queue_index_changes(SharedText store, SharedText keyspace, bool persistent,
                                                            IndexChanges changes) {
  if (changes.keys.empty()) co_return;
  auto& tasks = *handles_.index_tasks;
  // Old entries go first. If key 7 changes from value a to b, the queue gets the removal of a and
  // then the addition of b. A batch without any old value, such as a fresh insert, queues no
  // removal.
  if (any_present(changes.old_values)) {
    co_await tasks.remove_task_for_kv(store, keyspace, std::move(changes.old_values), changes.keys, persistent);
  }
  if (any_present(changes.old_timestamps)) {
    co_await tasks.remove_task_for_timestamps(store, keyspace, std::move(changes.old_timestamps), changes.keys,
                                              persistent);
  }
  if (changes.schema) {
    std::vector<std::string> schemas{*changes.schema};
    co_await tasks.add_task_for_schema(store, keyspace, std::move(schemas), changes.keys, persistent);
  }
  // New records are filed even if no value is present, whereas an update without new values needs
  // no task.
  if (changes.new_records || any_present(changes.new_values)) {
    co_await tasks.add_task_for_kv(store, keyspace, std::move(changes.new_values), changes.keys, persistent);
  }
  // The keys' last user takes them over. Chosen into a named list before the co_await: g++ 12 mishandles
  // a temporary made inside a co_await expression.
  const bool global_keys = persistent && changes.register_keys;
  if (changes.new_records || any_present(changes.new_timestamps)) {
    // Copied when the global-key task below still needs the keys, moved otherwise. After a move
    // changes.keys must not be used again.
    std::vector<Key> keys = global_keys ? changes.keys : std::move(changes.keys);
    co_await tasks.add_task_for_timestamps(store, keyspace, std::move(changes.new_timestamps), std::move(keys),
                                           persistent);
  }
  if (global_keys) co_await tasks.add_task_for_global_keys(store, keyspace, std::move(changes.keys));
  // Persistent work is logged and queued without waiting, all of it before this write waits for room.
  if (persistent) co_await tasks.acquire_persistent_slot();
}

asio::awaitable<void> PipelineFollowUp::apply_index_changes_now(SharedText store, SharedText keyspace,
                                                                IndexChanges changes) {
  auto& index = *handles_.index_inmemory;
  // Removal has to precede the additions below: if a key's old and new value are equal, removing
  // last would take out the entry just added.
  index_sync::sync_kv_remove_batch(index, *store, *keyspace, changes.keys, changes.old_values);
  co_await index_sync::sync_timestamps_remove_batch(index, *store, *keyspace, changes.keys,
                                                    std::move(changes.old_timestamps));
  if (changes.schema) {
    for (const Key key : changes.keys) co_await index_sync::sync_schema_add(*store, *keyspace, *changes.schema, key, index);
  }
  index_sync::sync_kv_add_batch(index, *store, *keyspace, changes.keys, changes.new_values);
  co_await index_sync::sync_timestamps_add_batch(index, *store, *keyspace, changes.keys,
                                                 std::move(changes.new_timestamps));
}

asio::awaitable<void> PipelineFollowUp::register_expiry(SharedText store, SharedText keyspace, std::vector<Key> keys,
                                                        std::uint32_t previous, std::uint32_t second) {
  // Zero stands for no earlier expiry, so there is no registration to move and the keys are pushed
  // fresh.
  if (previous != 0) {
    co_await handles_.timer_inmemory->update_keys_in_timer(*store, *keyspace, previous, second, std::move(keys));
  } else {
    co_await handles_.timer_inmemory->push_keys_to_timer(*store, *keyspace, second, std::move(keys));
  }
}

void PipelineFollowUp::queue_expiry(SharedText store, SharedText keyspace, ExpiryKeys previous, std::uint32_t second) {
  if (previous.empty()) return;
  // Only a batch without any earlier expiry is a plain addition: {0: [4, 9]} with second 100
  // becomes {100: [4, 9]}. A mixed batch such as {0: [4], 50: [9]} goes to the update task whole,
  // with its zero bucket.
  if (previous.size() == 1 && previous.begin()->first == 0) {
    tasks::timering::TimerBuckets added{{second, std::move(previous.begin()->second)}};
    handles_.timer_tasks->task_to_add(std::move(store), std::move(keyspace), std::move(added));
    return;
  }
  handles_.timer_tasks->task_to_update(std::move(store), std::move(keyspace), std::move(previous), second);
}

// The persistent flag selects only the queue; the remaining arguments are the same for both.
void PipelineFollowUp::increase_counts(SharedText store, SharedText keyspace, bool persistent, std::uint64_t size,
                                       bool custom_key, std::optional<std::uint32_t> volume) {
  if (persistent) {
    handles_.counting_tasks->add_increase_persistent_task(std::move(store), std::move(keyspace), size, custom_key,
                                                          volume);
  } else {
    handles_.counting_tasks->add_increase_inmemory_task(std::move(store), std::move(keyspace), size, custom_key,
                                                        volume);
  }
}

}  // namespace kestrova::crud
