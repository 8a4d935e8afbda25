// The background pipeline under a sustained write load, without the network: 16 tasks stand for 16
// connections, each inserting 300-byte records into one in-memory keyspace and handing on what a single
// insert hands on (its value-index work and a usage increase), while the indexer and volume accounting run
// as they do in the server. Next to it, the peer: the same inserts with nothing handed on, the cost of the
// root alone.
//   inserts_per_second   sustained rate over the run
//   cpu_us_per_insert    process CPU time per insert (all threads)
//   max_index_depth      largest number of queued index items seen (sampled every 5 ms)
//   max_count_depth      the same for the count queue
//   lag_p50_ms/p99_ms    from queueing an insert's index work until a value lookup finds it: one client looks
//                        up the latest of every 256th insert, retrying every 0.5 ms, while the writers go on
//   drain_ms             after the writers stop, until the index queues are empty
// BM_FileQueuedInserts: the in-memory indexer alone, filing what inserts queued: rounds of 50,000 inserts of
// bench/compare_redis.sh's records (a distinct "id", a "group" ten records share, a padding every record
// shares) are stored and their value-index work queued, then the indexer's value processor drains the
// queue, turn after turn, while nothing else runs. The index grows over the rounds, as it does under a
// fill, and only the drains are timed.
//   cpu_us_per_record    process CPU time of the drains per record filed
// BM_PersistentWait: persistent index work with the write-ahead log on disk and a wait for it after every
// item, as a write with wait_for_index does (no persistent keyspace keeps index trees yet, so the indexer
// finishes the items without writing trees): rate and p50/p99 of the wait.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/support/inmemory_keyspace.hpp"
#include "bench/support/measure.hpp"
#include "bench/support/record_values.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/flags/structure.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/tasks/counting/functions.hpp"
#include "src/tasks/counting/structure.hpp"
#include "src/tasks/indexing/functions.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_persistent/functions.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_inmemory/functions.hpp"
#include "src/tasks/indexing/wal.hpp"

