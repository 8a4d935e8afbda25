/*
 * Each call moves its names and buckets into one item and pushes it on the matching queue, so key
 * lists passed as rvalues change hands without a copy. Nothing here orders one queue against
 * another: an add and a later remove of the same key travel separately.
 */
#include "src/tasks/timering/structure.hpp"

#include <utility>

namespace kestrova::tasks::timering {

void TimerTasks::task_to_add(SharedText store, SharedText keyspace, TimerBuckets buckets) {
  task_add.enqueue(TimerKeysTask{std::move(store), std::move(keyspace), std::move(buckets)});
}

void TimerTasks::task_to_remove(SharedText store, SharedText keyspace, TimerBuckets buckets) {
  task_remove.enqueue(TimerKeysTask{std::move(store), std::move(keyspace), std::move(buckets)});
}

void TimerTasks::task_to_update(SharedText store, SharedText keyspace, TimerBuckets buckets,
                                std::uint32_t new_time) {
  task_update.enqueue(TimerUpdateTask{std::move(store), std::move(keyspace), std::move(buckets), new_time});
}

std::map<std::string, std::size_t> TimerTasks::queue_depths() const {
  return {{"add", task_add.size_approx()}, {"remove", task_remove.size_approx()}, {"update", task_update.size_approx()}};
}

}  // namespace kestrova::tasks::timering
