#include "src/semantic/worker/functions.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include <tbb/parallel_for.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrova_external_utils/functions/atomic_max.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/flags/structure.hpp"
#include "src/semantic/backfill/functions.hpp"
#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/log_target.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/tasks/structure.hpp"
#include "src/semantic/vector_index/functions.hpp"
#include "src/semantic/vector_index/keyspace_vectors.hpp"
#include "src/semantic/vector_index/record_format.hpp"
#include "src/semantic/worker/cycle_plan.hpp"

namespace kestrova::semantic::worker {

namespace {

namespace g = static_values_global;
using Clock = std::chrono::steady_clock;
using keyword_index::KeywordItem;
using vector_index::SemanticConfig;
using vector_index::SemanticSource;

template <typename Task, typename Pop>
std::vector<Task> take_up_to(std::size_t budget, Pop&& pop) {
  std::vector<Task> taken;
  while (taken.size() < budget) {
    auto task = pop();
    if (!task) break;
    taken.push_back(std::move(*task));
  }
  return taken;
}

template <typename Task>
std::vector<std::uint64_t> sequences_of(const std::vector<Task>& tasks) {
  std::vector<std::uint64_t> seqs;
  seqs.reserve(tasks.size());
  for (const auto& task : tasks) seqs.push_back(task.seq);
  return seqs;
}

// What a keyspace's live work does, decided against its records as they are now.
struct LiveSplit {
  std::vector<KeywordItem> keyword_upserts;
  std::vector<Key> keyword_removes;
  std::vector<KeywordItem> embeds;
  std::vector<Key> vector_removes;
};

class Worker {
 public:
  Worker(state::SemanticState& state, records::DataRoots roots, std::shared_ptr<flags::Flags> flags)
      : state_(state), roots_(std::move(roots)), flags_(std::move(flags)) {}

  // Rebuilds the stored vectors and resumes the pending backfills once semantic search is on; false when
  // that step failed and the worker must end.
  asio::awaitable<bool> restore_once() {
    auto& registry = state_.vector_index;
    if (!registry.semantic_enabled() || state_.vectors_loaded.load()) co_return true;
    const auto executor = co_await asio::this_coro::executor;
    std::size_t restored = 0;
    try {
      co_await runtime::run_blocking([&] {
        restored = stored_vectors::reload_all(registry, roots_);
        if (registry.semantic_enabled()) backfill::resume_pending_backfills(&state_, roots_, executor);
      });
    } catch (const std::exception& error) {
      LOG_ERROR(kLogTarget, "semantic reload failed: {}", error.what());
      co_return false;
    }
    state_.vectors_loaded.store(true);
    LOG_INFO(kLogTarget, "semantic: {} vectors restored (reload complete)", restored);
    co_return true;
  }

  // Once the indexes were restored, between cycles and at a clean stop: the graphs saved beside the stored
  // vectors, so that the next start loads them and adds only the vectors stored since, after a crash too.
  // Each snapshot holds client upserts off (under the client-vector lock) while this worker adds nothing;
  // one whose records land after it is added again at the next start.
  asio::awaitable<void> save_graphs(stored_vectors::SaveWhen when) {
    if (!state_.vectors_loaded.load()) co_return;
    try {
      co_await runtime::run_blocking(
          [&] { stored_vectors::save_graphs(state_.vector_index, roots_, state_.client_vector_lock, when); });
    } catch (const std::exception& error) {
      LOG_ERROR(kLogTarget, "semantic save failed: {}", error.what());
    }
  }

  // Live adds and removes, up to a budget each; returns how many adds it took.
  asio::awaitable<std::size_t> drain_live(std::size_t add_budget, std::size_t remove_budget) {
    auto& tasks = *state_.tasks;
    auto adds = take_up_to<tasks::AddTask>(add_budget, [&] { return tasks.pop_add(); });
    auto removes = take_up_to<tasks::RemoveTask>(remove_budget, [&] { return tasks.pop_remove(); });
    if (adds.empty() && removes.empty()) co_return 0;
    std::vector<std::uint64_t> seqs = sequences_of(adds);
    const std::vector<std::uint64_t> remove_seqs = sequences_of(removes);
    seqs.insert(seqs.end(), remove_seqs.begin(), remove_seqs.end());
    const std::size_t adds_taken = adds.size();
    std::vector<KeyspaceWork> groups = plan_live_cycle(adds, removes);
    for (KeyspaceWork& work : groups) {
      co_await apply_live(work);
      if (stopping()) co_return adds_taken;
    }
    tasks.complete_live(seqs);
    co_return adds_taken;
  }

