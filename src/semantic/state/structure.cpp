/*
 * Builds the process's semantic search state, loads embedding engines on demand and publishes the
 * state to its readers. initialize fills the task queues from the embedding log before it
 * constructs the state, so whoever receives the state finds the recovered tasks already queued.
 * The two engine caches copy one loader but keep separate engines and failures, so a back-off in
 * one does not hold up the other. install_state publishes the finished state through an atomic
 * pointer, which semantic_state reads without a lock.
 */
#include "src/semantic/state/structure.hpp"

#include <exception>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/semantic/embed_wal/structure.hpp"
#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/keyword_index/keyword_index.hpp"
#include "src/semantic/log_target.hpp"
#include "src/semantic/state/startup.hpp"
#include "src/semantic/tasks/structure.hpp"

namespace kestrova::semantic::state {
namespace {

namespace g = static_values_global;

std::atomic<SemanticState*> g_installed{nullptr};
// Keeps the installed state alive to the very end: never destroyed, so no engine is released while the
// inference library tears itself down at exit.
std::shared_ptr<SemanticState>* g_owner = nullptr;  // written once under g_install_lock
std::mutex g_install_lock;

// Shared by both engine caches, hence global and atomic: loads run on several blocking threads at
// once.
std::atomic<std::size_t> g_loads_in_progress{0};

// Counts a load for as long as it runs.
class LoadInProgress {
 public:
  LoadInProgress() { g_loads_in_progress.fetch_add(1); }
  // Also runs when the loader throws, so a failed load does not stay counted.
  ~LoadInProgress() { g_loads_in_progress.fetch_sub(1); }
  LoadInProgress(const LoadInProgress&) = delete;
  LoadInProgress& operator=(const LoadInProgress&) = delete;
};

EngineLoader default_loader() {
  return [](std::string_view key, embedding::EngineThreads threads) {
    return embedding::EmbeddingEngine::load(key, threads);
  };
}

}  // namespace

EngineCache::EngineCache(EngineLoader loader, embedding::EngineThreads threads, std::string_view log_prefix)
    : loader_(std::move(loader)), threads_(threads), log_prefix_(log_prefix) {}

asio::awaitable<std::shared_ptr<embedding::EmbeddingEngine>> EngineCache::get(std::string key) {
  const auto now = std::chrono::steady_clock::now();
  {
    // The block releases the lock before the co_await below, which may resume on another thread,
    // where this mutex could not be unlocked.
    std::lock_guard lock(mutex_);
    if (const auto found = engines_.find(key); found != engines_.end()) co_return found->second;
    // An expired entry stays in the map, so the next failure doubles its back-off instead of
    // starting over.
    if (const auto failed = failures_.find(key); failed != failures_.end() && now < failed->second.retry_at) {
      co_return nullptr;
    }
  }
  // Placeholder until the load assigns its result; the catch branch returns without reading it.
  SemanticResult<std::shared_ptr<embedding::EmbeddingEngine>> loaded =
      std::unexpected(SemanticError::model_load(key, "not loaded"));
  try {
    // By reference: the key lives in this frame until the load has returned.
    loaded = co_await runtime::run_blocking([&] {
      const LoadInProgress counted;
      return loader_(key, threads_);
    });
  } catch (const std::exception& error) {
    LOG_ERROR(kLogTarget, "{}embedding engine load '{}' join: {}", log_prefix_, key, error.what());
    co_return nullptr;
  }
  std::lock_guard lock(mutex_);
  if (!loaded) {
    LOG_ERROR(kLogTarget, "{}embedding engine load '{}': {}", log_prefix_, key, loaded.error().to_string());
    // The first failure waits 2 s, the following ones 4, 8, 16 and 32 s, then 60 s, since 64 is
    // cut to kMaxBackoff.
    auto [failure, first] = failures_.try_emplace(key, Failure{{}, kFirstBackoff});
    if (!first) failure->second.backoff = std::min(failure->second.backoff * 2, kMaxBackoff);
    // Counted from the end of the failed load, not from `now` above, so a slow failure still gets
    // its full pause.
    failure->second.retry_at = std::chrono::steady_clock::now() + failure->second.backoff;
    co_return nullptr;
  }
  failures_.erase(key);
  // May replace the engine of a simultaneous load; the replaced one lives on while a caller still
  // holds it.
  engines_.insert_or_assign(key, *loaded);
  co_return *loaded;
}

std::size_t EngineCache::size() const {
  std::lock_guard lock(mutex_);
  return engines_.size();
}

bool EngineCache::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return engines_.contains(key);
}

SemanticState::SemanticState(std::shared_ptr<tasks::EmbedTasks> queued, const std::filesystem::path& wal_dir,
                             const EngineLoader& loader)
    : tasks(std::move(queued)),
      keyword_index(std::make_unique<keyword_index::KeywordIndex>(wal_dir)),
      engines_(loader, {.lanes = g::DEFAULT_EMBED_THREADS(), .threads = 1}, ""),
      query_engines_(loader, {.lanes = 1, .threads = g::DEFAULT_QUERY_EMBED_THREADS()}, "query ") {}

// Defined here because the header only forward-declares KeywordIndex, and destroying its
// unique_ptr needs the complete type.
SemanticState::~SemanticState() = default;

std::shared_ptr<SemanticState> SemanticState::initialize(const std::filesystem::path& wal_dir, EngineLoader loader,
                                                         tasks::EmbedTasks::Limits limits) {
  auto queued = std::make_shared<tasks::EmbedTasks>(limits);
  if (auto wal = embed_wal::EmbedWal::open(wal_dir); !wal) {
    LOG_ERROR(kLogTarget, "embed WAL open {}: {} — running without embed WAL", wal_dir.string(), wal.error().to_string());
  } else {
    queued->attach_wal(*wal);
    const tasks::Watermarks marks = (*wal)->load_watermarks();
    // recover_all skips what the saved marks cover, and restore takes the same marks as its
    // starting point.
    if (const std::size_t recovered = queued->restore((*wal)->recover_all(marks), marks); recovered != 0) {
      LOG_INFO(kLogTarget, "embed WAL: recovered {} pending tasks", recovered);
    }
  }
  // Plain new, because std::make_shared cannot reach the private constructor.
  return std::shared_ptr<SemanticState>(
      new SemanticState(std::move(queued), wal_dir, loader ? loader : default_loader()));
}

std::size_t model_loads_in_progress() { return g_loads_in_progress.load(); }

SemanticState* semantic_state() { return g_installed.load(std::memory_order_acquire); }

void install_state(std::shared_ptr<SemanticState> state) {
  // Makes the check and the installation one step, so of two simultaneous callers exactly one
  // installs.
  std::lock_guard lock(g_install_lock);
  if (g_owner != nullptr) {
    LOG_WARN(kLogTarget, "semantic state installed twice — second install ignored");
    return;
  }
  g_owner = new std::shared_ptr<SemanticState>(std::move(state));
  // The release store pairs with the acquire load in semantic_state: a reader that sees the
  // pointer also sees the fully built state.
  g_installed.store(g_owner->get(), std::memory_order_release);
}

}  // namespace kestrova::semantic::state