namespace {

namespace g = kestrova::static_values_global;
using Clock = std::chrono::steady_clock;
using kestrova::Key;
using kestrova::runtime::JoinHandle;
using kestrova::bench::cpu_seconds;
using kestrova::bench::percentile;

constexpr std::size_t kValueBytes = 300;
constexpr auto kRun = std::chrono::seconds(3);
constexpr int kConnections = 16;
constexpr std::uint64_t kSampleEvery = 256;

std::string value_of(std::uint64_t i) { return kestrova::bench::record_value(i, kValueBytes); }

asio::awaitable<void> sleep(std::chrono::microseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The server's shared state for one keyspace, with the indexer and volume accounting running.
struct Pipeline {
  Pipeline() {
    runtime = std::move(*kestrova::runtime::Runtime::create(g::RUNTIMEWORKERS(), 2 * g::RUNTIMEWORKERS()));
    counter = kestrova::bench::open_counter(directory.path());
    const std::uint32_t volume = 77;
    (void)root->add_new_store_and_keyspace("s", "bench", {0, volume}, true);
    kestrova::bench::register_inmemory_keyspace(*structure, "s", "bench", volume);
    flags = std::make_shared<kestrova::flags::Flags>(kestrova::flags::StoredFlags{}, (directory.path() / "flags").string());
    permits = std::make_shared<kestrova::runtime::AsyncSemaphore>(
        std::max<std::uint64_t>(1, (g::DEFAULT_PERMITS() + 5) / 10));
  }

  void start(bool with_wal) {
    if (with_wal) tasks->wal = *kestrova::tasks::indexing::IndexWal::open(directory.path() / "wal");
    const auto executor = runtime->executor();
    indexer.emplace(kestrova::runtime::spawn(
        executor, kestrova::tasks::indexing::run_indexer(
                      index, root,
                      kestrova::tasks::indexing::utils::index_tasks_operation_persistent::index_processors(
                          std::make_shared<kestrova::root_persistent::RootPersistent>(directory.path() / "data"),
                          persistent),
                      tasks, permits, flags)));
    kestrova::tasks::counting::CountingSettings settings;
    settings.persistent_structure_path = (directory.path() / "structure_persistent.qzel").string();
    accounting.emplace(kestrova::runtime::spawn(
        executor, kestrova::tasks::counting::run_counting(counting, structure, root, persistent, nullptr, flags,
                                                          settings)));
  }

  ~Pipeline() {
    flags->stop();
    if (indexer) (void)runtime->block_on(indexer->join());
    if (accounting) (void)runtime->block_on(accounting->join());
    runtime->shutdown();
  }

  kestrova::bench::ScratchDirectory directory{"indexer_bench"};
  std::unique_ptr<kestrova::runtime::Runtime> runtime;
  std::shared_ptr<kestrova::monotonic_counter::MonotonicCounter> counter;
  std::shared_ptr<kestrova::root_inmemory::RootInmemory> root = std::make_shared<kestrova::root_inmemory::RootInmemory>();
  std::shared_ptr<kestrova::system_structure::inmemory_structure::SystemStructureInmemory> structure =
      std::make_shared<kestrova::system_structure::inmemory_structure::SystemStructureInmemory>();
  std::shared_ptr<kestrova::system_structure::persistent_structure::SystemStructurePersisted> persistent =
      std::make_shared<kestrova::system_structure::persistent_structure::SystemStructurePersisted>();
  std::shared_ptr<kestrova::tasks::indexing::IndexTasks> tasks = std::make_shared<kestrova::tasks::indexing::IndexTasks>();
  std::shared_ptr<kestrova::tasks::counting::CountingTasks> counting =
      std::make_shared<kestrova::tasks::counting::CountingTasks>();
  std::shared_ptr<kestrova::root_inmemory_index::IndexInmemory> index =
      std::make_shared<kestrova::root_inmemory_index::IndexInmemory>();
  std::shared_ptr<kestrova::runtime::AsyncSemaphore> permits;
  std::shared_ptr<kestrova::flags::Flags> flags;
  std::optional<JoinHandle<void>> indexer;
  std::optional<JoinHandle<void>> accounting;
};

struct Tally {
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<std::uint64_t> inserts{0};
  std::atomic<std::uint64_t> failures{0};
  std::mutex mutex;
  // The latest sampled insert whose index work was queued, not yet taken by the prober.
  std::optional<std::pair<std::uint64_t, Clock::time_point>> sample;
  std::vector<double> lags_ms;
};

// One connection: inserts until the deadline, handing on the work a single insert hands on.
asio::awaitable<void> connection(Pipeline* p, Tally* tally, Clock::time_point deadline, bool hand_on) {
  const auto store = std::make_shared<const std::string>("s");
  const auto keyspace = std::make_shared<const std::string>("bench");
  while (Clock::now() < deadline) {
    const std::uint64_t id = tally->next_id.fetch_add(1);
    kestrova::root_inmemory::InsertInput input{.store = store, .keyspace = keyspace, .value = value_of(id)};
    auto inserted = co_await p->root->insert_key_value_root_inmemory(std::move(input), *p->counter, *p->structure);
    if (!inserted) {
      tally->failures.fetch_add(1);
      continue;
    }
    tally->inserts.fetch_add(1);
    if (!hand_on) continue;
    const auto queued = Clock::now();
    std::vector<std::optional<kestrova::value_types::IndexValue>> values{std::move(inserted->index_value)};
    std::vector<Key> keys{inserted->key};
    co_await p->tasks->add_task_for_kv(store, keyspace, std::move(values), std::move(keys), false);
    p->counting->add_increase_inmemory_task(store, keyspace, inserted->size, false, std::nullopt);
    if (id % kSampleEvery != 0) continue;
    std::lock_guard lock(tally->mutex);
    tally->sample = {id, queued};
  }
}

// A client that looks up the latest sampled record right after its write, retrying every 0.5 ms until
// the index finds it (at most 10 s per lookup), one lookup at a time, until the writers have stopped.
asio::awaitable<void> prober(Pipeline* p, Tally* tally, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    std::optional<std::pair<std::uint64_t, Clock::time_point>> sample;
    {
      std::lock_guard lock(tally->mutex);
      sample.swap(tally->sample);
    }
    if (!sample) {
      co_await sleep(std::chrono::microseconds(500));
      continue;
    }
    const nlohmann::json criteria{{"id", sample->first}};
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto found = p->index->search_kv(criteria, "s", "bench");
      if ((found && !found->empty()) || Clock::now() > give_up) break;
      co_await sleep(std::chrono::microseconds(500));
    }
    const double lag = std::chrono::duration<double, std::milli>(Clock::now() - sample->second).count();
    std::lock_guard lock(tally->mutex);
    tally->lags_ms.push_back(lag);
  }
}

