// Embedding throughput: 1,000 ten-word sentences through our engine (tokenising, batching by 64,
// pooling, normalising) and through a bare onnxruntime session of the same model file fed the same token
// ids, on the same number of threads, in the same run; plus the write hook's CPU per insert into an
// enrolled keyspace (the log append included) and the model's resident memory.
// Figures: items_per_second = sentences (or inserts) per second; cpu_us_per_item counts every thread of
// the process (getrusage), not only the benchmark's own.
// Run: build/release/bench/embedding_bench [--benchmark_filter=...]   (MODEL=bge-small to switch model)
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include "bench/support/bare_onnx.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/embedding/model_files.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/tasks/structure.hpp"
#include "src/semantic_hooks/functions.hpp"

namespace kestrova::semantic::embedding {
namespace {

std::string model_key() {
  const char* key = std::getenv("MODEL");
  return key ? key : "minilm";
}

const std::filesystem::path& scratch() {
  static const auto dir = std::filesystem::temp_directory_path() / ("kestrova_embedding_bench_" + std::to_string(::getpid()));
  return dir;
}

std::vector<std::string> sentences() {
  static const char* words[] = {"the",   "quick", "brown",  "fox",    "jumps", "over",  "lazy",   "dog",
                                "market", "fell",  "today",  "man",    "eating", "bread", "piece",  "food",
                                "river", "bank",  "money",  "garden", "green", "house", "window", "light"};
  std::mt19937 random(7);
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    std::string sentence;
    for (int w = 0; w < 10; ++w) sentence += std::string(w ? " " : "") + words[random() % std::size(words)];
    out.push_back(sentence + ".");
  }
  return out;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

void ours(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto batch = static_cast<std::size_t>(state.range(1));
  const long before = resident_kib();
  auto engine = EmbeddingEngine::load_from(*find_model(model_key()), scratch() / model_key(), installed_models_dir(), threads);
  if (!engine) {
    state.SkipWithError(engine.error().to_string().c_str());
    return;
  }
  state.counters["rss_mib_model"] = (resident_kib() - before) / 1024.0;
  const auto texts = sentences();
  double cpu = 0;
  for (auto _ : state) {
    const double start = cpu_seconds();
    for (std::size_t i = 0; i < texts.size(); i += batch) {
      auto vectors = (*engine)->embed_batch(std::span(texts).subspan(i, std::min(batch, texts.size() - i)));
      benchmark::DoNotOptimize(vectors);
    }
    cpu += cpu_seconds() - start;
  }
  state.SetItemsProcessed(state.iterations() * texts.size());
  state.counters["cpu_us_per_item"] = cpu * 1e6 / (state.iterations() * texts.size());
}

void bare(benchmark::State& state) {
  auto model = bench::BareOnnxModel::open(model_key(), static_cast<int>(state.range(0)));
  if (!model) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  const auto texts = sentences();
  // Token ids prepared outside the timing.
  auto batches = (*model)->prepare(texts, static_cast<std::size_t>(state.range(1)));
  double cpu = 0;
  for (auto _ : state) {
    const double start = cpu_seconds();
    if (auto failed = (*model)->run(batches)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    cpu += cpu_seconds() - start;
  }
  state.SetItemsProcessed(state.iterations() * texts.size());
  state.counters["cpu_us_per_item"] = cpu * 1e6 / (state.iterations() * texts.size());
}

// Arguments: threads, batch size. Ours and bare alternate so both see the same machine load.
BENCHMARK(ours)->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(bare)->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(ours)->Args({1, 64})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(bare)->Args({1, 64})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ours)->Args({4, 64})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(bare)->Args({4, 64})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
