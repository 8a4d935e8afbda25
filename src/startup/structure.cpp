/*
 * Collects task handles and joins them one after another.
 */
#include "src/startup/structure.hpp"

#include <utility>

namespace kestrova::startup {

void JoinedTasks::add(std::string name, runtime::JoinHandle<void> handle) {
  tasks_.push_back(Task{std::move(name), std::move(handle)});
}

asio::awaitable<void> JoinedTasks::wait_all() {
  // Adding a task during this wait could reallocate the vector being walked.
  for (Task& task : tasks_) {
    (void)co_await task.handle.join();
  }
}

}  // namespace kestrova::startup
