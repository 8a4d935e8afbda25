// The read and lookup commands in process, on one in-memory keyspace of a million 300-byte records whose
// field "group" is indexed with ten records per value: "get_value" for a random key and "lookup_keys" with
// one value criterion (ten matches), each next to its peer, the root read or the index search it rests
// on, so the difference is what the command adds (key parsing, planning, windowing, the reply text).
// Each command runs as one coroutine on the calling thread; CPU is the time per request.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "bench/support/inmemory_keyspace.hpp"
#include "src/crud/lookup/functions.hpp"
#include "src/crud/lookup/index_searches.hpp"
#include "src/crud/pipeline_follow_up.hpp"
#include "src/crud/read/functions.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/tasks/counting/structure.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/timering/structure.hpp"

namespace {

using kestrova::Key;
using kestrova::bench::run_here;
using kestrova::server::requests::store::StoreRequest;
namespace root_inmemory = kestrova::root_inmemory;
namespace index = kestrova::root_inmemory_index;

constexpr std::size_t kRecords = 1'000'000;
constexpr std::size_t kPerGroup = 10;
constexpr std::size_t kValueBytes = 300;
constexpr std::uint32_t kVolume = 77;

std::string value_of(std::uint64_t i) {
  std::string text = R"({"id":)" + std::to_string(i) + R"(,"group":)" + std::to_string(i / kPerGroup) +
                     R"(,"name":"user-)" + std::to_string(i) + R"(","bio":")";
  text.append(kValueBytes - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

struct World {
  World() {
    (void)root.add_new_store_and_keyspace("s", "bench", {kVolume}, true);
    index_inmemory.add_new_store_and_keyspace("s", "bench");
    kestrova::bench::register_inmemory_keyspace(structure, "s", "bench", kVolume);
    keys.reserve(kRecords);
    run_here([this]() -> asio::awaitable<void> {
      for (std::uint64_t i = 0; i < kRecords; ++i) {
        root_inmemory::InsertInput input{.store = request.store, .keyspace = request.keyspace, .value = value_of(i)};
        auto inserted = co_await root.insert_key_value_root_inmemory(std::move(input), *counter, structure);
        keys.push_back(inserted->key);
      }
    });
    // The value index as the indexer would have filed it.
    auto entries = root_inmemory::find_keyspace_level(index_inmemory.index_kv, "s", "bench");
    for (std::size_t group = 0; group < kRecords / kPerGroup; ++group) {
      const auto entry = kestrova::value_types::IndexEntry::number_entry(static_cast<std::int64_t>(group));
      index::CompactKeySet group_keys;
      for (std::size_t i = group * kPerGroup; i < (group + 1) * kPerGroup; ++i) group_keys.insert(keys[i]);
      entries->insert(entry, index::EntryMembers{{"group", std::move(group_keys)}});
    }
  }

  kestrova::bench::ScratchDirectory directory{"crud_bench"};
  std::shared_ptr<kestrova::monotonic_counter::MonotonicCounter> counter = kestrova::bench::open_counter(directory.path());
  root_inmemory::RootInmemory root;
  index::IndexInmemory index_inmemory;
  kestrova::root_persistent::RootPersistent persistent{directory.path() / "data"};
  kestrova::system_structure::inmemory_structure::SystemStructureInmemory structure;
  // Reads hand nothing on in steady state; stale lookups queue their removals into queues nobody drains.
  // Reads upsert no client vectors: the vector store needs no roots.
  kestrova::crud::PipelineFollowUp follow_up{kestrova::server::ServerArgsMainArgs{
      .timer_inmemory = std::make_shared<kestrova::root_inmemory_timer::TimerInmemory>(),
      .index_inmemory = std::make_shared<index::IndexInmemory>(),
      .index_tasks = std::make_shared<kestrova::tasks::indexing::IndexTasks>(),
      .timer_tasks = std::make_shared<kestrova::tasks::timering::TimerTasks>(),
      .counting_tasks = std::make_shared<kestrova::tasks::counting::CountingTasks>()}};
  // The server's handles over the members above, which they do not own.
  kestrova::server::ServerArgsMainArgs handles{
      .root_persistent = std::shared_ptr<kestrova::root_persistent::RootPersistent>(std::shared_ptr<void>(), &persistent),
      .root_inmemory = std::shared_ptr<root_inmemory::RootInmemory>(std::shared_ptr<void>(), &root),
      .follow_up = std::shared_ptr<kestrova::crud::FollowUp>(std::shared_ptr<void>(), &follow_up)};
  kestrova::crud::lookup::IndexInmemorySearches searches{index_inmemory};
  StoreRequest request = [] {
    StoreRequest r;
    r.store = std::make_shared<const std::string>("s");
    r.keyspace = std::make_shared<const std::string>("bench");
    return r;
  }();
  std::vector<Key> keys;
};

World& world() {
  static World instance;
  return instance;
}

void BM_get_value(benchmark::State& state) {
  World& w = world();
  std::mt19937_64 random(1);
  StoreRequest r = w.request;
  for (auto _ : state) {
    r.key = kestrova::key_to_string(w.keys[random() % kRecords]);
    run_here([&]() -> asio::awaitable<void> {
      benchmark::DoNotOptimize(co_await kestrova::crud::read::get_value(r, w.handles));
    });
  }
}

void BM_get_value_peer_root_read(benchmark::State& state) {
  World& w = world();
  std::mt19937_64 random(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.root.get_value_root_inmemory("s", "bench", w.keys[random() % kRecords], {}));
  }
}

void BM_lookup_keys(benchmark::State& state) {
  World& w = world();
  std::mt19937_64 random(2);
  StoreRequest r = w.request;
  for (auto _ : state) {
    r.search_criteria = R"({"group":)" + std::to_string(random() % (kRecords / kPerGroup)) + "}";
    run_here([&]() -> asio::awaitable<void> {
      benchmark::DoNotOptimize(co_await kestrova::crud::lookup::search_keys(r, w.handles, w.searches));
    });
  }
}

void BM_lookup_keys_peer_index_search(benchmark::State& state) {
  World& w = world();
  std::mt19937_64 random(2);
  for (auto _ : state) {
    const nlohmann::json criteria{{"group", random() % (kRecords / kPerGroup)}};
    benchmark::DoNotOptimize(w.searches.search_kv(criteria, "s", "bench"));
  }
}

BENCHMARK(BM_get_value)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_get_value_peer_root_read)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_lookup_keys)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_lookup_keys_peer_index_search)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
