// Backfill: brings one keyspace's existing records into its keyword index and, when the server embeds its
// vectors, its vector index. It embeds nothing itself: it scans the keyspace and queues each record's text
// as a backfill task, which the embedder worker takes in the share of its cycles that live writes leave
// free. When every task it queued is finished, the keyspace's backfill_pending mark is cleared and the
// configurations file saved; a backfill cut short by a restart still has its mark and is resumed at the
// next start, as is every keyspace whose keyword index is empty (in-memory keyspaces after each restart).
// Several backfills may run at once; they share the bounded backfill queue.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "src/semantic/records/functions.hpp"
#include "src/semantic/vector_index/structure.hpp"

namespace kestrova::semantic::state {
class SemanticState;
}

namespace kestrova::semantic::backfill {

// Records read from the keyspace per blocking step; bounds what a backfill holds beyond the queue.
inline constexpr std::size_t kScanChunk = 4096;

// The backfill of (store, keyspace) with the field and class of `config` as they are now: scans, queues
// ("semantic backfill {}/{}: {} texts enqueued from {} items"), waits for its last task, clears the mark.
// A scan that fails leaves the mark for the next start ("semantic backfill {}/{}: scan join: {}").
// `state` must outlive it (the installed state lives as long as the process).
asio::awaitable<void> run_backfill(state::SemanticState* state, records::DataRoots roots,
                                   vector_index::SemanticConfig config, std::string store, std::string keyspace);

// Starts run_backfill detached on `executor`; nobody waits for it.
void start_backfill(const asio::any_io_executor& executor, state::SemanticState* state, records::DataRoots roots,
                    vector_index::SemanticConfig config, std::string store, std::string keyspace);

// Clears the keyspace's backfill_pending and saves the configurations file; nothing when the keyspace is no
// longer enrolled or has no mark. Blocks on the save.
void clear_pending_flag(state::SemanticState& state, std::string_view store, std::string_view keyspace);

// At start-up, with semantic search on: marks and starts a backfill for every enrolled keyspace that has
// the mark or whose keyword index is empty or cannot be opened (each logged "semantic backfill {}/{}:
// resuming (interrupted by restart)"); saves the file once when it added marks. Returns how many it
// started; 0 while semantic search is off. Blocks (keyword index opening, the save).
std::size_t resume_pending_backfills(state::SemanticState* state, const records::DataRoots& roots,
                                     const asio::any_io_executor& executor);

}  // namespace kestrova::semantic::backfill