struct Depths {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> index{0};
  std::atomic<std::size_t> count{0};
};

asio::awaitable<void> watch_depths(Pipeline* p, Depths* depths) {
  while (!depths->stop.load()) {
    depths->index.store(std::max(depths->index.load(), p->tasks->total_depth()));
    depths->count.store(std::max(depths->count.load(), p->counting->task_increase_inmemory.size()));
    co_await sleep(std::chrono::milliseconds(5));
  }
}

void BM_IndexedInsert(benchmark::State& state) {
  const bool hand_on = state.range(0) != 0;
  for (auto _ : state) {
    Pipeline p;
    p.start(false);
    Tally tally;
    Depths depths;
    const auto executor = p.runtime->executor();
    auto watcher = kestrova::runtime::spawn(executor, watch_depths(&p, &depths));
    const double cpu_before = cpu_seconds();
    const auto started = Clock::now();
    std::vector<JoinHandle<void>> connections;
    for (int i = 0; i < kConnections; ++i) {
      connections.push_back(kestrova::runtime::spawn(executor, connection(&p, &tally, started + kRun, hand_on)));
    }
    auto lookups = kestrova::runtime::spawn(executor, prober(&p, &tally, started + kRun));
    for (auto& c : connections) (void)p.runtime->block_on(c.join());
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = cpu_seconds() - cpu_before;
    const auto stopped = Clock::now();
    while (p.tasks->total_depth() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double drain = std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
    depths.stop = true;
    (void)p.runtime->block_on(watcher.join());
    (void)p.runtime->block_on(lookups.join());

    const double inserts = static_cast<double>(tally.inserts.load());
    state.counters["inserts_per_second"] = inserts / elapsed;
    state.counters["cpu_us_per_insert"] = cpu / inserts * 1e6;
    state.counters["failures"] = static_cast<double>(tally.failures.load());
    if (hand_on) {
      state.counters["max_index_depth"] = static_cast<double>(depths.index.load());
      state.counters["max_count_depth"] = static_cast<double>(depths.count.load());
      state.counters["lag_p50_ms"] = percentile(tally.lags_ms, 0.5);
      state.counters["lag_p99_ms"] = percentile(tally.lags_ms, 0.99);
      state.counters["drain_ms"] = drain;
    }
  }
}

// A record as bench/compare_redis.sh writes it, for 1,000,000 records: "id" and "group" zero-padded to ten
// digits, 300 bytes in all.
std::string compare_record(std::uint64_t i) {
  const auto padded = [](std::uint64_t n) {
    std::string digits = std::to_string(n);
    return std::string(10 - std::min<std::size_t>(10, digits.size()), '0') + digits;
  };
  return R"({"id":")" + padded(i) + R"(","group":")" + padded(i % 100000) + R"(","pad":")" + std::string(251, 'x') +
         R"("})";
}

