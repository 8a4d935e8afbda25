// The search commands' handler over an enrolled in-memory keyspace of KESTROVA_BENCH_RECORDS records
// (100,000 by default): short sentences in the keyword index and one 384-dimension vector each in the
// vector index (random unit vectors: the nearest-neighbour walk costs the same as with embedded ones,
// and the run needs no hour of embedding). Queries are embedded for real with minilm, in the same run as
// the bare query embedding, the figure the semantic and hybrid latencies are measured against.
//   BM_EmbedQuery            one minilm query embedding, bare engine
//   BM_Search/<mode>         one request through semantic_search as the dispatcher runs it (no TCP);
//                            mode 0 semantic, 1 keyword, 2 hybrid; threads = concurrent requests
//   p50_us / p99_us          per-request latency percentiles of the run
//   cpu_us_per_request       process CPU (every thread, the inference threads included) per request
// Run: build/release/bench/semantic_search_bench   (report `uptime` beside the figures)
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/measure.hpp"
#include "bench/support/semantic_inputs.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/crud/lookup/index_searches.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/embedding/model_files.hpp"
#include "src/semantic/keyword_index/keyword_index.hpp"
#include "src/semantic/search/functions.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/vector_index/functions.hpp"
#include "src/semantic/vector_index/keyspace_vectors.hpp"

namespace kestrova::semantic {
namespace {

using Clock = std::chrono::steady_clock;

const std::filesystem::path& search_scratch() { return bench::scratch_base_dir("kestrova_search_bench_"); }

// Everything a search reads, built once for all benchmarks of the run.
struct SearchWorld {
  std::unique_ptr<runtime::Runtime> runtime;
  std::shared_ptr<state::SemanticState> semantic;
  std::shared_ptr<root_inmemory::RootInmemory> root = std::make_shared<root_inmemory::RootInmemory>();
  std::shared_ptr<root_persistent::RootPersistent> persistent;
  root_inmemory_index::IndexInmemory index;
  std::unique_ptr<crud::lookup::IndexInmemorySearches> searches;
  std::shared_ptr<embedding::EmbeddingEngine> engine;

  SearchWorld() {
    std::filesystem::remove_all(search_scratch());
    runtime = std::move(*runtime::Runtime::create(4, 8));
    semantic = state::SemanticState::initialize(search_scratch() / "wal", [](std::string_view key, embedding::EngineThreads threads) {
      return embedding::EmbeddingEngine::load_from(*embedding::find_model(key),
                                                   search_scratch() / "models" / std::string(key),
                                                   embedding::installed_models_dir(), threads);
    });
    persistent = std::make_shared<root_persistent::RootPersistent>(search_scratch() / "data");
    searches = std::make_unique<crud::lookup::IndexInmemorySearches>(index);
    engine = runtime->block_on(semantic->query_engine_for("minilm")).value_or(nullptr);
    vector_index::SemanticConfig config;
    config.model_key = std::make_shared<const std::string>("minilm");
    config.model_id = 1;
    config.dim = 384;
    semantic->vector_index.set_config("s", "k", config);
    semantic->vectors_loaded = true;
    fill();
  }

  void fill() {
    std::mt19937 random(11);
    auto vectors = *vector_index::get_or_create(semantic->vector_index, "s", "k", 1, 384);
    const std::size_t count = bench::count_from_env("KESTROVA_BENCH_RECORDS", 100'000);
    (void)vectors->reserve(count);
    std::vector<keyword_index::KeywordItem> texts;
    for (Key key = 1; key <= count; ++key) {
      std::string text = bench::ten_word_sentence(random);
      bench::put_inmemory_text(*root, key, text);
      (void)vectors->upsert(key, bench::random_unit_vector(random, 384));
      texts.emplace_back(key, std::move(text));
      if (texts.size() == 10'000 || key == count) {
        (void)semantic->keyword_index->upsert_batch("s", "k", false, texts);
        texts.clear();
      }
    }
  }
};

SearchWorld& world() {
  static SearchWorld built;
  return built;
}

// Percentiles of the calling thread's own requests (every thread of a concurrent run sees about the same),
// and the process CPU per request of all threads.
void report(benchmark::State& state, std::vector<double>& own, double cpu_start) {
  if (state.thread_index() != 0) return;
  state.counters["p50_us"] = bench::percentile(own, 0.5);
  state.counters["p99_us"] = bench::percentile(own, 0.99);
  state.counters["cpu_us_per_request"] = benchmark::Counter(
      (bench::cpu_seconds() - cpu_start) * 1e6 / static_cast<double>(state.iterations() * state.threads()));
}

void BM_EmbedQuery(benchmark::State& state) {
  auto& built = world();
  if (!built.engine) {
    state.SkipWithError("minilm did not load");
    return;
  }
  std::vector<double> own;
  const double cpu_start = bench::cpu_seconds();
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(built.engine->embed_query("how does a fox cross the green river"));
    own.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, own, cpu_start);
}
BENCHMARK(BM_EmbedQuery)->UseRealTime()->MinTime(3);

void BM_Search(benchmark::State& state) {
  auto& built = world();
  static const char* commands[] = {"semantic_search", "keyword_search", "hybrid_search"};
  server::requests::store::StoreRequest request;
  request.store = std::make_shared<const std::string>("s");
  request.keyspace = std::make_shared<const std::string>("k");
  request.command = commands[state.range(0)];
  request.search_criteria = "how does a fox cross the green river";
  search::SearchHandles handles{built.semantic.get(), *built.root, *built.persistent, *built.searches};
  std::vector<double> own;
  const double cpu_start = bench::cpu_seconds();
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = built.runtime->block_on(search::semantic_search(request, handles));
    own.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply || reply->find(R"("status":true)") == std::string::npos) {
      state.SkipWithError(reply ? reply->c_str() : "search task failed");
      break;
    }
  }
  report(state, own, cpu_start);
}
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(3)->Threads(16);

}  // namespace
}  // namespace kestrova::semantic
