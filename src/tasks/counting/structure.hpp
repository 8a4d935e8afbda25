// CountingTasks: the queues through which every change of stored data reaches volume accounting. Inserts,
// deletes and the expiry sweep push one usage change each and go on; run_counting applies them later.
// The queues are unbounded and a push never waits. Nothing of them is persisted. One instance per
// process, shared by pointer; producers may push from any task, run_counting alone pops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/tasks/fifo_queue.hpp"
#include "src/traits/volume_naming/functions.hpp"

namespace kestrova::tasks::counting {

using SharedText = std::shared_ptr<const std::string>;
using traits::volume_naming::VolumeUsage;

// Bytes stored. `custom_key`: the records went under client-chosen keys (counted on volume 0). `volume`:
// the volume the records went to; none charges the keyspace's current volume.
struct CountIncreaseTask {
  SharedText store;
  SharedText keyspace;
  std::uint64_t size = 0;
  bool custom_key = false;
  std::optional<std::uint32_t> volume;
};

// Bytes removed, per volume.
struct CountDecreaseTask {
  SharedText store;
  SharedText keyspace;
  VolumeUsage sizes;
};

class CountingTasks {
 public:
  CountingTasks() = default;
  CountingTasks(const CountingTasks&) = delete;
  CountingTasks& operator=(const CountingTasks&) = delete;

  // Producers: one push each, never waiting, never failing.
  void add_increase_inmemory_task(SharedText store, SharedText keyspace, std::uint64_t size, bool custom_key,
                                  std::optional<std::uint32_t> volume);
  void add_increase_persistent_task(SharedText store, SharedText keyspace, std::uint64_t size, bool custom_key,
                                    std::optional<std::uint32_t> volume);
  void add_decrease_inmemory_task(SharedText store, SharedText keyspace, VolumeUsage sizes);
  void add_decrease_persistent_task(SharedText store, SharedText keyspace, VolumeUsage sizes);

  // "increase_inmemory", "decrease_inmemory", "increase_persistent", "decrease_persistent" with the length
  // of each queue.
  std::map<std::string, std::size_t> queue_depths() const;

  FifoQueue<CountIncreaseTask> task_increase_inmemory;
  FifoQueue<CountDecreaseTask> task_decrease_inmemory;
  FifoQueue<CountIncreaseTask> task_increase_persistent;
  FifoQueue<CountDecreaseTask> task_decrease_persistent;
};

}  // namespace kestrova::tasks::counting
