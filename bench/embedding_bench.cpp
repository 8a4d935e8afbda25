// Embedding throughput: 1,024 texts through our engine (tokenising, grouping by length, batching, pooling,
// normalising), handed over 256 at a time as the embedder worker hands over one cycle's texts, and
// through bare onnxruntime sessions of the same model file fed the same token ids, grouped by length
// the same way, in the same run on the same CPUs; plus the write hook's CPU per insert into an enrolled
// keyspace (the log append included).
// Texts (TEXTS=records, the default, or words60): 300-byte JSON records shaped like a user profile (about
// 40 tokens each), or 60-word texts over a small vocabulary (about 75 tokens).
// Configurations, N = the CPUs this process may run on (pin it with taskset):
//   ours/lanes:N/threads:1     the server's bulk engine: N single-thread lanes over one session
//   ours/lanes:1/threads:6     one session on 6 intra-op threads, batches of 64 (the former set-up)
//   bare/sessions:N/threads:1/batch:B   N single-thread sessions side by side, batches of B
//   bare/sessions:1/threads:N/batch:64  one session on N intra-op threads
// Figures: items_per_second = texts (or inserts) per second; cpu_us_per_item counts every thread of the
// process (getrusage), not only the benchmark's own.
// Run: taskset -c 2-9 build/release/bench/embedding_bench   (MODEL=bge-small to switch model; run it five
// times in a row so that ours and bare alternate over the rounds, and report the load average)
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include "bench/support/bare_onnx.hpp"
#include "bench/support/measure.hpp"
#include "bench/support/record_values.hpp"
#include "kestrova_external_utils/functions/cpus.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/embedding/model_files.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/tasks/structure.hpp"
#include "src/semantic_hooks/functions.hpp"

namespace kestrova::semantic::embedding {
namespace {

using bench::cpu_seconds;

constexpr std::size_t kTexts = 1024;
constexpr std::size_t kCycle = 256;

std::string model_key() {
  const char* key = std::getenv("MODEL");
  return key ? key : "minilm";
}

const std::filesystem::path& scratch() {
  static const auto dir = std::filesystem::temp_directory_path() / ("kestrova_embedding_bench_" + std::to_string(::getpid()));
  return dir;
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> made = [] {
    std::vector<std::string> out;
    const char* kind = std::getenv("TEXTS");
    if (kind == nullptr || std::string_view(kind) == "records") {
      for (std::size_t i = 0; i < kTexts; ++i) out.push_back(bench::record_value(1'000'000 + i * 7919));
      return out;
    }
    static const char* words[] = {"the",    "quick", "brown", "fox",   "jumps",  "over",   "lazy",  "dog",
                                  "market", "fell",  "today", "man",   "eating", "bread",  "piece", "food",
                                  "river",  "bank",  "money", "garden", "green", "house", "window", "light"};
    std::mt19937 random(7);
    for (std::size_t i = 0; i < kTexts; ++i) {
      std::string text;
      for (int w = 0; w < 60; ++w) text += std::string(w ? " " : "") + words[random() % std::size(words)];
      out.push_back(text + ".");
    }
    return out;
  }();
  return made;
}

void report(benchmark::State& state, double wall, double cpu) {
  state.counters["items_per_second"] = static_cast<double>(kTexts) / wall;
  state.counters["cpu_us_per_item"] = cpu * 1e6 / static_cast<double>(kTexts);
}

void ours(benchmark::State& state) {
  const EngineThreads threads{static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1))};
  auto engine = EmbeddingEngine::load_from(*find_model(model_key()), scratch() / model_key(), installed_models_dir(), threads);
  if (!engine) {
    state.SkipWithError(engine.error().to_string().c_str());
    return;
  }
  const auto& all = texts();
  double wall = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < all.size(); i += kCycle) {
      auto vectors = (*engine)->embed_batch(std::span(all).subspan(i, std::min(kCycle, all.size() - i)));
      if (!vectors) {
        state.SkipWithError(vectors.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(vectors);
    }
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpu_seconds() - cpu_start;
  }
  report(state, wall, cpu);
}

