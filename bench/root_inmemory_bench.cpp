// The in-memory root on one keyspace holding a million records of 300-byte JSON values: insert, get and
// update, from one thread and from eight, next to a peer that keeps the same texts in the same sharded map
// without archiving them (the cost of the map alone). The keyspace is filled once; the resident memory that
// filling it took is reported per million records (memory_per_million).
//
// With several threads, Time is the wall-clock time divided by the operations of all threads and CPU is the
// process's CPU time per operation (the CPU cost of one request); items_per_second is the total rate.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "bench/support/inmemory_keyspace.hpp"
#include "bench/support/record_values.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"

namespace {

using kestrova::Key;
using kestrova::bench::run_here;
using kestrova::root_inmemory::InsertInput;
using kestrova::root_inmemory::RootInmemory;
using kestrova::root_inmemory::SharedText;

constexpr std::size_t kRecords = 1'000'000;
constexpr std::size_t kValueBytes = 300;
constexpr std::uint32_t kVolume = 77;

std::string value_of(std::uint64_t i) { return kestrova::bench::record_value(i, kValueBytes); }

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

struct World {
  World() {
    (void)root.add_new_store_and_keyspace("s", "bench", {kVolume}, true);
    kestrova::bench::register_inmemory_keyspace(structure, "s", "bench", kVolume);
    const std::uint64_t before = resident_bytes();
    keys.reserve(kRecords);
    run_here([this]() -> asio::awaitable<void> {
      for (std::uint64_t i = 0; i < kRecords; ++i) {
        InsertInput input{.store = store, .keyspace = keyspace, .value = value_of(i)};
        auto inserted = co_await root.insert_key_value_root_inmemory(std::move(input), *counter, structure);
        keys.push_back(inserted->key);
      }
    });
    filled_bytes = resident_bytes() - before;
  }

  kestrova::bench::ScratchDirectory directory{"root_bench"};
  RootInmemory root;
  kestrova::system_structure::inmemory_structure::SystemStructureInmemory structure;
  std::shared_ptr<kestrova::monotonic_counter::MonotonicCounter> counter = kestrova::bench::open_counter(directory.path());
  SharedText store = std::make_shared<const std::string>("s");
  SharedText keyspace = std::make_shared<const std::string>("bench");
  std::vector<Key> keys;
  std::uint64_t filled_bytes = 0;
};

World& world() {
  static World instance;
  return instance;
}

// The peer: the same texts under the same keys in one sharded map with the key maps' shard count.
struct Peer {
  Peer() : map(kestrova::static_values_global::MAP_SHARDS_AMOUNT()) {
    for (std::size_t i = 0; i < world().keys.size(); ++i) map.insert(world().keys[i], value_of(i));
  }
  kestrova::runtime::ShardedMap<Key, std::string, kestrova::KeyHash> map;
  std::atomic<std::uint64_t> inserted{0};
};

Peer& peer() {
  static Peer instance;
  return instance;
}

void finish(benchmark::State& state) { state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations())); }

void BM_Memory(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.keys.size());
  state.counters["memory_per_million_MiB"] =
      static_cast<double>(w.filled_bytes) / static_cast<double>(w.keys.size()) * 1e6 / (1 << 20);
  state.counters["bytes_per_record"] = static_cast<double>(w.filled_bytes) / static_cast<double>(w.keys.size());
}

// Every request carries its own copies of the names, as requests do.
SharedText own_copy(const SharedText& text) { return std::make_shared<const std::string>(*text); }

void BM_Insert(benchmark::State& state) {
  World& w = world();
  const std::string value = value_of(42);
  const SharedText store = own_copy(w.store);
  const SharedText keyspace = own_copy(w.keyspace);
  run_here([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      InsertInput input{.store = store, .keyspace = keyspace, .value = value};
      auto inserted = co_await w.root.insert_key_value_root_inmemory(std::move(input), *w.counter, w.structure);
      benchmark::DoNotOptimize(inserted);
    }
  });
  finish(state);
}

void BM_Get(benchmark::State& state) {
  World& w = world();
  std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()) + 1);
  for (auto _ : state) {
    auto value = w.root.get_value_root_inmemory("s", "bench", w.keys[random() % w.keys.size()], {});
    benchmark::DoNotOptimize(value);
  }
  finish(state);
}

void BM_Update(benchmark::State& state) {
  World& w = world();
  std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()) + 1);
  const SharedText store = own_copy(w.store);
  const SharedText keyspace = own_copy(w.keyspace);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string update = R"({"n":)" + std::to_string(++n) + "}";
    auto updated =
        w.root.update_item_root_inmemory(store, keyspace, w.keys[random() % w.keys.size()], update, std::nullopt, true);
    benchmark::DoNotOptimize(updated);
  }
  finish(state);
}

void BM_PeerInsert(benchmark::State& state) {
  Peer& p = peer();
  const std::string value = value_of(42);
  for (auto _ : state) benchmark::DoNotOptimize(p.map.insert((Key{1} << 100) | p.inserted++, value));
  finish(state);
}

void BM_PeerGet(benchmark::State& state) {
  Peer& p = peer();
  World& w = world();
  std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()) + 1);
  for (auto _ : state) benchmark::DoNotOptimize(p.map.get(w.keys[random() % w.keys.size()]));
  finish(state);
}

void shape(benchmark::internal::Benchmark* b, std::int64_t iterations) {
  b->MeasureProcessCPUTime()->UseRealTime()->Threads(1)->Threads(8)->Iterations(iterations);
}

BENCHMARK(BM_Memory)->Iterations(1);
BENCHMARK(BM_Insert)->Apply([](auto* b) { shape(b, 200'000); });
BENCHMARK(BM_Get)->Apply([](auto* b) { shape(b, 1'000'000); });
BENCHMARK(BM_Update)->Apply([](auto* b) { shape(b, 300'000); });
BENCHMARK(BM_PeerInsert)->Apply([](auto* b) { shape(b, 200'000); });
BENCHMARK(BM_PeerGet)->Apply([](auto* b) { shape(b, 1'000'000); });

}  // namespace
