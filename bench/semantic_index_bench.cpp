// The two per-keyspace search indexes of semantic search, each beside the bare library it is built on,
// with the same settings, data and threads in the same run.
//
// BM_VectorIndex/ours|bare: 100,000 seeded unit vectors of 384 dimensions in Gaussian clusters of a hundred,
// the queries more of the same clusters (or the float32 vectors of the file named by
// KESTROVA_BENCH_VECTORS, 384 floats each, the last 1,000 the queries; a file that does not exist yet is
// first written with minilm's vectors of 101,000 generated sentences), added by 4 threads into a cosine
// HNSW index with FP8 storage, connectivity 16, expansion 64/64; then 1,000 queries one at a time.
//   build_s            wall time of the adds
//   recall_at_10       share of the exact top 10 (brute force over the float32 vectors) found
//   query_p50_us/p99   latency of one query of 10 neighbours
//   cpu_us_per_query   process CPU per query
//   bytes_per_vector   resident memory the index added, per vector (freed memory handed back first)
//   churn_s, recall_at_10_churned (ours): every key then given another of the vectors, by the same threads,
//                      and the recall of the same queries against the same exact top 10 under their new keys
// BM_KeywordIndex/ours|bare, persistent or in memory: 100,000 short generated documents (8 to 16 words
// of a 5,000-word Zipf vocabulary) written in batches of 256 with one commit each, as the embedder
// worker writes them; then 1,000 queries of 2 or 3 words, top 10.
//   build_s, query_p50_us/p99, cpu_us_per_query as above; bytes_per_document: the index directory's size
//   (persistent) or the resident memory it added (in memory), per document.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <usearch/index_dense.hpp>
#include <xapian.h>

#include "bench/support/inmemory_keyspace.hpp"
#include "bench/support/measure.hpp"
#include "bench/support/semantic_inputs.hpp"
#include "kestrova_external_utils/functions/cpus.hpp"
#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/embedding/model_files.hpp"
#include "src/semantic/keyword_index/keyword_index.hpp"
#include "src/semantic/vector_index/keyspace_vectors.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kestrova::Key;
using kestrova::bench::cpu_seconds;
using kestrova::bench::percentile;
using kestrova::bench::resident_bytes;
namespace us = unum::usearch;

constexpr std::size_t kDims = 384;
constexpr std::size_t kVectors = 100'000;
constexpr std::size_t kQueries = 1'000;
constexpr std::size_t kTopK = 10;
constexpr int kBuildThreads = 4;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<float> flattened(const std::vector<std::vector<float>>& vectors) {
  std::vector<float> out;
  out.reserve(vectors.size() * kDims);
  for (const auto& vector : vectors) out.insert(out.end(), vector.begin(), vector.end());
  return out;
}

std::vector<std::vector<float>> unflattened(const std::vector<float>& values) {
  std::vector<std::vector<float>> out;
  for (std::size_t first = 0; first < values.size(); first += kDims) {
    out.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(first),
                     values.begin() + static_cast<std::ptrdiff_t>(first + kDims));
  }
  return out;
}

// minilm's vectors of kVectors + kQueries generated sentences, written to `file` as float32 values.
void write_minilm_vectors(const std::filesystem::path& file) {
  namespace emb = kestrova::semantic::embedding;
  const auto cache = std::filesystem::temp_directory_path() / ("kestrova_index_bench_" + std::to_string(::getpid()));
  auto engine = emb::EmbeddingEngine::load_from(*emb::find_model("minilm"), cache, emb::installed_models_dir(),
                                                {.lanes = kestrova::functions::available_cpus(), .threads = 1});
  if (!engine) {
    std::fprintf(stderr, "minilm: %s\n", engine.error().to_string().c_str());
    std::abort();
  }
  const auto texts = kestrova::bench::generated_sentences(kVectors + kQueries, 5);
  // Written aside and renamed when complete, so that an interrupted run leaves no short file behind.
  const std::filesystem::path partial = file.string() + ".partial";
  std::ofstream out(partial, std::ios::binary);
  constexpr std::size_t kBatch = 256;
  for (std::size_t first = 0; first < texts.size(); first += kBatch) {
    auto vectors = (*engine)->embed_batch(std::span(texts).subspan(first, std::min(kBatch, texts.size() - first)));
    if (!vectors) std::abort();
    for (const auto& vector : *vectors) {
      out.write(reinterpret_cast<const char*>(vector.data()), static_cast<std::streamsize>(vector.size() * sizeof(float)));
    }
  }
  out.close();
  std::filesystem::rename(partial, file);
  std::filesystem::remove_all(cache);
}

