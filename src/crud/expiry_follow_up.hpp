// The expiry sweep's follow-up as the server runs it: an expired record is followed up exactly as a
// client's delete of it would be (semantic hook, usage decrease, index removals through the background
// queues), by the data commands' own follow-up.
#pragma once

#include <memory>

#include "src/root_inmemory_timer/functions.hpp"

namespace kestrova::crud {

class FollowUp;

class QueuedExpiryFollowUp final : public root_inmemory_timer::ExpiryFollowUp {
 public:
  explicit QueuedExpiryFollowUp(std::shared_ptr<FollowUp> follow_up);

  // Waits only for room in the index queues.
  asio::awaitable<void> record_expired(root_inmemory::SharedText store, root_inmemory::SharedText keyspace,
                                       root_inmemory::RemoveOutcome removed) override;

 private:
  std::shared_ptr<FollowUp> follow_up_;
};

}  // namespace kestrova::crud
