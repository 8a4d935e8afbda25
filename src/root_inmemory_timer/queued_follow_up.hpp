// The expiry sweep's follow-up as the server runs it: an expired record's share of volume accounting goes
// to the count queues, and its value, timestamps and schema leave the in-memory indexes through the index
// queues, exactly as they would after a client's delete.
#pragma once

#include <memory>

#include "src/root_inmemory_timer/functions.hpp"

namespace kestrova::tasks::counting {
class CountingTasks;
}
namespace kestrova::tasks::indexing {
class IndexTasks;
}

namespace kestrova::root_inmemory_timer {

class QueuedExpiryFollowUp final : public ExpiryFollowUp {
 public:
  QueuedExpiryFollowUp(std::shared_ptr<tasks::indexing::IndexTasks> index_tasks,
                       std::shared_ptr<tasks::counting::CountingTasks> counting_tasks);

  // Waits only for room in the index queues.
  asio::awaitable<void> record_expired(root_inmemory::SharedText store, root_inmemory::SharedText keyspace,
                                       root_inmemory::RemoveOutcome removed) override;

 private:
  std::shared_ptr<tasks::indexing::IndexTasks> index_tasks_;
  std::shared_ptr<tasks::counting::CountingTasks> counting_tasks_;
};

}  // namespace kestrova::root_inmemory_timer