  asio::awaitable<void> drain_backfill(std::size_t budget) {
    auto& tasks = *state_.tasks;
    if (stopping()) co_return;
    auto taken = take_up_to<tasks::BackfillTask>(budget, [&] { return tasks.pop_backfill(); });
    if (taken.empty()) co_return;
    const std::vector<std::uint64_t> seqs = sequences_of(taken);
    tasks.backfill_in_flight.fetch_add(seqs.size());
    std::vector<KeyspaceWork> groups = plan_backfill_cycle(taken);
    for (KeyspaceWork& work : groups) {
      co_await apply_backfill(work);
      if (stopping()) break;
    }
    tasks.backfill_in_flight.fetch_sub(seqs.size());
    if (stopping()) co_return;
    functions::raise_to(tasks.applied_backfill, *std::ranges::max_element(seqs));
    tasks.complete_backfill(seqs);
  }

  // Deletes the stored vectors of keys whose deletion failed before, unless the key has a vector again
  // (embedded or supplied since, so its record is current). Backs off while deleting keeps failing.
  asio::awaitable<void> retry_stored_removals() {
    if (unremoved_.empty() || Clock::now() < next_retry_) co_return;
    auto& registry = state_.vector_index;
    const bool all_removed = co_await runtime::run_blocking([&] {
      std::shared_lock client_vectors(state_.client_vector_lock);
      bool removed_all = true;
      for (auto entry = unremoved_.begin(); entry != unremoved_.end();) {
        const auto& [store, keyspace] = entry->first;
        const auto vectors = registry.get(store, keyspace);
        std::vector<Key> keys;
        for (const Key key : entry->second) {
          const bool has_vector = vectors && vectors->label_of(key).has_value();
          if (!has_vector && !registry.is_precomputed(store, keyspace, key)) keys.push_back(key);
        }
        if (remove_stored(store, keyspace, keys)) {
          entry = unremoved_.erase(entry);
        } else {
          removed_all = false;
          ++entry;
        }
      }
      return removed_all;
    });
    retry_delay_ = all_removed ? kFirstRetryDelay : std::min(retry_delay_ * 2, kLastRetryDelay);
    next_retry_ = Clock::now() + retry_delay_;
  }

 private:
  asio::awaitable<void> apply_live(KeyspaceWork& work) {
    const std::string& store = *work.store;
    const std::string& keyspace = *work.keyspace;
    auto& registry = state_.vector_index;
    const std::optional<SemanticConfig> config = registry.config(store, keyspace);
    if (!config && work.adds != 0 && registry.first_missing_config_warning(store, keyspace)) {
      LOG_WARN(kLogTarget, "search index task for {}/{} without semantic config — {} tasks skipped", store, keyspace,
               work.adds);
    }
    // Removes of a keyspace that is no longer enrolled may still have records on disk to clear.
    const bool persistent = config ? config->persistent : true;
    LiveSplit split = co_await runtime::run_blocking([&] {
      LiveSplit decided = split_live(work, config, persistent);
      write_keywords(store, keyspace, persistent, decided);
      return decided;
    });
    if (config && config->source == SemanticSource::Onboard && !split.embeds.empty()) {
      co_await embed(store, keyspace, *config, std::move(split.embeds), false);
    }
    if (!split.vector_removes.empty()) {
      co_await remove_vectors(store, keyspace, std::move(split.vector_removes), persistent);
    }
  }

  // Blocking: looks at the records. What a key gets is decided by its record as it is now, whatever
  // order its tasks were numbered or taken in: writers racing on one key, or released together from a full
  // queue, leave their tasks in any order, and only the record says which write came last. Every write
  // and delete queues its task after the record changed, so the last task applied reads the last text.
  LiveSplit split_live(const KeyspaceWork& work, const std::optional<SemanticConfig>& config, bool persistent) const {
    LiveSplit split;
    const std::string& store = *work.store;
    const std::string& keyspace = *work.keyspace;
    for (const KeyChange& change : work.keys) {
      if (!config) {
        // Not enrolled: only removes are still applied, as far as the record is gone.
        if (!change.had_remove) continue;
        split.vector_removes.push_back(change.key);
        if (!records::key_exists(roots_, store, keyspace, change.key, persistent)) {
          split.keyword_removes.push_back(change.key);
        }
        continue;
      }
      auto text = records::current_text_in_data_store(roots_, store, keyspace, change.key, persistent, config->field);
      if (text) {
        split.keyword_upserts.emplace_back(change.key, *text);
        // Before the stored vectors are loaded nothing is embedded: an add then would give the key a second
        // label at the rebuild, and the add task of the write that made the record is still queued.
        if (config->source == SemanticSource::Onboard && state_.vectors_loaded.load()) {
          split.embeds.emplace_back(change.key, std::move(*text));
        } else if (change.had_remove) {
          // The key's old vector goes; a keyspace whose vectors clients supply gets the new one from them.
          split.vector_removes.push_back(change.key);
        }
      } else if (!records::key_exists(roots_, store, keyspace, change.key, persistent)) {
        split.vector_removes.push_back(change.key);
        split.keyword_removes.push_back(change.key);
      } else if (change.had_remove) {
        // The record exists but gives no text (or could not be read): its keyword document stays.
        split.vector_removes.push_back(change.key);
      }
    }
    return split;
  }

