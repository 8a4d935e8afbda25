/*
 * Shares out the work of loaded records: values, timestamps and schemas go to the index queues,
 * each awaited before the next, and expiries go last to the timer queues.
 */
#include "src/tasks/snapshotting/loaded_work.hpp"

#include <utility>

#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/timering/structure.hpp"

namespace kestrova::tasks::snapshotting {

using root_inmemory::implementations::snapshot_impl::LoadedWork;
using root_inmemory::implementations::snapshot_impl::SharedText;

asio::awaitable<void> QueuedLoadedWork::queue(const SharedText& store, const SharedText& keyspace, LoadedWork work) {
  // Queued without a test for emptiness, unlike the kinds below. Only `values` and `keys` are
  // moved from here, so the later tests still see their own fields intact.
  co_await index_tasks_.add_task_for_kv(store, keyspace, std::move(work.values), std::move(work.keys), false);
  if (!work.timestamp_keys.empty()) {
    co_await index_tasks_.add_task_for_timestamps(store, keyspace, std::move(work.timestamps),
                                                  std::move(work.timestamp_keys), false);
  }
  if (!work.schema_keys.empty()) {
    co_await index_tasks_.add_task_for_schema(store, keyspace, std::move(work.schemas), std::move(work.schema_keys),
                                              false);
  }
  if (!work.expiries.empty()) timer_tasks_.task_to_add(store, keyspace, std::move(work.expiries));
}

}  // namespace kestrova::tasks::snapshotting