struct VectorData {
  std::vector<float> base;
  std::vector<float> queries;
  std::vector<std::vector<std::size_t>> exact;  // per query, the true top kTopK
};

const VectorData& vector_data() {
  static const VectorData data = [] {
    VectorData d;
    if (const char* file = std::getenv("KESTROVA_BENCH_VECTORS")) {
      if (!std::filesystem::exists(file)) write_minilm_vectors(file);
      std::ifstream in(file, std::ios::binary);
      std::vector<float> all((std::filesystem::file_size(file)) / sizeof(float));
      in.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size() * sizeof(float)));
      // The last kQueries vectors of the file are the queries.
      const std::size_t count = all.size() / kDims;
      d.base.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>((count - kQueries) * kDims));
      d.queries.assign(all.begin() + static_cast<std::ptrdiff_t>((count - kQueries) * kDims), all.end());
    } else {
      // Gaussian clusters of a hundred, the queries more of the same clusters.
      d.base = flattened(kestrova::bench::clustered_unit_vectors(kVectors, kDims, kVectors / 100, 1, 0));
      d.queries = flattened(kestrova::bench::clustered_unit_vectors(kQueries, kDims, kVectors / 100, 1, 1));
    }
    d.exact = kestrova::bench::exact_top_k(unflattened(d.base), unflattened(d.queries), kTopK, kBuildThreads);
    return d;
  }();
  return data;
}

// The index under test as the benchmark drives it.
struct VectorSubject {
  virtual ~VectorSubject() = default;
  virtual void add(std::size_t id, const float* vector) = 0;
  virtual std::vector<std::size_t> search(const float* query) = 0;
};

struct OurVectors : VectorSubject {
  std::shared_ptr<kestrova::semantic::vector_index::KeyspaceVectors> index =
      *kestrova::semantic::vector_index::KeyspaceVectors::create(1, kDims);
  void add(std::size_t id, const float* vector) override {
    if (!index->upsert(Key{id}, std::span<const float>(vector, kDims))) std::abort();
  }
  std::vector<std::size_t> search(const float* query) override {
    std::vector<std::size_t> ids;
    const auto hits = index->search(std::span<const float>(query, kDims), kTopK);
    for (const auto& hit : *hits) ids.push_back(static_cast<std::size_t>(hit.first));
    return ids;
  }
};

// usearch as it comes: the same options, its own thread hand-out, capacity reserved once up front.
struct BareVectors : VectorSubject {
  us::index_dense_gt<std::uint64_t, std::uint32_t> index = [] {
    us::index_dense_config_t config(16, 64, 64);
    auto made = us::index_dense_gt<std::uint64_t, std::uint32_t>::make(
        us::metric_punned_t(kDims, us::metric_kind_t::cos_k, us::scalar_kind_t::e4m3_k), config);
    made.index.reserve(us::index_limits_t(kVectors, 2 * kestrova::functions::available_cpus()));
    return std::move(made.index);
  }();
  void add(std::size_t id, const float* vector) override {
    if (!index.add(id, vector)) std::abort();
  }
  std::vector<std::size_t> search(const float* query) override {
    auto found = index.search(query, kTopK);
    std::vector<std::size_t> ids;
    for (std::size_t i = 0; i < found.size(); ++i) ids.push_back(static_cast<std::size_t>(found[i].member.key));
    return ids;
  }
};

