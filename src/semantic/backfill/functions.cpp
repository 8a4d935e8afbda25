/*
 * Feeds the texts of a keyspace's existing records into the backfill task queue and keeps the
 * pending mark in step with that work. At start-up, resume_pending_backfills picks the keyspaces
 * and passes each to start_backfill, which spawns the coroutine run_backfill. The coroutine
 * alternates between pulling a chunk in a blocking step and awaiting the queue for each text. It
 * clears the mark last, so leaving early at any point keeps the keyspace marked.
 */
#include "src/semantic/backfill/functions.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/semantic/backfill/scan.hpp"
#include "src/semantic/keyword_index/keyword_index.hpp"
#include "src/semantic/log_target.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/tasks/structure.hpp"

namespace kestrova::semantic::backfill {

namespace g = static_values_global;

asio::awaitable<void> run_backfill(state::SemanticState* state, records::DataRoots roots,
                                   vector_index::SemanticConfig config, std::string store, std::string keyspace) {
  // Made once so that each queued task is given the same two shared strings; the plain ones still
  // serve the log lines and the clearing of the mark.
  const auto shared_store = std::make_shared<const std::string>(store);
  const auto shared_keyspace = std::make_shared<const std::string>(keyspace);
  const std::unique_ptr<KeyspaceScan> scan = scan_keyspace(roots, store, keyspace, config.persistent, config.field);
  // Named, and capturing by reference: g++ 12 mishandles a lambda that owns captures inside a co_await.
  const auto next_chunk = [&scan] { return scan->next(kScanChunk); };
  std::size_t enqueued = 0;
  std::uint64_t last_seq = 0;
  for (;;) {
    std::vector<ScanItem> chunk;
    try {
      // The next chunk is requested only after the previous one is fully queued, so the scan is
      // never entered twice at once. With 10000 texts the calls yield 4096, 4096, 1808 and then an
      // empty chunk, which ends the loop.
      chunk = co_await runtime::run_blocking(next_chunk);
    } catch (const std::exception& error) {
      LOG_ERROR(kLogTarget, "semantic backfill {}/{}: scan join: {}", store, keyspace, error.what());
      co_return;
    }
    if (chunk.empty()) break;
    for (auto& [key, text] : chunk) {
      last_seq = co_await state->tasks->add_backfill_task(shared_store, shared_keyspace, key, std::move(text));
      if (state->tasks->consumer_stopped()) co_return;  // shutting down: the keyspace stays pending
      ++enqueued;
    }
  }
  LOG_INFO(kLogTarget, "semantic backfill {}/{}: {} texts enqueued from {} items", store, keyspace, enqueued,
           scan->scanned());
  // With nothing enqueued, last_seq is still its initial 0 and belongs to no task, so the wait is
  // skipped.
  if (enqueued != 0) co_await state->tasks->wait_for_backfill_seq(last_seq);
  // Checked again because the consumer may have stopped during the wait, and the mark must then
  // stay.
  if (state->tasks->consumer_stopped()) co_return;
  co_await runtime::run_blocking([&] { clear_pending_flag(*state, store, keyspace); });
}

void start_backfill(const asio::any_io_executor& executor, state::SemanticState* state, records::DataRoots roots,
                    vector_index::SemanticConfig config, std::string store, std::string keyspace) {
  runtime::spawn(executor,
                 run_backfill(state, std::move(roots), std::move(config), std::move(store), std::move(keyspace)));
}

// The registry changes first and the file second. A failed save is only logged, so the file may
// keep the old mark and the keyspace may be backfilled again after a restart.
void clear_pending_flag(state::SemanticState& state, std::string_view store, std::string_view keyspace) {
  auto& registry = state.vector_index;
  const auto config = registry.config(store, keyspace);
  if (!config || !config->backfill_pending) return;
  registry.set_backfill_pending(store, keyspace, false);
  if (auto saved = registry.save_configs(g::DEFAULT_FILEPATH_SEMANTIC_CONFIGS()); !saved) {
    LOG_ERROR(kLogTarget, "semantic backfill {}/{}: configs save after completion: {}", store, keyspace,
              saved.error().to_string());
  }
}

std::size_t resume_pending_backfills(state::SemanticState* state, const records::DataRoots& roots,
                                     const asio::any_io_executor& executor) {
  auto& registry = state->vector_index;
  if (!registry.semantic_enabled()) return 0;
  std::vector<vector_index::EnrolledKeyspace> resumed;
  bool marked = false;
  for (auto& enrolled : registry.enrolled()) {
    auto& config = enrolled.config;
    // A keyspace already marked skips the keyword index check, which can block.
    if (!config.backfill_pending &&
        !state->keyword_index->needs_backfill(enrolled.store, enrolled.keyspace, config.persistent)) {
      continue;
    }
    if (!config.backfill_pending) {
      config.backfill_pending = true;
      registry.set_backfill_pending(enrolled.store, enrolled.keyspace, true);
      marked = true;
    }
    resumed.push_back(std::move(enrolled));
  }
  // Saved before any backfill starts, so that a restart midway finds the new marks. One save
  // covers all of them, and a failed one does not stop the backfills.
  if (marked) {
    if (auto saved = registry.save_configs(g::DEFAULT_FILEPATH_SEMANTIC_CONFIGS()); !saved) {
      LOG_ERROR(kLogTarget, "semantic backfill: persist startup migration state: {}", saved.error().to_string());
    }
  }
  for (auto& entry : resumed) {
    LOG_INFO(kLogTarget, "semantic backfill {}/{}: resuming (interrupted by restart)", entry.store, entry.keyspace);
    start_backfill(executor, state, roots, std::move(entry.config), std::move(entry.store), std::move(entry.keyspace));
  }
  return resumed.size();
}

}  // namespace kestrova::semantic::backfill
