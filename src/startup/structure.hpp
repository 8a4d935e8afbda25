// The start-up sequence's records: the shared handles it creates once and hands to the tasks it spawns
// (StartupHandles), and the set of long-running tasks it waits for before the process ends (JoinedTasks).
// Both belong to the sequence's one task; the handles themselves are shared by reference with the tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "src/flags/structure.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"

namespace kestrova::credentials {
class SharedCredentials;
}
namespace kestrova::root_inmemory {
class RootInmemory;
}
namespace kestrova::root_inmemory_index {
class IndexInmemory;
}
namespace kestrova::root_inmemory_timer {
class TimerInmemory;
}
namespace kestrova::tasks::timering {
class TimerTasks;
}
namespace kestrova::system_structure::inmemory_structure {
class SystemStructureInmemory;
}
namespace kestrova::system_structure::persistent_structure {
class SystemStructurePersisted;
}
namespace kestrova::root_persistent {
class RootPersistent;
}
namespace kestrova::tasks::indexing {
class IndexTasks;
}
namespace kestrova::tasks::counting {
class CountingTasks;
}
namespace kestrova::tasks::sharding {
struct ShardingNodesTasks;
}

namespace kestrova::startup {

// Each start-up step adds the handles it makes; later steps and spawned tasks take them from here.
struct StartupHandles {
  std::shared_ptr<flags::Flags> flags;
  std::shared_ptr<configuration::SharedConfiguration> configuration;
  std::shared_ptr<credentials::SharedCredentials> credentials;
  std::uint16_t machine_id = 0;
  std::shared_ptr<monotonic_counter::MonotonicCounter> monotonic_counter;
  std::shared_ptr<runtime::AsyncSemaphore> bulk_operations_semaphore;  // one permit per running bulk command
  std::shared_ptr<runtime::AsyncSemaphore> timer_operations_semaphore;  // timer-queue manager and expiry sweep
  std::shared_ptr<runtime::AsyncSemaphore> index_operations_semaphore;  // bounds the indexer's processors
  std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> root_persistent_system;
  std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory> root_inmemory_system;
  std::shared_ptr<root_persistent::RootPersistent> root_persistent;
  std::shared_ptr<root_inmemory::RootInmemory> root_inmemory;
  std::shared_ptr<root_inmemory_timer::TimerInmemory> timer_inmemory;
  std::shared_ptr<root_inmemory_index::IndexInmemory> index_inmemory;
  std::shared_ptr<tasks::timering::TimerTasks> timer_tasks;
  std::shared_ptr<tasks::indexing::IndexTasks> index_tasks;
  std::shared_ptr<tasks::counting::CountingTasks> counting_tasks;
  std::shared_ptr<tasks::sharding::ShardingNodesTasks> sharding_tasks;
};

// The long-running tasks whose end ends the server. Results are not examined: a task that failed or was
// cancelled simply counts as ended.
class JoinedTasks {
 public:
  void add(std::string name, runtime::JoinHandle<void> handle);
  // Waits until every task added so far has ended, in the order they were added.
  asio::awaitable<void> wait_all();
  std::size_t size() const { return tasks_.size(); }

 private:
  struct Task {
    std::string name;
    runtime::JoinHandle<void> handle;
  };
  std::vector<Task> tasks_;
};

}  // namespace kestrova::startup