void BM_VectorIndex(benchmark::State& state) {
  const VectorData& data = vector_data();
  const std::size_t count = data.base.size() / kDims;
  for (auto _ : state) {
    kestrova::bench::release_free_memory();
    const std::size_t memory_before = resident_bytes();
    std::unique_ptr<VectorSubject> subject;
    if (state.range(0) == 1) subject = std::make_unique<OurVectors>();
    else subject = std::make_unique<BareVectors>();
    const auto build_start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kBuildThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t v = t; v < count; v += kBuildThreads) subject->add(v + 1, &data.base[v * kDims]);
      });
    }
    for (auto& thread : threads) thread.join();
    state.counters["build_s"] = seconds_since(build_start);
    // What the allocator holds freed (the arrays the graph left as it grew) is handed back first: the
    // figure is what the index keeps, not when the allocator gets round to returning it.
    kestrova::bench::release_free_memory();
    state.counters["bytes_per_vector"] = static_cast<double>(resident_bytes() - memory_before) / static_cast<double>(count);

    std::vector<double> latencies;
    std::size_t found = 0;
    const double cpu_before = cpu_seconds();
    for (std::size_t q = 0; q < kQueries; ++q) {
      const auto start = Clock::now();
      const auto ids = subject->search(&data.queries[q * kDims]);
      latencies.push_back(seconds_since(start) * 1e6);
      for (std::size_t truth : data.exact[q]) found += std::count(ids.begin(), ids.end(), truth + 1);
    }
    state.counters["cpu_us_per_query"] = (cpu_seconds() - cpu_before) / kQueries * 1e6;
    state.counters["query_p50_us"] = percentile(latencies, 0.5);
    state.counters["query_p99_us"] = percentile(latencies, 0.99);
    state.counters["recall_at_10"] = static_cast<double>(found) / (kQueries * kTopK);
    if (state.range(0) != 1) continue;

    // Every key given another vector of the set by the same threads, as updates leave the graph: key v + 1
    // then holds the vector at position (v + shift) % count, the one at position p is under key
    // (p - shift) % count + 1.
    const std::size_t shift = count / 2;
    const auto churn_start = Clock::now();
    threads.clear();
    for (int t = 0; t < kBuildThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t v = t; v < count; v += kBuildThreads) subject->add(v + 1, &data.base[((v + shift) % count) * kDims]);
      });
    }
    for (auto& thread : threads) thread.join();
    state.counters["churn_s"] = seconds_since(churn_start);
    found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
      const auto ids = subject->search(&data.queries[q * kDims]);
      for (std::size_t truth : data.exact[q]) found += std::count(ids.begin(), ids.end(), (truth + count - shift) % count + 1);
    }
    state.counters["recall_at_10_churned"] = static_cast<double>(found) / (kQueries * kTopK);
  }
}
BENCHMARK(BM_VectorIndex)->ArgName("ours")->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- Keyword index ----

constexpr std::size_t kDocuments = 100'000;
constexpr std::size_t kBatch = 256;

struct Corpus {
  std::vector<std::string> documents;
  std::vector<std::string> queries;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    std::mt19937 random(3);
    std::vector<std::string> words;
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(3, 9);
    for (int w = 0; w < 5000; ++w) {
      std::string word;
      for (int i = length(random); i > 0; --i) word.push_back(static_cast<char>(letter(random)));
      words.push_back(word);
    }
    std::vector<double> weights;
    for (std::size_t r = 1; r <= words.size(); ++r) weights.push_back(1.0 / static_cast<double>(r));
    std::discrete_distribution<std::size_t> zipf(weights.begin(), weights.end());
    auto text = [&](int n) {
      std::string out;
      for (int i = 0; i < n; ++i) out += (i ? " " : "") + words[zipf(random)];
      return out;
    };
    Corpus result;
    std::uniform_int_distribution<int> doc_words(8, 16);
    std::uniform_int_distribution<int> query_words(2, 3);
    for (std::size_t d = 0; d < kDocuments; ++d) result.documents.push_back(text(doc_words(random)));
    for (std::size_t q = 0; q < kQueries; ++q) result.queries.push_back(text(query_words(random)));
    return result;
  }();
  return c;
}

