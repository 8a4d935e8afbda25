// The expiry sweep removing a million in-memory records that all expire in the same second, on a runtime
// of 2 workers (the smallest machine the server targets; run under `taskset -c 0,1` to hold the process
// to two cores) and of 8, next to a peer that erases the same keys from a bare sharded map in one loop
// (the cost of the map alone). Meanwhile a probe on the same runtime wakes every millisecond and records
// how late it wakes: how long other requests would wait for a worker while the sweep runs
// (probe_max_late_ms, probe_p99_late_ms).
//
// Time is the wall-clock time of one sweep of the million records, CPU the process's CPU time for it;
// items_per_second is records removed per second.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_timer/functions.hpp"
#include "src/root_item/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"

namespace {

using kestrova::Key;
using kestrova::root_inmemory::RootInmemory;
using kestrova::root_inmemory::SharedText;
using kestrova::root_inmemory_timer::TimerInmemory;

constexpr std::size_t kRecords = 1'000'000;
constexpr std::uint32_t kVolume = 77;
constexpr std::uint32_t kDue = 1'800'000'000;

// Counts what the sweep hands on, as a pipeline that only queues would.
class CountingFollowUp : public kestrova::root_inmemory_timer::ExpiryFollowUp {
 public:
  asio::awaitable<void> record_expired(SharedText, SharedText, kestrova::root_inmemory::RemoveOutcome removed) override {
    count.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(removed);
    co_return;
  }
  std::atomic<std::uint64_t> count{0};
};

kestrova::root_inmemory::Record expiring_record() {
  kestrova::root_item::RootItem item;
  item.expiration_time = kDue;
  item.value = R"({"id":1,"name":"user","email":"user@example.com","tags":["alpha","beta"],"bio":")" +
               std::string(200, 'x') + "\"}";
  return std::move(*item.convert_to_bytes_zero_copy());
}

Key key_of(std::uint64_t i) { return (Key{i} << 64) | (Key{kVolume} << 32) | (i & 0xFFFFFFFF); }

// Fills "s"/"bench" with the million records and registers them all under the same second; "s"/"other"
// holds one record the probe reads.
void fill(kestrova::runtime::Runtime& runtime, RootInmemory& root, TimerInmemory& timer) {
  (void)root.add_new_store_and_keyspace("s", "bench", {kVolume}, true);
  (void)root.add_new_store_and_keyspace("s", "other", {kVolume}, true);
  const auto record = expiring_record();
  auto keys_map = *root.find_key_map("s", "bench", key_of(0));
  std::vector<Key> keys;
  keys.reserve(kRecords);
  for (std::uint64_t i = 0; i < kRecords; ++i) {
    keys.push_back(key_of(i));
    keys_map->insert(keys.back(), kestrova::root_inmemory::Record::copy_of(record.bytes()));
  }
  (*root.find_key_map("s", "other", key_of(0)))->insert(key_of(0), kestrova::root_inmemory::Record::copy_of(record.bytes()));
  (void)runtime.block_on(timer.push_keys_to_timer("s", "bench", kDue, std::move(keys)));
}

// Wakes every millisecond until stopped, recording how late each wake-up came.
asio::awaitable<std::vector<double>> probe(RootInmemory& root, std::atomic<bool>& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<double> late_ms;
  while (!stop.load()) {
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    late_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
    benchmark::DoNotOptimize(root.get_value_root_inmemory("s", "other", key_of(0), {}));
  }
  co_return late_ms;
}

void BM_SweepMillionDueRecords(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  double max_late = 0;
  double p99_late = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto runtime = std::move(*kestrova::runtime::Runtime::create(workers, workers));
    auto root = std::make_shared<RootInmemory>();
    auto timer = std::make_shared<TimerInmemory>();
    fill(*runtime, *root, *timer);
    auto follow_up = std::make_shared<CountingFollowUp>();
    kestrova::root_inmemory_timer::SweepContext context;
    context.root = root;
    context.timer = timer;
    context.configuration = std::make_shared<kestrova::configuration::SharedConfiguration>();
    context.permits = std::make_shared<kestrova::runtime::AsyncSemaphore>(kestrova::static_values_global::DEFAULT_PERMITS());
    context.flags = nullptr;
    context.structure = std::make_shared<kestrova::system_structure::inmemory_structure::SystemStructureInmemory>();
    context.follow_up = follow_up;
    context.workers = workers;
    std::atomic<bool> stop{false};
    auto probing = kestrova::runtime::spawn(runtime->executor(), probe(*root, stop));
    state.ResumeTiming();

    (void)runtime->block_on(kestrova::root_inmemory_timer::sweep_expired(context, kDue));

    state.PauseTiming();
    stop = true;
    auto late = runtime->block_on(probing.join()).value().value();
    std::sort(late.begin(), late.end());
    if (!late.empty()) {
      max_late = std::max(max_late, late.back());
      p99_late = std::max(p99_late, late[late.size() * 99 / 100]);
    }
    if (follow_up->count != kRecords || root->find_key_map("s", "bench", key_of(0)).value()->size() != 0) {
      state.SkipWithError("the sweep left records behind");
    }
    runtime->shutdown();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  state.counters["probe_max_late_ms"] = max_late;
  state.counters["probe_p99_late_ms"] = p99_late;
  state.counters["chunk_size"] = static_cast<double>(kestrova::static_values_global::DEFAULT_CHUNK_SIZE());
}

// The peer: the same keys erased from a bare sharded map with the key maps' shard count, in one loop.
void BM_PeerEraseMillion(benchmark::State& state) {
  const auto record = expiring_record();
  for (auto _ : state) {
    state.PauseTiming();
    kestrova::runtime::ShardedMap<Key, kestrova::root_inmemory::Record, kestrova::KeyHash> map(
        kestrova::static_values_global::MAP_SHARDS_AMOUNT());
    for (std::uint64_t i = 0; i < kRecords; ++i) map.insert(key_of(i), kestrova::root_inmemory::Record::copy_of(record.bytes()));
    state.ResumeTiming();
    for (std::uint64_t i = 0; i < kRecords; ++i) benchmark::DoNotOptimize(map.erase(key_of(i)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

BENCHMARK(BM_SweepMillionDueRecords)->Arg(2)->Arg(8)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerEraseMillion)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