  // Blocking: keyword index commits.
  void write_keywords(const std::string& store, const std::string& keyspace, bool persistent,
                      const LiveSplit& split) const {
    auto& keywords = *state_.keyword_index;
    if (!split.keyword_upserts.empty()) {
      if (auto written = keywords.upsert_batch(store, keyspace, persistent, split.keyword_upserts); !written) {
        LOG_ERROR(kLogTarget, "keyword index {}/{}: {} — {} tasks skipped", store, keyspace, written.error(),
                  split.keyword_upserts.size());
      }
    }
    if (!split.keyword_removes.empty()) {
      if (auto removed = keywords.remove_batch(store, keyspace, persistent, split.keyword_removes); !removed) {
        LOG_ERROR(kLogTarget, "keyword index remove {}/{}: {}", store, keyspace, removed.error());
      }
    }
  }

  asio::awaitable<void> apply_backfill(KeyspaceWork& work) {
    const std::string& store = *work.store;
    const std::string& keyspace = *work.keyspace;
    auto& registry = state_.vector_index;
    const std::optional<SemanticConfig> config = registry.config(store, keyspace);
    if (!config) {
      if (registry.first_missing_config_warning(store, keyspace)) {
        LOG_WARN(kLogTarget,
                 "backfill embed for {}/{} without semantic config — {} tasks skipped (further skips for this "
                 "keyspace at debug level)",
                 store, keyspace, work.keys.size());
      }
      co_return;
    }
    // What is embedded is the record's text now, not the text queued when it was scanned.
    std::vector<KeywordItem> items = co_await runtime::run_blocking([&] {
      std::vector<KeywordItem> current;
      for (const KeyChange& change : work.keys) {
        auto text = records::current_text_in_data_store(roots_, store, keyspace, change.key, config->persistent,
                                                        config->field);
        if (text) current.emplace_back(change.key, std::move(*text));
      }
      if (current.empty()) return current;
      if (auto written = state_.keyword_index->upsert_batch(store, keyspace, config->persistent, current); !written) {
        LOG_ERROR(kLogTarget, "backfill keyword index {}/{}: {}", store, keyspace, written.error());
      }
      return current;
    });
    if (items.empty() || config->source != SemanticSource::Onboard) co_return;
    co_await embed(store, keyspace, *config, std::move(items), true);
  }

  // Embeds the items into the keyspace's vector index, leaving out keys whose vector a client supplied; a
  // backfill also leaves out keys that have a vector already or whose record is gone.
  asio::awaitable<void> embed(const std::string& store, const std::string& keyspace, const SemanticConfig& config,
                              std::vector<KeywordItem> items, bool backfill) {
    auto& registry = state_.vector_index;
    const std::string_view prefix = backfill ? "backfill " : "";
    std::erase_if(items, [&](const KeywordItem& item) { return registry.is_precomputed(store, keyspace, item.first); });
    if (items.empty()) co_return;
    const std::size_t count = items.size();
    const std::string& model_key = *config.model_key;
    std::shared_ptr<embedding::EmbeddingEngine> engine = co_await engine_unless_stopping(model_key);
    // Once the shutdown began the cycle's tasks stay pending for the next start rather than holding the
    // shutdown for a model's load or a whole group's embedding.
    if (stopping()) co_return;
    if (!engine) {
      LOG_ERROR(kLogTarget, "no engine for {}/{} (model '{}') — {} {}tasks skipped", store, keyspace, model_key, count,
                prefix);
      co_return;
    }
    auto vectors = vector_index::get_or_create(registry, store, keyspace, config.model_id, config.dim);
    if (!vectors) {
      LOG_ERROR(kLogTarget, "vector index {}/{}: {} — {} {}tasks skipped", store, keyspace, vectors.error().to_string(),
                count, prefix);
      co_return;
    }
    SemanticResult<VectorRecords> stored = VectorRecords{};
    try {
      stored = co_await runtime::run_blocking([&]() -> SemanticResult<VectorRecords> {
        std::shared_lock client_vectors(state_.client_vector_lock);
        std::erase_if(items, [&](const KeywordItem& item) {
          if (registry.is_precomputed(store, keyspace, item.first)) return true;
          if (!backfill) return false;
          return (*vectors)->label_of(item.first).has_value() ||
                 !records::key_exists(roots_, store, keyspace, item.first, config.persistent);
        });
        if (items.empty()) return VectorRecords{};
        auto made = process_add_group(*engine, **vectors, items, config.persistent);
        // Stored under the same hold: a client vector upserted just after must not be overwritten by the
        // record of this embedding.
        if (made && !made->empty()) persist_if_enrolled(store, keyspace, *made, prefix);
        return made;
      });
    } catch (const std::exception& error) {
      LOG_ERROR(kLogTarget, "{}embed group {}/{} join: {}", prefix, store, keyspace, error.what());
      co_return;
    }
    if (!stored) {
      LOG_ERROR(kLogTarget, "{}embed group {}/{}: {} — {} tasks skipped", prefix, store, keyspace,
                stored.error().to_string(), count);
    }
  }

  // Blocking, under client_vector_lock: stores the records unless the keyspace left semantic search
  // meanwhile (then they are dropped without a word: the log has no debug level).
  void persist_if_enrolled(const std::string& store, const std::string& keyspace, const VectorRecords& records,
                           std::string_view prefix) const {
    if (!state_.vector_index.is_enrolled(store, keyspace)) return;
    if (auto written = stored_vectors::write_records(*roots_.persistent, store, keyspace, records); !written) {
      LOG_ERROR(kLogTarget, "persist {}vectors {}/{}: {} — graph updated, records lost (backfill recovers)", prefix,
                store, keyspace, written.error().to_string());
    }
  }

  // Takes the keys' vectors out of the index, and their stored records, except those a client supplied
  // again meanwhile. Records that could not be deleted are tried again later.
  asio::awaitable<void> remove_vectors(const std::string& store, const std::string& keyspace, std::vector<Key> keys,
                                       bool persistent) {
    auto& registry = state_.vector_index;
    const bool stored_removed = co_await runtime::run_blocking([&] {
      std::shared_lock client_vectors(state_.client_vector_lock);
      std::erase_if(keys, [&](Key key) { return registry.is_precomputed(store, keyspace, key); });
      if (const auto vectors = registry.get(store, keyspace)) {
        for (const Key key : keys) vectors->remove(key);
      }
      return !persistent || remove_stored(store, keyspace, keys);
    });
    if (!stored_removed) unremoved_[{store, keyspace}].insert(keys.begin(), keys.end());
  }

  static constexpr Clock::duration kFirstRetryDelay = std::chrono::seconds(1);
  static constexpr Clock::duration kLastRetryDelay = std::chrono::minutes(1);

  // Blocking, under client_vector_lock. False (logged) when the deletion failed.
  bool remove_stored(const std::string& store, const std::string& keyspace, std::span<const Key> keys) const {
    if (keys.empty()) return true;
    auto removed = stored_vectors::remove_records(*roots_.persistent, store, keyspace, keys);
    if (removed) return true;
    LOG_ERROR(kLogTarget, "vector tree remove {}/{}: {} — {} records kept for another try", store, keyspace,
              removed.error().to_string(), keys.size());
    return false;
  }

  // The engine for `model_key`, or nothing once the server is stopping: a load can take many seconds and
  // cannot be cut short, so it goes on in a task of its own (its engine still reaches the cache) while the
  // worker leaves.
  asio::awaitable<std::shared_ptr<embedding::EmbeddingEngine>> engine_unless_stopping(const std::string& model_key) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto kUntilStopped = std::chrono::milliseconds::max();
    auto load = runtime::spawn(co_await asio::this_coro::executor, state_.engine_for(model_key));
    auto outcome = co_await (load.join() || flags_->wait_while_running(kUntilStopped));
    if (outcome.index() != 0) co_return nullptr;
    auto& loaded = std::get<0>(outcome);
    co_return loaded ? std::move(*loaded) : nullptr;
  }

  // Once the server is stopping, a cycle leaves its remaining work, and completes none of its tasks: they
  // stay in the embedding log and are applied again after the next start (applying twice does no harm).
  bool stopping() const { return !flags_->global_flag(); }

  state::SemanticState& state_;
  const records::DataRoots roots_;
  const std::shared_ptr<flags::Flags> flags_;
  // Stored vectors whose deletion failed, by (store, keyspace).
  std::map<std::pair<std::string, std::string>, std::set<Key>> unremoved_;
  Clock::time_point next_retry_{};
  Clock::duration retry_delay_ = kFirstRetryDelay;
};

// Waits out the rest of the period, or less when work arrives; the wait that loses ends without an
// exception.
asio::awaitable<void> pause(tasks::EmbedTasks& tasks, Clock::duration rest) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, rest);
  auto work = tasks.work_available().notified_unless_cancelled();
  auto period_over = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_await (std::move(work) || std::move(period_over));
}

}  // namespace

WorkerSettings WorkerSettings::defaults() {
  return {std::chrono::milliseconds(g::DEFAULT_CHECK_RATE), 4 * g::DEFAULT_EMBED_BATCH};
}

asio::awaitable<void> run_embedder(state::SemanticState* state, records::DataRoots roots,
                                   std::shared_ptr<flags::Flags> flags, WorkerSettings settings) {
  LOG_INFO(kLogTarget, "semantic embed worker started");
  auto& tasks = *state->tasks;
  tasks.register_consumer();
  Worker worker(*state, std::move(roots), flags);
  for (;;) {
    const auto cycle_start = Clock::now();
    const bool restored = co_await worker.restore_once();
    if (!restored) break;
    // Until the stored vectors are loaded (semantic search off since the start) only removes are applied:
    // deletes must not wait for queue room that nothing frees, and an add applied before the rebuild would
    // give its key a second label.
    const bool loaded = state->vectors_loaded.load();
    const bool has_work = tasks.remove_depth() != 0 || (loaded && tasks.add_depth() + tasks.backfill_depth() != 0);
    if (has_work) {
      const std::size_t adds = co_await worker.drain_live(loaded ? settings.cycle_budget : 0, settings.cycle_budget);
      if (loaded) co_await worker.drain_backfill(settings.cycle_budget - adds);
      tasks.progress().notify_waiters();
      co_await runtime::run_blocking([&] { tasks.checkpoint(); });
    }
    co_await worker.retry_stored_removals();
    tasks.notify_space_available();
    if (!flags->global_flag()) break;
    co_await worker.save_graphs(stored_vectors::SaveWhen::Running);
    const auto elapsed = Clock::now() - cycle_start;
    if (elapsed < settings.period) co_await pause(tasks, settings.period - elapsed);
  }
  co_await worker.save_graphs(stored_vectors::SaveWhen::Stopping);
  tasks.unregister_consumer();
}

SemanticResult<VectorRecords> process_add_group(embedding::EmbeddingEngine& engine,
                                                vector_index::KeyspaceVectors& vectors,
                                                std::span<const KeywordItem> items, bool persistent) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& item : items) texts.push_back(item.second);
  auto embedded = engine.embed_batch(texts);
  if (!embedded) return std::unexpected(embedded.error());
  const std::size_t count = std::min(embedded->size(), items.size());
  // The graph takes adds side by side; a key given twice is put in order by one task, so it keeps its
  // last vector.
  std::unordered_map<Key, std::size_t, KeyHash> last_of_key;
  last_of_key.reserve(count);
  for (std::size_t i = 0; i < count; ++i) last_of_key.insert_or_assign(items[i].first, i);
  // A persistent keyspace's index holds the vector as its record keeps it, so that a start can tell which
  // vectors of a saved graph still match their records; the label goes into the record after.
  std::vector<std::optional<std::vector<std::uint8_t>>> stored(count);
  std::vector<std::optional<SemanticError>> failures(count);
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    if (last_of_key.at(items[i].first) != i) return;
    vector_index::StoredVector kept;
    if (persistent) kept = vector_index::stored_vector((*embedded)[i], vectors.model_id(), false);
    auto label = vectors.upsert(items[i].first, persistent ? kept.vector : (*embedded)[i]);
    if (!label) {
      failures[i] = std::move(label.error());
    } else if (persistent) {
      vector_index::set_record_label(kept.record, *label);
      stored[i] = std::move(kept.record);
    }
  });
  VectorRecords records;
  for (std::size_t i = 0; i < count; ++i) {
    if (failures[i]) return std::unexpected(std::move(*failures[i]));
    if (stored[i]) records.emplace_back(items[i].first, std::move(*stored[i]));
  }
  return records;
}

}  // namespace kestrova::semantic::worker