void bare(benchmark::State& state) {
  std::vector<std::unique_ptr<bench::BareOnnxModel>> sessions;
  for (std::int64_t s = 0; s < state.range(0); ++s) {
    auto model = bench::BareOnnxModel::open(model_key(), static_cast<int>(state.range(1)));
    if (!model) {
      state.SkipWithError(model.error().c_str());
      return;
    }
    sessions.push_back(std::move(*model));
  }
  // Token ids prepared outside the timing.
  auto batches = sessions.front()->prepare(texts(), static_cast<std::size_t>(state.range(2)), true);
  double wall = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (auto failed = bench::run_side_by_side(sessions, batches)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpu_seconds() - cpu_start;
  }
  report(state, wall, cpu);
}

const auto kCpus = static_cast<std::int64_t>(functions::available_cpus());

// Ours and bare alternate so both see the same machine load.
BENCHMARK(ours)->ArgNames({"lanes", "threads"})->Args({kCpus, 1})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(bare)->ArgNames({"sessions", "threads", "batch"})->Args({kCpus, 1, 8})->Args({kCpus, 1, 16})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(ours)->ArgNames({"lanes", "threads"})->Args({kCpus, 1})->Args({1, 6})->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(bare)->ArgNames({"sessions", "threads", "batch"})->Args({1, kCpus, 64})->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kSecond);

asio::awaitable<void> insert_all(state::SemanticState* semantic, std::shared_ptr<const std::string> store,
                                 std::shared_ptr<const std::string> keyspace, int count) {
  for (int i = 0; i < count; ++i) {
    std::vector<std::optional<value_types::IndexValue>> values;
    values.push_back(value_types::IndexValue::raw(R"({"title":"Red bike with a basket","price":120})"));
    std::vector<Key> keys{static_cast<Key>(i)};
    co_await semantic_hooks::embed_on_write(semantic, store, keyspace, std::move(keys), std::move(values));
  }
}

// The write hook for one inserted record of an enrolled keyspace: extract the text, take a number, append
// to the log, queue. A consumer drains the queue between rounds, outside the measured CPU.
void write_hook(benchmark::State& state) {
  auto runtime = std::move(*runtime::Runtime::create(1, 1));
  auto semantic = state::SemanticState::initialize(scratch() / "wal");
  semantic->tasks->register_consumer();
  vector_index::SemanticConfig config;
  config.model_key = std::make_shared<const std::string>("minilm");
  config.model_id = 1;
  config.dim = 384;
  config.field = state.range(0) ? std::optional<std::string>("title") : std::nullopt;
  semantic->vector_index.set_config("shop", "items", config);
  const auto store = std::make_shared<const std::string>("shop");
  const auto keyspace = std::make_shared<const std::string>(state.range(1) ? "items" : "unenrolled");
  constexpr int kInserts = 10000;
  double cpu = 0;
  for (auto _ : state) {
    const double start = cpu_seconds();
    (void)runtime->block_on(insert_all(semantic.get(), store, keyspace, kInserts));
    cpu += cpu_seconds() - start;
    state.PauseTiming();
    std::vector<std::uint64_t> done;
    while (auto task = semantic->tasks->pop_add()) done.push_back(task->seq);
    semantic->tasks->complete_live(done);
    semantic->tasks->checkpoint();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInserts);
  state.counters["cpu_us_per_item"] = cpu * 1e6 / (state.iterations() * kInserts);
  runtime->shutdown();
}
// Arguments: field configured, keyspace enrolled (0: the hook's early return, the baseline).
BENCHMARK(write_hook)->Args({1, 1})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(5);

struct Cleanup {
  ~Cleanup() { std::filesystem::remove_all(scratch()); }
} cleanup;

}  // namespace
}  // namespace kestrova::semantic::embedding
