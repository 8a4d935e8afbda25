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
#include "src/server/arguments.hpp"

namespace kestrova::startup {

// Each start-up step adds the handles it makes; later steps and spawned tasks take them from here. The
// main listener's handles are a part of them, so the server's handles are one record throughout; the
// rest are those only the background tasks take.
struct StartupHandles : server::ServerArgsMainArgs {
  std::shared_ptr<flags::Flags> flags;
  std::uint16_t machine_id = 0;
  std::shared_ptr<runtime::AsyncSemaphore> timer_operations_semaphore;  // timer-queue manager and expiry sweep
  std::shared_ptr<runtime::AsyncSemaphore> index_operations_semaphore;  // bounds the indexer's processors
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