// Stores records [first, first + count) and queues the value-index work of each as a single insert does.
asio::awaitable<void> insert_and_queue(Pipeline* p, std::uint64_t first, std::uint64_t count) {
  const auto store = std::make_shared<const std::string>("s");
  const auto keyspace = std::make_shared<const std::string>("bench");
  for (std::uint64_t i = first; i < first + count; ++i) {
    kestrova::root_inmemory::InsertInput input{.store = store, .keyspace = keyspace, .value = compare_record(i)};
    auto inserted = co_await p->root->insert_key_value_root_inmemory(std::move(input), *p->counter, *p->structure);
    if (!inserted) continue;
    std::vector<std::optional<kestrova::value_types::IndexValue>> values{std::move(inserted->index_value)};
    std::vector<Key> keys{inserted->key};
    co_await p->tasks->add_task_for_kv(store, keyspace, std::move(values), std::move(keys), false);
  }
}

void BM_FileQueuedInserts(benchmark::State& state) {
  constexpr std::uint64_t kRoundRecords = 50000;
  constexpr int kRounds = 6;
  namespace inmemory = kestrova::tasks::indexing::utils::index_tasks_operation_inmemory;
  for (auto _ : state) {
    Pipeline p;
    double cpu = 0;
    for (int round = 0; round < kRounds; ++round) {
      (void)p.runtime->block_on(insert_and_queue(&p, round * kRoundRecords, kRoundRecords));
      const double before = cpu_seconds();
      while (p.tasks->inmemory_depth() != 0) {
        (void)p.runtime->block_on(inmemory::process_index_operations_inmemory(p.index, p.root, p.tasks, p.permits));
      }
      cpu += cpu_seconds() - before;
    }
    state.counters["cpu_us_per_record"] = cpu / (kRounds * kRoundRecords) * 1e6;
    auto found = p.index->search_kv(nlohmann::json{{"group", "0000000007"}}, "s", "bench");
    state.counters["group_keys"] = found ? static_cast<double>(found->size()) : -1;
  }
}

asio::awaitable<void> persistent_writer(Pipeline* p, Tally* tally, Clock::time_point deadline) {
  const auto store = std::make_shared<const std::string>("s");
  const auto keyspace = std::make_shared<const std::string>("p");
  while (Clock::now() < deadline) {
    const std::uint64_t id = tally->next_id.fetch_add(1);
    const auto queued = Clock::now();
    std::vector<std::optional<kestrova::value_types::IndexValue>> values{
        kestrova::value_types::IndexValue::raw(value_of(id))};
    std::vector<Key> keys{Key{id}};
    co_await p->tasks->add_task_for_kv(store, keyspace, std::move(values), std::move(keys), true);
    co_await p->tasks->wait_for_latest_persistent();
    const double lag = std::chrono::duration<double, std::milli>(Clock::now() - queued).count();
    tally->inserts.fetch_add(1);
    std::lock_guard lock(tally->mutex);
    tally->lags_ms.push_back(lag);
  }
}

void BM_PersistentWait(benchmark::State& state) {
  for (auto _ : state) {
    Pipeline p;
    p.start(true);
    Tally tally;
    const auto executor = p.runtime->executor();
    const double cpu_before = cpu_seconds();
    const auto started = Clock::now();
    std::vector<JoinHandle<void>> writers;
    for (int i = 0; i < kConnections; ++i) {
      writers.push_back(kestrova::runtime::spawn(executor, persistent_writer(&p, &tally, started + kRun)));
    }
    for (auto& w : writers) (void)p.runtime->block_on(w.join());
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const double items = static_cast<double>(tally.inserts.load());
    state.counters["items_per_second"] = items / elapsed;
    state.counters["cpu_us_per_item"] = (cpu_seconds() - cpu_before) / items * 1e6;
    state.counters["wait_p50_ms"] = percentile(tally.lags_ms, 0.5);
    state.counters["wait_p99_ms"] = percentile(tally.lags_ms, 0.99);
  }
}

BENCHMARK(BM_IndexedInsert)->ArgName("hand_on")->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FileQueuedInserts)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PersistentWait)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
