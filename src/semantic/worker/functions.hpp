// The embedder worker: the one background task that turns queued embedding work into index state. It takes
// live adds and removes (at most 256 of each per cycle) and backfill tasks (in the share of the 256 that
// adds left), keeps each keyspace's keyword and vector indexes in step with the records, marks the tasks
// finished and checkpoints the embedding log. Before its first drain, once semantic search is on, it
// rebuilds the persistent keyspaces' indexes from their stored vectors, resumes the pending backfills and
// sets vectors_loaded; until then it drains only removes, so that deletes never wait on a queue that
// nothing empties while semantic search is off. With the indexes restored, it saves the persistent
// keyspaces' graphs beside their stored vectors for the next start: between cycles those that changed by
// a set share since their last save, and when it stops every one that changed.
//
// A key's live tasks of one cycle are applied in sequence order. Work is checked against the records as
// they are when it is applied: a removed key whose record exists again keeps its keyword document, and a
// backfill embeds the record's text of now, not the queued one. Keys whose vector a client supplied are
// never embedded or removed here; the check is made again under client_vector_lock (held shared), which
// also covers writing and deleting the stored vectors of persistent keyspaces, so a client upsert that
// takes it exclusively is never undone by a cycle that started before it. Stored vectors whose deletion
// failed are deleted again in later cycles, while their key has no vector and no client mark.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/semantic/error.hpp"
#include "src/semantic/keyword_index/keyword_index.hpp"
#include "src/semantic/records/functions.hpp"
#include "src/semantic/stored_vectors/functions.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::semantic::embedding {
class EmbeddingEngine;
}
namespace kestrova::semantic::vector_index {
class KeyspaceVectors;
}

namespace kestrova::semantic::worker {

using stored_vectors::VectorRecords;

struct WorkerSettings {
  // A cycle starts at most this often unless work arrives (DEFAULT_CHECK_RATE).
  std::chrono::milliseconds period;
  // Live adds, live removes, and adds plus backfill tasks taken per cycle (4 × DEFAULT_EMBED_BATCH).
  std::size_t cycle_budget;
  static WorkerSettings defaults();
};

// Runs until the running flag of `flags` is found clear. A cycle that finds it clear (after a keyspace's
// work, or when a model load ends) leaves the rest of its work and completes none of its tasks: the
// embedding log hands them to the next start. Logs "semantic embed worker started". `state` must outlive
// it (the installed state lives as long as the process).
asio::awaitable<void> run_embedder(state::SemanticState* state, records::DataRoots roots,
                                   std::shared_ptr<flags::Flags> flags,
                                   WorkerSettings settings = WorkerSettings::defaults());

// Embeds the texts in one call and puts the vectors into `vectors` side by side, each under its key (a key
// given twice keeps its last vector); for a persistent keyspace also the vector records to store, in
// input order. An index error fails it, the first in input order being the one returned (the other
// vectors stay added). Blocks: blocking pool.
SemanticResult<VectorRecords> process_add_group(embedding::EmbeddingEngine& engine,
                                                vector_index::KeyspaceVectors& vectors,
                                                std::span<const keyword_index::KeywordItem> items, bool persistent);

}  // namespace kestrova::semantic::worker
