// The start-up load's work as the server hands it on: the index work of loaded records goes to the
// in-memory index queues and their expiry registrations to the timer queues, which the indexer and the
// timer-queue manager drain while the load goes on. Both queue sets must outlive the load.
#pragma once

#include "src/root_inmemory/implementations/snapshot_impl.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::tasks::snapshotting {

class QueuedLoadedWork final : public root_inmemory::implementations::snapshot_impl::LoadedWorkSink {
 public:
  QueuedLoadedWork(indexing::IndexTasks& index_tasks, timering::TimerTasks& timer_tasks)
      : index_tasks_(index_tasks), timer_tasks_(timer_tasks) {}

  // Waits only for room in the index queues.
  asio::awaitable<void> queue(const root_inmemory::implementations::snapshot_impl::SharedText& store,
                              const root_inmemory::implementations::snapshot_impl::SharedText& keyspace,
                              root_inmemory::implementations::snapshot_impl::LoadedWork work) override;

 private:
  indexing::IndexTasks& index_tasks_;
  timering::TimerTasks& timer_tasks_;
};

}  // namespace kestrova::tasks::snapshotting
