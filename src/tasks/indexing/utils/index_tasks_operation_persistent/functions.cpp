#include "src/tasks/indexing/utils/index_tasks_operation_persistent/functions.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent {

namespace {

// Pops the queue until it is empty and raises the kind's watermark to the highest number popped.
template <typename Item>
void drop_all(IndexTasks& tasks, PersistentKind kind, FifoQueue<Numbered<Item>>& queue,
              std::vector<std::uint64_t>& popped) {
  std::uint64_t highest = 0;
  while (auto numbered = queue.pop()) {
    popped.push_back(numbered->seq);
    highest = std::max(highest, numbered->seq);
  }
  if (highest != 0) tasks.raise_applied(kind, highest);
}

class WithoutIndexDatabases final : public PersistentIndexProcessors {
 public:
  asio::awaitable<void> process(IndexTasks& tasks, runtime::AsyncSemaphore&) override {
    std::vector<std::uint64_t> popped;
    drop_all(tasks, PersistentKind::AddKv, tasks.queue_add_kv_persistent, popped);
    drop_all(tasks, PersistentKind::RemoveKv, tasks.queue_remove_kv_persistent, popped);
    drop_all(tasks, PersistentKind::AddTimestamp, tasks.queue_add_timestamp_persistent, popped);
    drop_all(tasks, PersistentKind::RemoveTimestamp, tasks.queue_remove_timestamp_persistent, popped);
    drop_all(tasks, PersistentKind::AddSchema, tasks.queue_add_schema_persistent, popped);
    drop_all(tasks, PersistentKind::RemoveSchema, tasks.queue_remove_schema_persistent, popped);
    drop_all(tasks, PersistentKind::AddGlobalKeys, tasks.queue_add_global_keys_persistent, popped);
    drop_all(tasks, PersistentKind::RemoveGlobalKeys, tasks.queue_remove_global_keys_persistent, popped);
    tasks.complete_persistent_many(std::move(popped));
    co_return;
  }
};

}  // namespace

std::shared_ptr<PersistentIndexProcessors> without_index_databases() {
  return std::make_shared<WithoutIndexDatabases>();
}

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent
