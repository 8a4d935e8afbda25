#include "src/crud/expiry_follow_up.hpp"

#include <utility>
#include <vector>

#include "src/crud/follow_up.hpp"

namespace kestrova::crud {

QueuedExpiryFollowUp::QueuedExpiryFollowUp(std::shared_ptr<FollowUp> follow_up) : follow_up_(std::move(follow_up)) {}

asio::awaitable<void> QueuedExpiryFollowUp::record_expired(root_inmemory::SharedText store,
                                                           root_inmemory::SharedText keyspace,
                                                           root_inmemory::RemoveOutcome removed) {
  // The sweep has taken the key out of the expiry registry already: no expiry removal follows.
  RemovedRecords records;
  records.add(std::move(removed), false);
  std::vector<Key> keys = records.keys;
  co_await follow_up_->embed_on_delete(*store, *keyspace, std::move(keys));
  co_await follow_up_->decrease_counts(*store, *keyspace, false, records.sizes);
  co_await follow_up_->queue_index_removals(*store, *keyspace, false, records);
}

}  // namespace kestrova::crud
