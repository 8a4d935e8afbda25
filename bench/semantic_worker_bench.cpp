// The embedder worker's two heavy paths, the backfill beside the bare runtime in the same run.
//
// BM_BareOnnx: the bare onnxruntime session of minilm over the first 10,000 of the same texts (token ids
// prepared beforehand), on DEFAULT_EMBED_THREADS threads in batches of DEFAULT_EMBED_BATCH: the peer.
//   items_per_second, cpu_us_per_item as below
// BM_Backfill: an enrolled in-memory keyspace of short generated sentences (KESTROVA_BENCH_TEXTS of them,
// 100,000 by default) backfilled through the real worker with minilm on DEFAULT_EMBED_THREADS threads,
// while a writer queues one live add every 20 ms and waits until it is indexed.
//   items_per_second   texts backfilled (scanned, keyword-indexed, embedded, vector-indexed) per second
//   cpu_us_per_item    process CPU (every thread) per text
//   write_p50_ms/p99   how long queuing a live write took meanwhile (the write path's own share)
//   live_p50_ms/p99    how long a live write waited until its index work was done
// BM_Restore: a persistent keyspace of KESTROVA_BENCH_VECTORS records (100,000 by default), each with a
// stored vector record of 384 dimensions, reopened and rebuilt into its index as at start (reload_all).
//   restore_s          wall time of the whole rebuild; cpu_ms_per_vector its process CPU per vector
//   read_s, exists_s   reading the "__vectors__" tree alone, and looking every key up in the data alone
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

#include "bench/support/bare_onnx.hpp"
#include "bench/support/measure.hpp"
#include "bench/support/semantic_inputs.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/flags/structure.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/embedding/model_files.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/tasks/structure.hpp"
#include "src/root_item/structure.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/semantic/records/functions.hpp"
#include "src/semantic/stored_vectors/functions.hpp"
#include "src/semantic/vector_index/keyspace_vectors.hpp"
#include "src/semantic/vector_index/record_format.hpp"
#include "src/semantic/vector_index/structure.hpp"
#include "src/semantic/worker/functions.hpp"
#include "vask/batch.hpp"
#include "vask/iter.hpp"

