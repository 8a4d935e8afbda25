// The persistent stage of an indexer turn: the processors that turn the queued persistent index work
// into entries of the index trees of persistent keyspaces ("__kv__", "__schemas__", "__timestamps__" and
// each volume's global-keys pair). Each processor takes its two queues (additions and removals) whole
// and applies their items in sequence order, folding consecutive items of one keyspace and direction
// into one engine batch, so a record removed and stored again in one pass ends as the later item says.
//
// Whatever they write, they finish every item they take: a pass completes every popped number, so
// waiting writers are released. An item counts as applied unless its engine write failed: each kind's
// applied watermark is raised to the highest number popped, but never again past a number whose write
// failed in this run, so the write-ahead log keeps that item (and those after it) for the next start.
// Items of a keyspace that is not open are dropped as applied. Failed work is never retried here.
// Called by the indexer task alone, one pass at a time.
#pragma once

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "src/server/handles_fwd.hpp"
#include "src/tasks/indexing/structure.hpp"

namespace kestrova::root_persistent {
class IndexMending;
class IndexRebuild;
}

namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent {

class PersistentIndexProcessors {
 public:
  virtual ~PersistentIndexProcessors() = default;
  // Drains the eight persistent queues; `permits` bounds the work of building batches. Never fails.
  virtual asio::awaitable<void> process(IndexTasks& tasks, runtime::AsyncSemaphore& permits) = 0;
  // Makes every record written so far durable; false when some could not be (logged).
  virtual asio::awaitable<bool> sync_records() = 0;
  // Rebuilds the next stretch of the global-keys trees start-up found missing or marked
  // (root_persistent/index_rebuild.hpp), and once they are whole mends the next stretch of the
  // registrations and entries checked against the records after a stop that was not clean
  // (root_persistent/index_mending.hpp); false when there is none of either left. Called between passes,
  // never beside one.
  virtual asio::awaitable<bool> mend() { co_return false; }
};

// How many parts a pass may split a keyspace's value-index, schema or timestamp work into, to be built and
// written side by side: one for every two CPUs this process may run on, at least one and at most four
// (eight parts on eight CPUs took more CPU per write for no more writes). Where the CPUs are all busy with
// the writes themselves, parts add work and take nothing off it.
std::size_t parts_for_available_cpus();

// The processors over the index databases of `root`; the volumes' global-key counters are kept in the
// keyspace records of `registry`. A keyspace's work of one pass is split into at most `most_parts` parts.
// `rebuild` and then `mending`, when given, are stepped through by mend().
std::shared_ptr<PersistentIndexProcessors> index_processors(
    std::shared_ptr<root_persistent::RootPersistent> root,
    std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> registry,
    std::size_t most_parts = parts_for_available_cpus(),
    std::shared_ptr<root_persistent::IndexMending> mending = nullptr,
    std::shared_ptr<root_persistent::IndexRebuild> rebuild = nullptr);

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent
