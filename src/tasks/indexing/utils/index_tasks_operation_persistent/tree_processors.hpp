// The four persistent processors, each draining its pair of queues once (additions and removals, in
// sequence order) and writing through the persistent root. Internal to the persistent stage; the indexer
// task runs them together, one pass at a time.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "src/server/handles_fwd.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_persistent/pass.hpp"

namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent {

// Each splits a keyspace's work of one pass into at most `most_parts` parts written side by side.
// "__kv__": one entry per member of each indexed object value.
asio::awaitable<void> process_index_operations_persistent(root_persistent::RootPersistent& root, IndexTasks& tasks,
                                                          runtime::AsyncSemaphore& permits, FailureFloors& floors,
                                                          std::size_t most_parts);
// "__schemas__": one entry per (schema name, key).
asio::awaitable<void> process_schema_operations_persistent(root_persistent::RootPersistent& root, IndexTasks& tasks,
                                                           runtime::AsyncSemaphore& permits, FailureFloors& floors,
                                                           std::size_t most_parts);
// "__timestamps__": one entry per (timestamp field, time, key).
asio::awaitable<void> process_timestamp_operations_persistent(root_persistent::RootPersistent& root,
                                                              IndexTasks& tasks, runtime::AsyncSemaphore& permits,
                                                              FailureFloors& floors, std::size_t most_parts);
// Each volume's global-keys pair: a registered key keeps its position, new keys continue the volume's
// positions; the volume's counters in `registry` follow.
asio::awaitable<void> process_global_keys_operations_persistent(
    root_persistent::RootPersistent& root, system_structure::persistent_structure::SystemStructurePersisted& registry,
    IndexTasks& tasks, FailureFloors& floors);

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent
