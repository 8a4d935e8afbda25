// SemanticState: all run-time state of semantic search in one process-wide record, built once at
// start-up (initialize) and installed in a set-once slot (install_state / semantic_state). An empty slot
// means semantic search is not running: the hooks do nothing and requests answer "semantic state not
// initialized".
// Two caches of embedding engines, loaded on first use on the blocking pool: bulk engines (worker,
// backfill, commands) running DEFAULT_EMBED_THREADS single-thread lanes, query engines one lane of
// DEFAULT_QUERY_EMBED_THREADS threads (a query is one text: its latency is what counts).
// A model that fails to load is not tried again for a back-off period (2 s, doubling up to 60 s), so a
// missing model costs one attempt per period instead of one per worker cycle.
// Thread-safety: every member may be called from any thread; the slot is written once, before the
// listeners start, and only read afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/error.hpp"
#include "src/semantic/tasks/structure.hpp"
#include "src/semantic/vector_index/structure.hpp"

namespace kestrova::semantic::keyword_index {
class KeywordIndex;
}

namespace kestrova::semantic::state {

// Loads a model by key with its lanes and threads (blocking). The default is EmbeddingEngine::load.
using EngineLoader =
    std::function<SemanticResult<std::shared_ptr<embedding::EmbeddingEngine>>(std::string_view key, embedding::EngineThreads threads)>;

// One cache of engines by model key, with the load back-off.
class EngineCache {
 public:
  EngineCache(EngineLoader loader, embedding::EngineThreads threads, std::string_view log_prefix);

  // The cached engine, or one loaded now on the blocking pool (logged and nothing on failure, and nothing
  // without an attempt while the key's back-off lasts). Two callers missing at once both load; the later
  // insert wins and both get an engine.
  asio::awaitable<std::shared_ptr<embedding::EmbeddingEngine>> get(std::string key);
  std::size_t size() const;
  // Whether the engine of `key` is loaded.
  bool contains(const std::string& key) const;

  static constexpr std::chrono::milliseconds kFirstBackoff{2000};
  static constexpr std::chrono::milliseconds kMaxBackoff{60000};

 private:
  struct Failure {
    std::chrono::steady_clock::time_point retry_at;
    std::chrono::milliseconds backoff;
  };

  const EngineLoader loader_;
  const embedding::EngineThreads threads_;
  const std::string log_prefix_;  // "" for bulk engines, "query " for query engines
  mutable std::mutex mutex_;      // never held while a model loads
  std::unordered_map<std::string, std::shared_ptr<embedding::EmbeddingEngine>> engines_;
  std::unordered_map<std::string, Failure> failures_;
};

class SemanticState {
 public:
  // Opens the embedding log in `wal_dir` and queues again the live tasks it holds above the saved
  // watermarks ("embed WAL: recovered {} pending tasks"); without a log when it cannot be opened
  // ("embed WAL open {}: {} — running without embed WAL"). Never fails. Blocks on file I/O. `limits` bound
  // the task queues.
  static std::shared_ptr<SemanticState> initialize(const std::filesystem::path& wal_dir, EngineLoader loader = {},
                                                   tasks::EmbedTasks::Limits limits = tasks::EmbedTasks::default_limits());

  SemanticState(const SemanticState&) = delete;
  SemanticState& operator=(const SemanticState&) = delete;
  ~SemanticState();

  vector_index::VectorIndex vector_index;
  const std::shared_ptr<tasks::EmbedTasks> tasks;
  // The keyword indexes, beside the log directory.
  const std::unique_ptr<keyword_index::KeywordIndex> keyword_index;
  // Held shared while the worker embeds a group, exclusively by a client-vector upsert; guards no data.
  std::shared_mutex client_vector_lock;
  // Set by the worker once it has reloaded the stored vectors.
  std::atomic<bool> vectors_loaded{false};

  asio::awaitable<std::shared_ptr<embedding::EmbeddingEngine>> engine_for(std::string key) {
    return engines_.get(std::move(key));
  }
  asio::awaitable<std::shared_ptr<embedding::EmbeddingEngine>> query_engine_for(std::string key) {
    return query_engines_.get(std::move(key));
  }
  const EngineCache& engines() const { return engines_; }
  const EngineCache& query_engines() const { return query_engines_; }

 private:
  SemanticState(std::shared_ptr<tasks::EmbedTasks> queued, const std::filesystem::path& wal_dir,
                const EngineLoader& loader);

  EngineCache engines_;
  EngineCache query_engines_;
};

// The installed state, or nullptr before start-up installed one. Once installed it lives as long as the
// process: the pointer stays valid.
SemanticState* semantic_state();
// Installs `state` unless one is installed already (then it is dropped with the WARN line
// "semantic state installed twice — second install ignored").
void install_state(std::shared_ptr<SemanticState> state);

}  // namespace kestrova::semantic::state
