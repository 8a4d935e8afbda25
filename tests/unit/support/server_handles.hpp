// The server's handles as unit tests build them: borrowed members of a fixture, and the background
// queues, expiry registry and in-memory indexes that the pipeline follow-up hands work to.
#pragma once

#include <memory>

#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/server/handles.hpp"
#include "src/tasks/counting/structure.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/timering/structure.hpp"

namespace kestrova::testing {

// Not owned: a fixture's own member, handed to code that takes shared handles.
template <typename T>
std::shared_ptr<T> borrowed(T& value) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &value);
}

// Fresh queues, expiry registry and in-memory indexes; no roots.
inline server::ServerArgsMainArgs follow_up_handles() {
  return server::ServerArgsMainArgs{.timer_inmemory = std::make_shared<root_inmemory_timer::TimerInmemory>(),
                                    .index_inmemory = std::make_shared<root_inmemory_index::IndexInmemory>(),
                                    .index_tasks = std::make_shared<tasks::indexing::IndexTasks>(),
                                    .timer_tasks = std::make_shared<tasks::timering::TimerTasks>(),
                                    .counting_tasks = std::make_shared<tasks::counting::CountingTasks>()};
}

}  // namespace kestrova::testing
