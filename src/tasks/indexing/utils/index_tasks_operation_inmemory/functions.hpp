// The in-memory index processors: they apply the queued in-memory index work of IndexTasks to the
// in-memory indexes of IndexInmemory, one processor per index (values, schemas, timestamps), each
// draining its own addition and removal queues.
//
// Every item is checked against the records as they are when it is applied: an addition files only what
// its key's record still holds, a removal takes out only what the record no longer holds. The work of
// one key may be queued out of the order of its changes (a delete can overtake the insert it follows),
// and the check makes the index follow the records all the same: a lookup never finds a key under a value
// its record does not hold, once the work of its last change is applied.
//
// A processor takes what its two queues hold when it starts and applies the items in the order they
// were queued, additions and removals interleaved. Each item is handled completely before the next: its
// keys are cut into chunks, each chunk a task that holds one permit of the index pool while it works (an
// item of one chunk is worked in the processor's own task); only the chunks of one value addition run
// side by side. Value additions of one chunk or less that follow each other with no removal between them
// are handled as one: they commute, and their keys are spread over as many tasks as the pool has permits
// free, at most one per worker. Tasks that run side by side go to the runtime's workers in turn. A task
// yields its worker after every slice of keys, so that requests served by the same worker wait for one
// slice, not for the whole chunk. Items that change nothing for
// any key (no value, map or schema at all) are passed over. A chunk that ends abnormally is logged and the
// work goes on; nothing is re-queued. Applying an item twice has the effect of applying it once, and
// removing what is not indexed is no error.
// Called by the indexer task, the three processors side by side within one turn.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::tasks::indexing::utils::index_tasks_operation_inmemory {

using root_inmemory::RootInmemory;
using root_inmemory_index::IndexInmemory;

// Each processor applies its work to `index`, checked against the records of `records`.

// Values: additions index each member of an object value; removals take the keys out again and prune the
// member and value levels they leave empty. A value in text form is parsed first; text that is not JSON
// is logged and its key skipped.
asio::awaitable<void> process_index_operations_inmemory(std::shared_ptr<IndexInmemory> index,
                                                        std::shared_ptr<const RootInmemory> records,
                                                        std::shared_ptr<IndexTasks> tasks,
                                                        std::shared_ptr<runtime::AsyncSemaphore> permits);
// Schemas: an addition with a single name files every key under it; a removal takes each key out of the
// schema at its own position.
asio::awaitable<void> process_schema_operations_inmemory(std::shared_ptr<IndexInmemory> index,
                                                         std::shared_ptr<const RootInmemory> records,
                                                         std::shared_ptr<IndexTasks> tasks,
                                                         std::shared_ptr<runtime::AsyncSemaphore> permits);
// Timestamps: each (field, instant) of a key's map.
asio::awaitable<void> process_timestamp_operations_inmemory(std::shared_ptr<IndexInmemory> index,
                                                            std::shared_ptr<const RootInmemory> records,
                                                            std::shared_ptr<IndexTasks> tasks,
                                                            std::shared_ptr<runtime::AsyncSemaphore> permits);

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_inmemory
