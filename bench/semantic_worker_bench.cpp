// The embedder worker's two heavy paths, the backfill beside the bare runtime in the same run.
//
// BM_BareOnnx: bare onnxruntime sessions of minilm over the first 10,000 of the same texts (token ids
// prepared beforehand, grouped by length), DEFAULT_EMBED_THREADS single-thread sessions side by side in
// batches of the engine's lane size: the peer.
//   items_per_second, cpu_us_per_item as below
// BM_Backfill: an enrolled in-memory keyspace of short generated sentences (KESTROVA_BENCH_TEXTS of them,
// 100,000 by default) backfilled through the real worker with minilm on DEFAULT_EMBED_THREADS threads,
// while a writer queues one live add every 20 ms and waits until it is indexed.
//   items_per_second   texts backfilled (scanned, keyword-indexed, embedded, vector-indexed) per second
//   cpu_us_per_item    process CPU (every thread) per text
//   write_p50_ms/p99   how long queuing a live write took meanwhile (the write path's own share)
//   live_p50_ms/p99    how long a live write waited until its index work was done
// BM_Restore/cpus:C/saved:S: a persistent keyspace of KESTROVA_BENCH_VECTORS records (100,000 by default),
// each with a stored vector record of 384 dimensions (Gaussian clusters of a hundred), reopened and put
// back into its index as at start (reload_all) with the data-parallel pool limited to C threads, from the
// graph saved at a clean stop (S = 1), rebuilt (S = 0), or from a graph saved while running and then a
// crash (S = 2): a sixteenth of the records (the most a background save leaves unsaved) got new vectors
// after the save, so the restore takes their old vectors out of the graph and adds the new ones. Then 200
// queries of the same clusters.
//   restore_s          wall time of the whole restore; cpu_ms_per_vector its process CPU per vector
//   read_s, exists_s   reading the "__vectors__" tree alone, and looking every key up in the data alone
//   recall_at_10       share of the exact top 10 (brute force over the stored vectors) that a search finds
//   recall_at_10_e4m3  the same against brute force over the stored vectors as the graph holds them (FP8)
// Run: build/release/bench/semantic_worker_bench   (report `uptime` beside the figures)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <numeric>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <usearch/index_dense.hpp>
#include <tbb/parallel_for.h>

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
#include "src/semantic/vector_index/graph_file.hpp"
#include "src/semantic/vector_index/keyspace_vectors.hpp"
#include "src/semantic/vector_index/record_format.hpp"
#include "src/semantic/vector_index/structure.hpp"
#include "src/semantic/vectors/functions.hpp"
#include "src/semantic/worker/functions.hpp"
#include "src/server/requests/store/structure.hpp"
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

