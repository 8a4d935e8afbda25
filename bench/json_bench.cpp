// Reading and writing JSON: the project's reader and writer next to nlohmann's parse and dump, on a
// typical request-sized record and on a 1 MiB document. Throughput is reported as bytes per second of
// JSON text.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/parse.hpp"
#include "kestrova_external_utils/json/writer.hpp"

namespace {

// About 300 bytes: the shape of a data request carrying a small record.
const std::string& record_text() {
  // Built on the first call and kept for the process, so every benchmark gets a reference to the
  // same bytes. The key has 39 digits, too many for a 64-bit integer, and so travels as a string;
  // the escaped quote in the last credential makes a reader unescape at least once.
  static const std::string text =
      R"({"command":"insert_value","store":"inventory","keyspace":"parts","key":"340282366920938463463374607431768211455",)"
      R"("value":{"name":"bearing 6204-2RS","price":4.75,"stock":1200,"tags":["steel","sealed"],"dims":{"d":20,"D":47,)"
      R"("B":14}},"ttl":0,"wait_for_index":false,"credentials":["owner","s3cr\"et"]})";
  return text;
}

// About 1 MiB: an array of mixed records with escapes, non-ASCII text, integers, doubles and nesting.
const std::string& large_text() {
  static const std::string text = [] {
    std::string out = "[";
    // The size is tested before an element is added, so the text ends slightly past 1,048,576
    // bytes, by at most one element and the closing bracket.
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i != 0) out += ',';
      out += R"({"id":)" + std::to_string(i * 7919) + R"(,"name":"item \")" + std::to_string(i) +
             R"(\" caf\u00e9 ☕","score":)" + std::to_string(i * 0.37) +
             R"(,"ok":true,"parent":null,"path":["a","b",")" + std::to_string(i % 97) +
             R"("],"geo":{"lat":-33.8688,"lon":151.2093,"alt":)" + std::to_string(-i) + "}}";
    }
    out += "]";
    return out;
  }();
  return text;
}

void parse_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = kestrova::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_ours(benchmark::State& state, const std::string& text) {
  // Both writers serialise a tree built by the same parser, before the timed loop starts.
  const nlohmann::json value = nlohmann::json::parse(text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string each pass makes this writer pay for its buffer's growth, as dump does below.
    std::string out;
    if (!kestrova::json::write_value(out, value)) state.SkipWithError("write failed");
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void write_nlohmann(benchmark::State& state, const std::string& text) {
  const nlohmann::json value = nlohmann::json::parse(text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = value.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The text is an argument, so building it on first use finishes before timing begins.
void BM_ParseRecord_Kestrova(benchmark::State& state) { parse_ours(state, record_text()); }
void BM_ParseRecord_Nlohmann(benchmark::State& state) { parse_nlohmann(state, record_text()); }
void BM_ParseLarge_Kestrova(benchmark::State& state) { parse_ours(state, large_text()); }
void BM_ParseLarge_Nlohmann(benchmark::State& state) { parse_nlohmann(state, large_text()); }
void BM_WriteRecord_Kestrova(benchmark::State& state) { write_ours(state, record_text()); }
void BM_WriteRecord_Nlohmann(benchmark::State& state) { write_nlohmann(state, record_text()); }
void BM_WriteLarge_Kestrova(benchmark::State& state) { write_ours(state, large_text()); }
void BM_WriteLarge_Nlohmann(benchmark::State& state) { write_nlohmann(state, large_text()); }

// Registration order is run order, which puts each pair's results on adjacent rows.
BENCHMARK(BM_ParseRecord_Kestrova);
BENCHMARK(BM_ParseRecord_Nlohmann);
BENCHMARK(BM_ParseLarge_Kestrova);
BENCHMARK(BM_ParseLarge_Nlohmann);
BENCHMARK(BM_WriteRecord_Kestrova);
BENCHMARK(BM_WriteRecord_Nlohmann);
BENCHMARK(BM_WriteLarge_Kestrova);
BENCHMARK(BM_WriteLarge_Nlohmann);

}  // namespace
