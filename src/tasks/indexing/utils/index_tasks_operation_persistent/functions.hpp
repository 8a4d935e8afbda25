// The persistent stage of an indexer turn: the processors that turn the queued persistent index work
// into entries of the index trees of persistent keyspaces. Whatever they write, they finish every item
// they take: a pass raises each drained kind's applied watermark to the highest sequence number it
// popped and then completes every popped number, so the write-ahead log can drop the records and waiting
// writers are released. Failed work is never retried.
// Called by the indexer task alone, one pass at a time.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "src/tasks/indexing/structure.hpp"

namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent {

class PersistentIndexProcessors {
 public:
  virtual ~PersistentIndexProcessors() = default;
  // Drains the eight persistent queues; `permits` bounds the work of building batches. Never fails.
  virtual asio::awaitable<void> process(IndexTasks& tasks, runtime::AsyncSemaphore& permits) = 0;
};

// The processors for a server whose persistent keyspaces keep no index databases: every item belongs to
// a keyspace without one, and such items are dropped (nothing written, nothing logged) and finished like
// applied ones.
std::shared_ptr<PersistentIndexProcessors> without_index_databases();

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent
