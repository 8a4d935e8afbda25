// The embedder worker's two heavy paths, in the same run as the bare engine figures of embedding_bench.
//
// BM_Backfill: an enrolled in-memory keyspace of short sentences (10 words, as embedding_bench embeds;
// KESTROVA_BENCH_TEXTS of them, 20,000 by default) backfilled through the real worker with minilm on
// DEFAULT_EMBED_THREADS threads, while a writer queues one live add every 20 ms and waits until it is
// indexed.
//   items_per_second   texts backfilled (scanned, keyword-indexed, embedded, vector-indexed) per second
//   cpu_us_per_item    process CPU (every thread) per text
//   live_p50_ms/p99    how long a live write waited for its index work meanwhile
// BM_Restore: stored vector records of 384 dimensions (KESTROVA_BENCH_VECTORS of them, 100,000 by default)
// rebuilt into a keyspace's index as at start.
//   restore_s          wall time of the rebuild; cpu_s its process CPU
// Run: build/release/bench/semantic_worker_bench   (report `uptime` beside the figures)
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include "bench/support/measure.hpp"
#include "bench/support/semantic_inputs.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/flags/structure.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/embedding/model_files.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/tasks/structure.hpp"
#include "src/semantic/vector_index/functions.hpp"
#include "src/semantic/vector_index/record_format.hpp"
#include "src/semantic/worker/functions.hpp"

namespace kestrova::semantic {
namespace {

using Clock = std::chrono::steady_clock;
using bench::cpu_seconds;
using bench::percentile;

const std::filesystem::path& scratch() { return bench::scratch_base_dir("kestrova_worker_bench_"); }

std::size_t text_count() { return bench::count_from_env("KESTROVA_BENCH_TEXTS", 20'000); }

std::size_t vector_count() { return bench::count_from_env("KESTROVA_BENCH_VECTORS", 100'000); }

// One live write every 20 ms until `done`, each timed until its index work is finished.
asio::awaitable<void> live_writer(state::SemanticState* semantic, const std::atomic<bool>* done,
                                  std::vector<double>* waits) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto store = std::make_shared<const std::string>("s");
  const auto keyspace = std::make_shared<const std::string>("k");
  for (Key key = Key{1} << 40; !*done; ++key) {
    const auto start = Clock::now();
    co_await semantic->tasks->add_task(store, keyspace, key, "a live write during the backfill");
    co_await semantic->tasks->wait_for_latest_live();
    waits->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void BM_Backfill(benchmark::State& state) {
  std::filesystem::remove_all(scratch());
  auto runtime = std::move(*runtime::Runtime::create(4, 8));
  auto semantic = state::SemanticState::initialize(scratch() / "wal", [](std::string_view key, std::size_t threads) {
    return embedding::EmbeddingEngine::load_from(*embedding::find_model(key), scratch() / "models" / std::string(key),
                                                 embedding::installed_models_dir(), threads);
  });
  if (!runtime->block_on(semantic->engine_for("minilm"))->get()) {
    state.SkipWithError("minilm did not load");
    return;
  }
  records::DataRoots roots{std::make_shared<root_inmemory::RootInmemory>(),
                           std::make_shared<root_persistent::RootPersistent>(scratch() / "data")};
  std::mt19937 random(7);
  const std::size_t count = text_count();
  for (Key key = 1; key <= count; ++key) {
    bench::put_inmemory_text(*roots.inmemory, key, bench::ten_word_sentence(random));
  }
  vector_index::SemanticConfig config;
  config.model_key = std::make_shared<const std::string>("minilm");
  config.model_id = 1;
  config.dim = 384;
  config.backfill_pending = true;
  semantic->vector_index.set_config("s", "k", config);
  auto flags = std::make_shared<flags::Flags>(flags::StoredFlags{}, (scratch() / "flags.qzel").string());

  std::vector<double> waits;
  std::atomic<bool> done{false};
  double wall = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    auto worker = runtime::spawn(runtime->executor(), worker::run_embedder(semantic.get(), roots, flags));
    auto writer = runtime::spawn(runtime->executor(), live_writer(semantic.get(), &done, &waits));
    while (semantic->vector_index.config("s", "k")->backfill_pending) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = cpu_seconds() - cpu_start;
    done = true;
    flags->stop();
    (void)runtime->block_on(worker.join());
    (void)runtime->block_on(writer.join());
  }
  state.counters["items_per_second"] = static_cast<double>(count) / wall;
  state.counters["cpu_us_per_item"] = cpu * 1e6 / static_cast<double>(count);
  state.counters["live_p50_ms"] = percentile(waits, 0.5);
  state.counters["live_p99_ms"] = percentile(waits, 0.99);
  state.counters["vectors"] = static_cast<double>(semantic->vector_index.get("s", "k")->size());
  runtime->shutdown();
  std::filesystem::remove_all(scratch());
}
BENCHMARK(BM_Backfill)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Restore(benchmark::State& state) {
  const std::size_t kVectors = vector_count();
  constexpr std::size_t kDims = 384;
  std::mt19937 random(11);
  std::vector<vector_index::StoredEntry> stored;
  stored.reserve(kVectors);
  for (std::size_t i = 0; i < kVectors; ++i) {
    const std::vector<float> vector = bench::random_unit_vector(random, kDims);
    const auto key = monotonic_counter::key_bytes(i + 1);
    stored.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()),
                        vector_index::encode_record(i + 1, 1, vector_index::quantize(vector)));
  }
  double wall = 0;
  double cpu = 0;
  for (auto _ : state) {
    vector_index::VectorIndex registry;
    vector_index::SemanticConfig config;
    config.model_key = std::make_shared<const std::string>("minilm");
    config.model_id = 1;
    config.dim = kDims;
    config.persistent = true;
    registry.set_config("s", "k", config);
    auto entries = stored;
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    const auto reload = vector_index::reload_keyspace(registry, "s", "k", std::move(entries), [](Key) { return true; });
    wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = cpu_seconds() - cpu_start;
    if (reload.restored != kVectors) state.SkipWithError("not every vector was restored");
  }
  state.counters["restore_s"] = wall;
  state.counters["cpu_s"] = cpu;
}
BENCHMARK(BM_Restore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kestrova::semantic
