// TimerTasks: the expiry changes that batch operations (snapshot loading, bulk insert, bulk delete, bulk
// update) hand to the background instead of changing the expiry registry themselves. Three unbounded
// lock-free queues; producers never wait and may push from any thread; the timer-queue manager
// (manage_timer_tasks) is the one consumer of each. Items pushed by one thread come out in the order it
// pushed them; items of different threads may interleave. Nothing is persisted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <concurrentqueue/concurrentqueue.h>

#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::tasks::timering {

// Store and keyspace names as requests carry them: immutable and shared.
using SharedText = std::shared_ptr<const std::string>;

// expiry second (Unix seconds; 0: none) -> keys
using TimerBuckets = std::map<std::uint32_t, std::vector<Key>>;

// Keys to register under, or take out of, their expiry seconds.
struct TimerKeysTask {
  SharedText store;
  SharedText keyspace;
  TimerBuckets buckets;
};

// Keys to move from their previous second (the bucket's; 0 when they had none) to `new_time`.
struct TimerUpdateTask {
  SharedText store;
  SharedText keyspace;
  TimerBuckets buckets;
  std::uint32_t new_time = 0;
};

class TimerTasks {
 public:
  TimerTasks() = default;
  TimerTasks(const TimerTasks&) = delete;
  TimerTasks& operator=(const TimerTasks&) = delete;

  // Each pushes one item at the end of its queue, at once.
  void task_to_add(SharedText store, SharedText keyspace, TimerBuckets buckets);
  void task_to_remove(SharedText store, SharedText keyspace, TimerBuckets buckets);
  void task_to_update(SharedText store, SharedText keyspace, TimerBuckets buckets, std::uint32_t new_time);

  // "add", "remove" and "update" -> the queue's length, read without locking (a snapshot that may be
  // slightly off while producers push).
  std::map<std::string, std::size_t> queue_depths() const;

  moodycamel::ConcurrentQueue<TimerKeysTask> task_add;
  moodycamel::ConcurrentQueue<TimerKeysTask> task_remove;
  moodycamel::ConcurrentQueue<TimerUpdateTask> task_update;
};

}  // namespace kestrova::tasks::timering
