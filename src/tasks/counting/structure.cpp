/*
 * Turns each usage change into one task on one of four queues, chosen by the method called.
 * Increases and decreases lie in separate queues and carry no number, so their order against each
 * other is left to the consumer.
 */
#include "src/tasks/counting/structure.hpp"

#include <utility>

namespace kestrova::tasks::counting {

void CountingTasks::add_increase_inmemory_task(SharedText store, SharedText keyspace, std::uint64_t size,
                                               bool custom_key, std::optional<std::uint32_t> volume) {
  task_increase_inmemory.push(CountIncreaseTask{std::move(store), std::move(keyspace), size, custom_key, volume});
}

void CountingTasks::add_increase_persistent_task(SharedText store, SharedText keyspace, std::uint64_t size,
                                                 bool custom_key, std::optional<std::uint32_t> volume) {
  task_increase_persistent.push(CountIncreaseTask{std::move(store), std::move(keyspace), size, custom_key, volume});
}

void CountingTasks::add_decrease_inmemory_task(SharedText store, SharedText keyspace, VolumeUsage sizes) {
  task_decrease_inmemory.push(CountDecreaseTask{std::move(store), std::move(keyspace), std::move(sizes)});
}

void CountingTasks::add_decrease_persistent_task(SharedText store, SharedText keyspace, VolumeUsage sizes) {
  task_decrease_persistent.push(CountDecreaseTask{std::move(store), std::move(keyspace), std::move(sizes)});
}

// Each length is read on its own without a lock, so with producers running the four need not
// belong to one moment. The map lists them by name, decreases first.
std::map<std::string, std::size_t> CountingTasks::queue_depths() const {
  return {
      {"increase_inmemory", task_increase_inmemory.size()},
      {"decrease_inmemory", task_decrease_inmemory.size()},
      {"increase_persistent", task_increase_persistent.size()},
      {"decrease_persistent", task_decrease_persistent.size()},
  };
}

}  // namespace kestrova::tasks::counting
