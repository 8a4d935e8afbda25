// run_indexer: the one background task that applies queued index work. Each turn it warns when the
// queues back up, runs the in-memory processors when in-memory work is queued and then the persistent
// processors when persistent work is queued (after which it wakes writers waiting for their work,
// records the watermarks whose records are durable and cuts fully applied log files), then mends a
// stretch of the start-up mending while one is left, and finally wakes producers waiting for room.
// Turns start every period, at once after a turn that took the whole period or mended a stretch, at once
// when a writer waits for its persistent work, and at once when a batch of in-memory work is waiting. A
// turn in progress always finishes; the running flag is tested
// after it, and the task ends when the flag is clear, releasing the producers (IndexTasks::
// release_producers). Work still queued then stays queued (persistent work is replayed from the log at
// the next start).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/server/handles_fwd.hpp"
#include "src/tasks/indexing/items.hpp"

namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent {
class PersistentIndexProcessors;
}

namespace kestrova::tasks::indexing {

class IndexTasks;
class IndexWal;

struct IndexerPacing {
  std::chrono::milliseconds period{static_values_global::DEFAULT_CHECK_RATE};
  // A backlog of this many queued items is warned about, at most once per interval.
  std::size_t backlog_warn_threshold = static_values_global::BACKLOG_WARN_THRESHOLD;
  std::chrono::seconds backlog_warn_interval{static_values_global::BACKLOG_WARN_INTERVAL_SECS};
  // How often the records are synced so that the log may forget the work applied before (see
  // record_progress).
  std::chrono::milliseconds record_sync_interval{1000};
};

// `permits` is the index permit pool (at least one permit), used by the processors alone. In-memory work
// goes to `index_inmemory`, checked against the records of `records`.
asio::awaitable<void> run_indexer(
    std::shared_ptr<root_inmemory_index::IndexInmemory> index_inmemory,
    std::shared_ptr<const root_inmemory::RootInmemory> records,
    std::shared_ptr<utils::index_tasks_operation_persistent::PersistentIndexProcessors> persistent,
    std::shared_ptr<IndexTasks> tasks, std::shared_ptr<runtime::AsyncSemaphore> permits,
    std::shared_ptr<flags::Flags> flags, IndexerPacing pacing = {});

// Records how far each kind is applied with its records durable (`marks`) and cuts the log files whose
// records are all that far. Both steps take the same watermarks; the cut is made even when the
// watermarks could not be saved (logged). Called by the indexer after its turns, and by the stop once
// the databases are closed; never by both at once.
asio::awaitable<void> record_progress(IndexWal& wal, const Watermarks& marks);

}  // namespace kestrova::tasks::indexing