std::uintmax_t directory_bytes(const std::filesystem::path& path) {
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

struct KeywordSubject {
  virtual ~KeywordSubject() = default;
  virtual void write(std::size_t first, std::size_t count) = 0;
  virtual std::size_t search(const std::string& query) = 0;
};

struct OurKeywords : KeywordSubject {
  kestrova::semantic::keyword_index::KeywordIndex index;
  bool persistent;
  OurKeywords(const std::filesystem::path& wal, bool on_disk) : index(wal), persistent(on_disk) {}
  void write(std::size_t first, std::size_t count) override {
    std::vector<kestrova::semantic::keyword_index::KeywordItem> items;
    for (std::size_t d = first; d < first + count; ++d) items.emplace_back(Key{d + 1}, corpus().documents[d]);
    if (!index.upsert_batch("store", "keyspace", persistent, items)) std::abort();
  }
  std::size_t search(const std::string& query) override {
    return index.search("store", "keyspace", persistent, query, kTopK)->size();
  }
};

// Xapian as it comes: the same documents, terms and commits, one reader reopened after each batch.
struct BareKeywords : KeywordSubject {
  Xapian::WritableDatabase writer;
  Xapian::Database reader;
  explicit BareKeywords(const std::optional<std::filesystem::path>& path)
      : writer(path ? Xapian::WritableDatabase(path->string(), Xapian::DB_CREATE_OR_OPEN)
                    : Xapian::WritableDatabase(std::string(), Xapian::DB_BACKEND_INMEMORY)),
        reader(path ? Xapian::Database(path->string()) : Xapian::Database(writer)) {}
  void write(std::size_t first, std::size_t count) override {
    for (std::size_t d = first; d < first + count; ++d) {
      const std::string id = std::to_string(d + 1);
      Xapian::Document document;
      document.add_boolean_term("Q" + id);
      document.add_value(0, id);
      Xapian::TermGenerator generator;
      generator.set_document(document);
      generator.index_text(corpus().documents[d]);
      writer.replace_document("Q" + id, document);
    }
    writer.commit();
    reader.reopen();
  }
  std::size_t search(const std::string& query) override {
    Xapian::QueryParser parser;
    parser.set_database(reader);
    parser.set_default_op(Xapian::Query::OP_OR);
    Xapian::Enquire enquire(reader);
    enquire.set_query(parser.parse_query(query));
    const Xapian::MSet matches = enquire.get_mset(0, kTopK);
    std::size_t n = 0;
    for (auto match = matches.begin(); match != matches.end(); ++match) n += !match.get_document().get_value(0).empty();
    return n;
  }
};

void BM_KeywordIndex(benchmark::State& state) {
  const bool ours = state.range(0) == 1;
  const bool persistent = state.range(1) == 1;
  const Corpus& c = corpus();
  kestrova::bench::ScratchDirectory scratch("keyword_bench");
  for (auto _ : state) {
    kestrova::bench::release_free_memory();
    const std::size_t memory_before = resident_bytes();
    std::unique_ptr<KeywordSubject> subject;
    std::filesystem::path directory;
    if (ours) {
      auto our = std::make_unique<OurKeywords>(scratch.path() / "__embed_wal__", persistent);
      directory = our->index.directory("store", "keyspace");
      subject = std::move(our);
    } else {
      directory = scratch.path() / "bare";
      subject = std::make_unique<BareKeywords>(persistent ? std::optional(directory) : std::nullopt);
    }
    const auto build_start = Clock::now();
    for (std::size_t first = 0; first < kDocuments; first += kBatch) subject->write(first, std::min(kBatch, kDocuments - first));
    state.counters["build_s"] = seconds_since(build_start);
    state.counters["bytes_per_document"] =
        static_cast<double>(persistent ? directory_bytes(directory) : resident_bytes() - memory_before) / kDocuments;

    std::vector<double> latencies;
    std::size_t hits = 0;
    const double cpu_before = cpu_seconds();
    for (const std::string& query : c.queries) {
      const auto start = Clock::now();
      hits += subject->search(query);
      latencies.push_back(seconds_since(start) * 1e6);
    }
    state.counters["cpu_us_per_query"] = (cpu_seconds() - cpu_before) / kQueries * 1e6;
    state.counters["query_p50_us"] = percentile(latencies, 0.5);
    state.counters["query_p99_us"] = percentile(latencies, 0.99);
    state.counters["hits_per_query"] = static_cast<double>(hits) / kQueries;
  }
}
BENCHMARK(BM_KeywordIndex)
    ->ArgNames({"ours", "persistent"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
