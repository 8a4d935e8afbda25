// The in-memory index processors: they apply the queued in-memory index work of IndexTasks to the
// in-memory indexes of IndexInmemory, one processor per index (values, schemas, timestamps), each
// draining its own addition and removal queues.
//
// A processor takes what its two queues hold when it starts and applies the items in the order they
// were queued, additions and removals interleaved, so that a removal followed by a re-addition of the
// same entry in one turn leaves the entry in place. Each item is handled completely before the next: its
// keys are cut into chunks, each chunk a task that holds one permit of the index pool while it works (an
// item of one chunk is worked in the processor's own task); only the chunks of one value addition run
// side by side. Value additions of one chunk or less that follow each other with no removal between them
// are handled as one: they commute, and are spread over as many tasks as the pool has permits free. A
// chunk that ends abnormally is logged and the work goes on; nothing is re-queued. Applying an item twice has the effect of applying it once,
// and removing what is not indexed is no error.
// Called by the indexer task, the three processors side by side within one turn.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/semaphore.hpp"

namespace kestrova::root_inmemory_index {
class IndexInmemory;
}

namespace kestrova::tasks::indexing {
class IndexTasks;
}

namespace kestrova::tasks::indexing::utils::index_tasks_operation_inmemory {

using root_inmemory_index::IndexInmemory;

// Values: additions index each member of an object value; removals take the keys out again and prune the
// member and value levels they leave empty. A value in text form is parsed first; text that is not JSON
// is logged and its key skipped.
asio::awaitable<void> process_index_operations_inmemory(std::shared_ptr<IndexInmemory> index,
                                                        std::shared_ptr<IndexTasks> tasks,
                                                        std::shared_ptr<runtime::AsyncSemaphore> permits);
// Schemas: an addition with a single name files every key under it; a removal takes each key out of the
// schema at its own position.
asio::awaitable<void> process_schema_operations_inmemory(std::shared_ptr<IndexInmemory> index,
                                                         std::shared_ptr<IndexTasks> tasks,
                                                         std::shared_ptr<runtime::AsyncSemaphore> permits);
// Timestamps: each (field, instant) of a key's map.
asio::awaitable<void> process_timestamp_operations_inmemory(std::shared_ptr<IndexInmemory> index,
                                                            std::shared_ptr<IndexTasks> tasks,
                                                            std::shared_ptr<runtime::AsyncSemaphore> permits);

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_inmemory