// The peer of BM_Backfill: the bare runtime over the first 10,000 of the same texts, as many single-thread
// sessions as the worker's engine has lanes, in batches of the engine's lane size.
void BM_BareOnnx(benchmark::State& state) {
  std::vector<std::unique_ptr<bench::BareOnnxModel>> sessions;
  for (std::uint64_t s = 0; s < static_values_global::DEFAULT_EMBED_THREADS(); ++s) {
    auto model = bench::BareOnnxModel::open("minilm", 1);
    if (!model) {
      state.SkipWithError(model.error().c_str());
      return;
    }
    sessions.push_back(std::move(*model));
  }
  const auto texts = bench::generated_sentences(std::min<std::size_t>(text_count(), 10'000), 7);
  auto batches = sessions.front()->prepare(texts, embedding::kLaneBatch, true);
  double wall = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    if (auto failed = bench::run_side_by_side(sessions, batches)) {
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
  auto semantic = state::SemanticState::initialize(scratch() / "wal", [](std::string_view key, embedding::EngineThreads threads) {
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

// Clustered vectors of kRestoreDims, a hundred to a cluster: `draw` 0 the stored ones, 1 the queries.
std::vector<std::vector<float>> restore_vectors(std::size_t count, std::uint32_t draw) {
  return bench::clustered_unit_vectors(count, kRestoreDims, std::max<std::size_t>(vector_count() / 100, 1), 11, draw);
}

// The vectors rounded to FP8 (e4m3), as the graph stores them.
std::vector<std::vector<float>> as_graph_holds(const std::vector<std::vector<float>>& vectors) {
  std::vector<std::vector<float>> rounded = vectors;
  for (auto& vector : rounded) {
    for (float& x : vector) x = static_cast<float>(unum::usearch::e4m3_t(x));
  }
  return rounded;
}

// A persistent keyspace s/k of `count` small records, each with a stored vector record of clustered
// vectors (restore_vectors) unless `with_vectors` is false, written, closed and opened again as a restart
// leaves it. Returns the vectors as stored (dequantised).
std::vector<std::vector<float>> fill_persistent_keyspace(runtime::Runtime& runtime, const std::filesystem::path& data,
                                                         std::size_t count, bool with_vectors = true) {
  std::vector<std::vector<float>> stored;
  stored.reserve(count);
  auto root = std::make_shared<root_persistent::RootPersistent>(data);
  if (!runtime.block_on(root->add_new_store_and_keyspace("s", "k", {0}, 256ULL << 20, false))) std::abort();
  auto tree = root->maps().volume_tree("s", "k", 0);
  const auto vectors = restore_vectors(count, 0);
  constexpr std::size_t kBatch = 4096;
  for (std::size_t first = 0; first < count; first += kBatch) {
    stored_vectors::VectorRecords records;
    for (std::size_t i = first; i < std::min(count, first + kBatch); ++i) {
      const Key key = i + 1;
      root_item::RootItem item;
      item.value = "record " + std::to_string(i);
      auto value = item.convert_to_bytes();
      if (!value || !tree->insert(root_persistent::layout::key_bytes(key), vask::IVec(*value))) std::abort();
      const auto quantized = vector_index::quantize(vectors[i]);
      records.emplace_back(key, vector_index::encode_record(i + 1, 1, quantized));
      stored.push_back(vector_index::decode_record(records.back().second)->vector());
    }
    if (with_vectors && !stored_vectors::write_records(*root, "s", "k", records)) std::abort();
  }
  tree.reset();  // a tree held open would keep its database from closing
  runtime.block_on(root->close_all());
  return stored;
}

// The roots of a restart, with the filled keyspace opened again; none, and the benchmark skipped, when it
// does not open.
std::optional<records::DataRoots> reopen_persistent_keyspace(benchmark::State& state, runtime::Runtime& runtime) {
  records::DataRoots roots{std::make_shared<root_inmemory::RootInmemory>(),
                           std::make_shared<root_persistent::RootPersistent>(scratch() / "data")};
  if (!runtime.block_on(roots.persistent->add_new_store_and_keyspace("s", "k", {0}, 256ULL << 20, false))) {
    state.SkipWithError("the keyspace did not open");
    return std::nullopt;
  }
  return roots;
}

// The share of the exact 10 nearest stored vectors (by cosine, brute force) that the index returns for
// 200 queries drawn from the same clusters; keys are the stored vectors' positions + 1.
double recall_at_10(const vector_index::KeyspaceVectors& index, const std::vector<std::vector<float>>& stored) {
  constexpr std::size_t kQueries = 200;
  constexpr std::size_t kTop = 10;
  const auto queries = restore_vectors(kQueries, 1);
  const auto exact = bench::exact_top_k(stored, queries, kTop, std::max(1U, std::thread::hardware_concurrency() / 2));
  std::size_t found = 0;
  for (std::size_t q = 0; q < kQueries; ++q) {
    const auto hits = index.search(queries[q], kTop);
    for (const std::size_t truth : exact[q]) {
      found += static_cast<std::size_t>(std::ranges::count_if(*hits, [&](const auto& hit) { return hit.first == Key{truth + 1}; }));
    }
  }
  return static_cast<double>(found) / (kQueries * kTop);
}

// Both recalls: against the vectors given, and against them as the graph holds them.
void count_recall(benchmark::State& state, const vector_index::KeyspaceVectors& index,
                  const std::vector<std::vector<float>>& vectors) {
  state.counters["recall_at_10"] = recall_at_10(index, vectors);
  state.counters["recall_at_10_e4m3"] = recall_at_10(index, as_graph_holds(vectors));
}

// Gives a sixteenth of the records of s/k new vectors of the same clusters under their labels, as writes
// after a background save leave them, and the same in `stored`.
void rewrite_a_sixteenth(runtime::Runtime& runtime, std::vector<std::vector<float>>& stored) {
  auto root = std::make_shared<root_persistent::RootPersistent>(scratch() / "data");
  if (!runtime.block_on(root->add_new_store_and_keyspace("s", "k", {0}, 256ULL << 20, false))) std::abort();
  const auto moved = restore_vectors(stored.size(), 2);
  stored_vectors::VectorRecords records;
  for (std::size_t i = 0; i < stored.size(); i += 16) {
    records.emplace_back(i + 1, vector_index::encode_record(i + 1, 1, vector_index::quantize(moved[i])));
    stored[i] = vector_index::decode_record(records.back().second)->vector();
  }
  if (!stored_vectors::write_records(*root, "s", "k", records)) std::abort();
  runtime.block_on(root->close_all());
}

vector_index::SemanticConfig persistent_config(std::uint16_t model_id, vector_index::SemanticSource source) {
  vector_index::SemanticConfig config;
  config.model_key = std::make_shared<const std::string>(source == vector_index::SemanticSource::External ? "client-profile" : "minilm");
  config.model_id = model_id;
  config.dim = kRestoreDims;
  config.source = source;
  config.persistent = true;
  return config;
}

// BM_Restore/cpus:C/saved:S: the start-up restore of an enrolled persistent keyspace from its "__vectors__"
// tree (reload_all) with the data-parallel pool limited to C threads: S = 1 with the graph a clean stop
// saved beside it, S = 0 with none, rebuilding the graph. The keyspace is filled, and its graph saved (with
// every CPU), by the first run. Reading the tree and checking every key against the data are also timed
// alone.
void BM_Restore(benchmark::State& state) {
  const bool older = state.range(1) == 2;
  const bool saved = state.range(1) != 0;
  const std::size_t count = vector_count();
  auto runtime = std::move(*runtime::Runtime::create(4, 8));
  const auto graph_file = scratch() / "data" / "s" / "k__index__" / std::string(vector_index::kGraphFileName);
  static std::vector<std::vector<float>> stored;
  static bool rewritten = false;
  // The keyspace stays for the next runs; the process's exit removes it.
  static const struct RemovedAtExit {
    ~RemovedAtExit() { std::filesystem::remove_all(scratch()); }
  } removed_at_exit;
  if (stored.empty()) {
    std::filesystem::remove_all(scratch());
    stored = fill_persistent_keyspace(*runtime, scratch() / "data", count);
  }
  if (saved && !std::filesystem::exists(graph_file)) {
    auto reopened = reopen_persistent_keyspace(state, *runtime);
    if (!reopened) return;
    vector_index::VectorIndex registry;
    registry.set_config("s", "k", persistent_config(1, vector_index::SemanticSource::Onboard));
    stored_vectors::reload_all(registry, *reopened);
    std::shared_mutex unchanged;
    stored_vectors::save_graphs(registry, *reopened, unchanged, stored_vectors::SaveWhen::Stopping);
    runtime->block_on(reopened->persistent->close_all());
    if (!std::filesystem::exists(graph_file)) {
      state.SkipWithError("the graph was not saved");
      return;
    }
  }
  if (!saved) std::filesystem::remove(graph_file);
  if (older && !rewritten) {
    rewrite_a_sixteenth(*runtime, stored);
    rewritten = true;
  }
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto reopened = reopen_persistent_keyspace(state, *runtime);
    if (!reopened) return;
    const records::DataRoots& roots = *reopened;
    vector_index::VectorIndex registry;
    registry.set_config("s", "k", persistent_config(1, vector_index::SemanticSource::Onboard));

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
    count_recall(state, *registry.get("s", "k"), stored);
    runtime->block_on(roots.persistent->close_all());
  }
  runtime->shutdown();
}
BENCHMARK(BM_Restore)
    ->ArgNames({"cpus", "saved"})
    ->Args({2, 1})
    ->Args({4, 1})
    ->Args({8, 1})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({2, 2})
    ->Args({4, 2})
    ->Args({8, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// BM_UpsertVectors/cpus:C: "semantic_upsert_vectors" of KESTROVA_BENCH_VECTORS clustered client vectors
// of 384 dimensions, 1,000 per request, into a persistent keyspace whose records exist, with the
// data-parallel pool limited to C threads; then recall as after the restore.
//   vectors_per_second, cpu_ms_per_vector (process CPU, every thread), recall_at_10
void BM_UpsertVectors(benchmark::State& state) {
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
  const std::size_t count = vector_count();
  constexpr std::size_t kPerRequest = 1000;
  std::filesystem::remove_all(scratch());
  auto runtime = std::move(*runtime::Runtime::create(4, 8));
  fill_persistent_keyspace(*runtime, scratch() / "data", count, false);
  const auto vectors = restore_vectors(count, 0);
  std::vector<server::requests::store::StoreRequest> requests;
  for (std::size_t first = 0; first < count; first += kPerRequest) {
    server::requests::store::StoreRequest request;
    request.store = std::make_shared<const std::string>("s");
    request.keyspace = std::make_shared<const std::string>("k");
    request.persistent = true;
    for (std::size_t i = first; i < std::min(count, first + kPerRequest); ++i) {
      request.semantic_vectors.emplace(std::to_string(i + 1), vectors[i]);
    }
    requests.push_back(std::move(request));
  }
  for (auto _ : state) {
    auto reopened = reopen_persistent_keyspace(state, *runtime);
    if (!reopened) return;
    const records::DataRoots& roots = *reopened;
    auto semantic = state::SemanticState::initialize(scratch() / ("wal" + std::to_string(state.range(0))));
    semantic->vectors_loaded = true;
    semantic->vector_index.set_config("s", "k", persistent_config(0, vector_index::SemanticSource::External));
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    for (const auto& request : requests) {
      const std::string reply =
          runtime->block_on(vectors::upsert_vectors(request.clone(), semantic.get(), roots)).value_or("join failed");
      if (reply.find("upserted") == std::string::npos) {
        state.SkipWithError(reply.c_str());
        return;
      }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["vectors_per_second"] = static_cast<double>(count) / wall;
    state.counters["cpu_ms_per_vector"] = (cpu_seconds() - cpu_start) * 1e3 / static_cast<double>(count);
    count_recall(state, *semantic->vector_index.get("s", "k"), vectors);
    runtime->block_on(roots.persistent->close_all());
  }
  runtime->shutdown();
  std::filesystem::remove_all(scratch());
}
BENCHMARK(BM_UpsertVectors)->ArgName("cpus")->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kestrova::semantic