namespace kestrova::semantic {
namespace {

using Clock = std::chrono::steady_clock;
using bench::cpu_seconds;
using bench::percentile;

const std::filesystem::path& scratch() { return bench::scratch_base_dir("kestrova_worker_bench_"); }

std::size_t text_count() { return bench::count_from_env("KESTROVA_BENCH_TEXTS", 100'000); }

std::size_t vector_count() { return bench::count_from_env("KESTROVA_BENCH_VECTORS", 100'000); }

constexpr std::uint16_t kRestoreDims = 384;

// One live write every 20 ms until `done`: how long queuing it took (the write path's share) and how long
// until its index work was done.
struct LiveWaits {
  std::vector<double> queued_ms;
  std::vector<double> indexed_ms;
};

asio::awaitable<void> live_writer(state::SemanticState* semantic, const std::atomic<bool>* done, LiveWaits* waits) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto store = std::make_shared<const std::string>("s");
  const auto keyspace = std::make_shared<const std::string>("k");
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (Key key = Key{1} << 40; !*done; ++key) {
    const auto start = Clock::now();
    co_await semantic->tasks->add_task(store, keyspace, key, "a live write during the backfill");
    waits->queued_ms.push_back(since(start));
    co_await semantic->tasks->wait_for_latest_live();
    waits->indexed_ms.push_back(since(start));
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The peer of BM_Backfill: the bare runtime over the first 10,000 of the same texts, on as many threads as
// the worker's engine, in batches of the engine's size.
void BM_BareOnnx(benchmark::State& state) {
  auto model = bench::BareOnnxModel::open("minilm", static_cast<int>(static_values_global::DEFAULT_EMBED_THREADS()));
  if (!model) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  const auto texts = bench::generated_sentences(std::min<std::size_t>(text_count(), 10'000), 7);
  auto batches = (*model)->prepare(texts, static_values_global::DEFAULT_EMBED_BATCH);
  double wall = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    if (auto failed = (*model)->run(batches)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = cpu_seconds() - cpu_start;
  }
  state.counters["items_per_second"] = static_cast<double>(texts.size()) / wall;
  state.counters["cpu_us_per_item"] = cpu * 1e6 / static_cast<double>(texts.size());
  state.counters["threads"] = static_cast<double>(static_values_global::DEFAULT_EMBED_THREADS());
}
BENCHMARK(BM_BareOnnx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
  const std::size_t count = text_count();
  const auto texts = bench::generated_sentences(count, 7);
  for (Key key = 1; key <= count; ++key) bench::put_inmemory_text(*roots.inmemory, key, texts[key - 1]);
  vector_index::SemanticConfig config;
  config.model_key = std::make_shared<const std::string>("minilm");
  config.model_id = 1;
  config.dim = 384;
  config.backfill_pending = true;
  semantic->vector_index.set_config("s", "k", config);
  auto flags = std::make_shared<flags::Flags>(flags::StoredFlags{}, (scratch() / "flags.qzel").string());

  LiveWaits waits;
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
  state.counters["write_p50_ms"] = percentile(waits.queued_ms, 0.5);
  state.counters["write_p99_ms"] = percentile(waits.queued_ms, 0.99);
  state.counters["live_p50_ms"] = percentile(waits.indexed_ms, 0.5);
  state.counters["live_p99_ms"] = percentile(waits.indexed_ms, 0.99);
  state.counters["vectors"] = static_cast<double>(semantic->vector_index.get("s", "k")->size());
  runtime->shutdown();
  std::filesystem::remove_all(scratch());
}
BENCHMARK(BM_Backfill)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A persistent keyspace of `count` short records with a stored vector each (seeded random unit vectors),
// written, closed and opened again as a restart leaves it.
void fill_persistent_keyspace(runtime::Runtime& runtime, const std::filesystem::path& data, std::size_t count) {
  auto root = std::make_shared<root_persistent::RootPersistent>(data);
  if (!runtime.block_on(root->add_new_store_and_keyspace("s", "k", {0}, 256ULL << 20, false))) std::abort();
  auto tree = root->maps().volume_tree("s", "k", 0);
  std::mt19937 random(11);
  constexpr std::size_t kBatch = 4096;
  for (std::size_t first = 0; first < count; first += kBatch) {
    stored_vectors::VectorRecords records;
    for (std::size_t i = first; i < std::min(count, first + kBatch); ++i) {
      const Key key = i + 1;
      root_item::RootItem item;
      item.value = "record " + std::to_string(i);
      auto value = item.convert_to_bytes();
      if (!value || !tree->insert(root_persistent::layout::key_bytes(key), vask::IVec(*value))) std::abort();
      const std::vector<float> vector = bench::random_unit_vector(random, kRestoreDims);
      records.emplace_back(key, vector_index::encode_record(i + 1, 1, vector_index::quantize(vector)));
    }
    if (!stored_vectors::write_records(*root, "s", "k", records)) std::abort();
  }
  tree.reset();  // a tree held open would keep its database from closing
  runtime.block_on(root->close_all());
}

// The start-up rebuild of an enrolled persistent keyspace from its "__vectors__" tree, each phase also
// timed alone: reading the tree, checking every key against the data, and the whole reload_all.
void BM_Restore(benchmark::State& state) {
  const std::size_t count = vector_count();
  std::filesystem::remove_all(scratch());
  auto runtime = std::move(*runtime::Runtime::create(4, 8));
  fill_persistent_keyspace(*runtime, scratch() / "data", count);
  for (auto _ : state) {
    records::DataRoots roots{std::make_shared<root_inmemory::RootInmemory>(),
                             std::make_shared<root_persistent::RootPersistent>(scratch() / "data")};
    if (!runtime->block_on(roots.persistent->add_new_store_and_keyspace("s", "k", {0}, 256ULL << 20, false))) {
      state.SkipWithError("the keyspace did not open");
      return;
    }
    vector_index::VectorIndex registry;
    vector_index::SemanticConfig config;
    config.model_key = std::make_shared<const std::string>("minilm");
    config.model_id = 1;
    config.dim = kRestoreDims;
    config.persistent = true;
    registry.set_config("s", "k", config);

    auto start = Clock::now();
    std::vector<Key> keys;
    {
      auto iter = roots.persistent->maps().index_tree("s", "k", std::string(vector_index::kVectorsTree))->iter();
      while (auto item = iter.next()) keys.push_back(*vector_index::key_from_tree_key((*item)->first.bytes()));
    }
    state.counters["read_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (const Key key : keys) {
      if (!records::key_exists(roots, "s", "k", key, true)) std::abort();
    }
    state.counters["exists_s"] = std::chrono::duration<double>(Clock::now() - start).count();

    const double cpu_start = cpu_seconds();
    start = Clock::now();
    const std::size_t restored = stored_vectors::reload_all(registry, roots);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["restore_s"] = wall;
    state.counters["cpu_ms_per_vector"] = (cpu_seconds() - cpu_start) * 1e3 / static_cast<double>(count);
    if (restored != count) state.SkipWithError("not every vector was restored");
    runtime->block_on(roots.persistent->close_all());
  }
  runtime->shutdown();
  std::filesystem::remove_all(scratch());
}
BENCHMARK(BM_Restore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kestrova::semantic
