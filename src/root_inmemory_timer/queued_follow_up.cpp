/*
 * Hands what an expired record leaves behind to the background tasks. Its volume and size go to
 * the counting tasks first, without a wait, then its value, timestamps and schema go to the index
 * tasks, each hand-over awaited before the next begins. The object only holds the two shared task
 * handles, and no call changes them.
 */
#include "src/root_inmemory_timer/queued_follow_up.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/tasks/counting/structure.hpp"
#include "src/tasks/indexing/structure.hpp"

namespace kestrova::root_inmemory_timer {

QueuedExpiryFollowUp::QueuedExpiryFollowUp(std::shared_ptr<tasks::indexing::IndexTasks> index_tasks,
                                           std::shared_ptr<tasks::counting::CountingTasks> counting_tasks)
    : index_tasks_(std::move(index_tasks)), counting_tasks_(std::move(counting_tasks)) {}

asio::awaitable<void> QueuedExpiryFollowUp::record_expired(root_inmemory::SharedText store,
                                                           root_inmemory::SharedText keyspace,
                                                           root_inmemory::RemoveOutcome removed) {
  counting_tasks_->add_decrease_inmemory_task(store, keyspace, {{removed.volume, removed.size}});
  // Each argument is a named local: g++ 12 miscompiles braced temporaries inside a co_await expression.
  std::vector<Key> keys{removed.key};
  // The outcome came in by value, so this frame owns it and can move its parts out instead of
  // copying them.
  std::vector<std::optional<value_types::IndexValue>> values{std::move(removed.value)};
  co_await index_tasks_->remove_task_for_kv(store, keyspace, std::move(values), keys, false);
  std::vector<std::optional<root_item::TimestampMap>> timestamps{std::move(removed.timestamps)};
  co_await index_tasks_->remove_task_for_timestamps(store, keyspace, std::move(timestamps), keys, false);
  std::vector<std::optional<std::string>> schemas{std::move(removed.schema)};
  // Only this last call may move the keys, because the two before it are followed by another use.
  co_await index_tasks_->remove_task_for_schema(store, keyspace, std::move(schemas), std::move(keys), false);
}

}  // namespace kestrova::root_inmemory_timer
