// Persistent keyspaces (run under `taskset -c 0,1` to hold the process and the server to two cores):
// - BM_MigrateMillionRecords / BM_RebuildGlobalKeysMillionRecords: the two start-up passes over one
//   keyspace of a million 300-byte records, each timed alone: the value-index migration (every member of
//   every record into "__kv__") and the rebuild of the volume's global-keys trees.
// - BM_ServerPlainRestart: the real server (this tree's binary, 2 workers) restarted over that keyspace
//   once both passes are done, timed until its main listener announces itself.
// - BM_ServerReopenThousandKeyspaces: the real server restarted over 1,000 empty persistent keyspaces,
//   timed until it listens; then, idle for 10 s: idle_cpu_pct (its CPU time over that time), and per
//   keyspace rss_kib and open_files (above a server without persistent keyspaces).
// - BM_IndexUnderSixteenWriters: 16 writers store 300-byte records into one persistent keyspace as inserts
//   do (the record into its volume tree, then value, timestamp-free schema-free and global-key index work
//   through the queues and the write-ahead log), while the indexer with the persistent processors runs;
//   one writer waits for its work after every record as a wait_for_index insert does. wait_p50/p99_ms is
//   that wait; max_queue the deepest the persistent queues got; inserts_per_s the writers' rate.
// Time is wall-clock time; CPU is the process's CPU time.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "bench/support/record_values.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/flags/structure.hpp"
#include "src/migrations/persistent_index/functions.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_item/structure.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/system_structure/structure_file/file.hpp"
#include "src/system_structure/structure_file/format.hpp"
#include "src/tasks/indexing/functions.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_persistent/functions.hpp"
#include "src/tasks/indexing/wal.hpp"
#include "tests/e2e/support/server_process.hpp"
#include "vask/batch.hpp"

namespace {

namespace fs = std::filesystem;
namespace layout = kestrova::root_persistent::layout;
namespace sf = kestrova::system_structure::structure_file;
using kestrova::Key;
using kestrova::root_persistent::RootPersistent;

constexpr std::size_t kRecords = 1'000'000;
constexpr std::uint32_t kVolume = 77;
constexpr std::uint64_t kCache = 256ULL * 1024 * 1024;

fs::path bench_dir() { return fs::temp_directory_path() / ("kestrova_persistent_bench_" + std::to_string(::getpid())); }

Key key_of(std::uint64_t i) { return (Key{kVolume} << 32) | (i + 1); }

std::unique_ptr<kestrova::runtime::Runtime> two_workers() { return std::move(*kestrova::runtime::Runtime::create(2, 4)); }

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The data directory of a server base directory, or of the in-process benchmarks.
fs::path data_dir(const fs::path& base) { return base / ".kestrova" / "data"; }

// A million records in volume kVolume of s/k below `data`, written in batches.
void fill_keyspace(const fs::path& data) {
  auto db = kestrova::root_persistent::open_new_vask_db(data / "s" / "k", kCache, false);
  auto tree = db->open_tree(layout::volume_tree_name(kVolume));
  for (std::size_t start = 0; start < kRecords; start += 10000) {
    vask::Batch batch;
    for (std::size_t i = start; i < start + 10000; ++i) {
      kestrova::root_item::RootItem item;
      item.value = kestrova::bench::record_value(i);
      batch.insert(layout::key_bytes(key_of(i)), vask::IVec(*item.convert_to_bytes()));
    }
    (void)tree->apply_batch(std::move(batch));
  }
  (void)tree->flush();
}

// The persistent structure of `keyspaces` keyspaces of store "s" ("k" when 1, else "k0", "k1", ...).
void save_structure(const fs::path& settings, std::size_t keyspaces) {
  sf::PersistentDocument document;
  for (std::size_t i = 0; i < keyspaces; ++i) {
    // Appended in place: g++ 12 misreads a literal joined to a temporary string as an impossible size.
    const std::string name = keyspaces == 1 ? "k" : std::string("k").append(std::to_string(i));
    document.system_root_persistent_structure["s"][name] = {kVolume, 0, {{0, 0}, {kVolume, 0}}, false};
    document.system_root_persistent_params["s"][name] = {kCache, false};
  }
  (void)sf::save_structure_text((settings / "structure_persistent.qzel").string(),
                                *sf::write_persistent_document(document));
}

asio::awaitable<void> open_keyspace(RootPersistent& root) {
  std::string store = "s";
  std::string keyspace = "k";
  std::vector<std::uint32_t> volumes{kVolume};
  (void)root.add_new_store(store);
  (void)co_await root.add_new_store_and_keyspace(store, keyspace, std::move(volumes), kCache, false);
}

// Times `pass` (root, registry -> an error text, empty on success) over the million records, each
// iteration on a freshly opened root whose index database starts empty.
template <typename Pass>
void time_start_up_pass(benchmark::State& state, const std::string& name, Pass pass) {
  const fs::path directory = bench_dir() / name;
  fs::remove_all(directory);
  fill_keyspace(directory);
  auto runtime = two_workers();
  for (auto _ : state) {
    state.PauseTiming();
    auto root = std::make_shared<RootPersistent>(directory);
    kestrova::system_structure::persistent_structure::SystemStructurePersisted registry;
    (void)runtime->block_on(open_keyspace(*root));
    (void)runtime->block_on(registry.add_new_store_and_keyspace("s", "k", false, kCache, false,
                                                                (directory / "structure").string()));
    state.ResumeTiming();
    const double cpu = cpu_seconds(RUSAGE_SELF);
    const std::string failure = pass(*runtime, *root, registry);
    state.counters["cpu_s"] = cpu_seconds(RUSAGE_SELF) - cpu;
    state.PauseTiming();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    (void)runtime->block_on(root->close_all());
    fs::remove_all(directory / "s" / "k__index__");
    state.ResumeTiming();
  }
  runtime->shutdown();
  fs::remove_all(directory);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

using Registry = kestrova::system_structure::persistent_structure::SystemStructurePersisted;

void BM_MigrateMillionRecords(benchmark::State& state) {
  time_start_up_pass(state, "migrate", [](kestrova::runtime::Runtime&, RootPersistent& root, Registry&) {
    auto migrated = kestrova::migrations::persistent_index::migrate_all(root);
    return migrated && *migrated == 1 ? std::string() : std::string("nothing migrated");
  });
}

void BM_RebuildGlobalKeysMillionRecords(benchmark::State& state) {
  time_start_up_pass(state, "rebuild", [](kestrova::runtime::Runtime& runtime, RootPersistent& root, Registry& registry) {
    runtime.block_on(root.sync_index_metadata(registry));
    return root.maps().index_tree("s", "k", layout::global_keys_tree(kVolume)) ? std::string()
                                                                                : std::string("not rebuilt");
  });
}

// Starts the server and waits for its listening line; the seconds it took, or a negative value.
double start_to_listening(kestrova::e2e::ServerProcess& server) {
  const auto start = std::chrono::steady_clock::now();
  server.start();
  while (server.stderr_text().find("Server main (plain) listening on ") == std::string::npos) {
    if (server.wait_for_end(std::chrono::milliseconds(2))) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A server whose first start created its settings, stopped.
bool prepared(kestrova::e2e::ServerProcess& server) {
  server.start();
  return server.wait_until_ready() && server.stop(SIGTERM);
}

void BM_ServerPlainRestart(benchmark::State& state) {
  kestrova::e2e::ServerProcess server;
  if (!prepared(server)) return state.SkipWithError("the server did not start");
  save_structure(server.settings_dir(), 1);
  fill_keyspace(data_dir(server.base_dir()));
  // The first start migrates and rebuilds; the ones measured find both done.
  if (start_to_listening(server) < 0 || !server.stop(SIGTERM, std::chrono::seconds(120))) {
    return state.SkipWithError("the server did not start over the records");
  }
  for (auto _ : state) {
    const double seconds = start_to_listening(server);
    state.SetIterationTime(seconds);
    if (seconds < 0 || !server.stop(SIGTERM, std::chrono::seconds(120))) state.SkipWithError("restart failed");
  }
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

std::size_t open_files(pid_t pid) {
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++files;
  return files;
}

// The server's CPU seconds so far (user + system, from /proc).
double process_cpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  std::vector<std::string> values;
  while (fields >> field) values.push_back(field);
  return (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct IdleFigures {
  double cpu_pct = 0;
  std::uint64_t rss_kib = 0;
  std::size_t open_files = 0;
};

IdleFigures idle_figures(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up work settles
  const double before = process_cpu(pid);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  return {100.0 * (process_cpu(pid) - before) / 10.0, rss_kib(pid), open_files(pid)};
}

void BM_ServerReopenThousandKeyspaces(benchmark::State& state) {
  constexpr std::size_t kKeyspaces = 1000;
  kestrova::e2e::ServerProcess bare;
  if (!prepared(bare) || start_to_listening(bare) < 0) return state.SkipWithError("the server did not start");
  const IdleFigures base = idle_figures(bare.pid());
  (void)bare.stop(SIGTERM);

  kestrova::e2e::ServerProcess server;
  if (!prepared(server)) return state.SkipWithError("the server did not start");
  save_structure(server.settings_dir(), kKeyspaces);
  if (start_to_listening(server) < 0 || !server.stop(SIGTERM, std::chrono::seconds(120))) {
    return state.SkipWithError("the server did not open the keyspaces");
  }
  IdleFigures idle;
  for (auto _ : state) {
    const double seconds = start_to_listening(server);
    state.SetIterationTime(seconds);
    if (seconds < 0) return state.SkipWithError("restart failed");
    idle = idle_figures(server.pid());
    if (!server.stop(SIGTERM, std::chrono::seconds(120))) state.SkipWithError("the server did not stop");
  }
  state.counters["idle_cpu_pct"] = idle.cpu_pct;
  state.counters["rss_kib_per_keyspace"] =
      static_cast<double>(idle.rss_kib - std::min(idle.rss_kib, base.rss_kib)) / kKeyspaces;
  state.counters["open_files_per_keyspace"] =
      static_cast<double>(idle.open_files - std::min(idle.open_files, base.open_files)) / kKeyspaces;
  state.counters["bare_idle_cpu_pct"] = base.cpu_pct;
}

// ---- Index work under inserts ----

class Writers {
 public:
  Writers() : directory_(bench_dir() / "writers"), runtime_(two_workers()) {
    fs::remove_all(directory_);
    root_ = std::make_shared<RootPersistent>(directory_ / "data");
    registry_ = std::make_shared<kestrova::system_structure::persistent_structure::SystemStructurePersisted>();
    (void)runtime_->block_on(open_keyspace(*root_));
    (void)runtime_->block_on(registry_->add_new_store_and_keyspace("s", "k", false, kCache, false,
                                                                   (directory_ / "structure").string()));
    runtime_->block_on(root_->sync_index_metadata(*registry_));
    tasks_ = std::make_shared<kestrova::tasks::indexing::IndexTasks>();
    tasks_->wal = *kestrova::tasks::indexing::IndexWal::open(directory_ / "wal");
    flags_ = std::make_shared<kestrova::flags::Flags>(kestrova::flags::StoredFlags{}, (directory_ / "flags").string());
    indexer_.emplace(kestrova::runtime::spawn(
        runtime_->executor(),
        kestrova::tasks::indexing::run_indexer(
            std::make_shared<kestrova::root_inmemory_index::IndexInmemory>(),
            std::make_shared<const kestrova::root_inmemory::RootInmemory>(),
            kestrova::tasks::indexing::utils::index_tasks_operation_persistent::index_processors(root_, registry_),
            tasks_, std::make_shared<kestrova::runtime::AsyncSemaphore>(4), flags_)));
  }
  ~Writers() {
    flags_->stop();
    (void)runtime_->block_on(indexer_->join());
    (void)runtime_->block_on(root_->close_all());
    runtime_->shutdown();
    fs::remove_all(directory_);
  }

  // One insert: the record, then its value and global-key work; the waiting writer waits for it.
  asio::awaitable<double> insert(std::uint64_t i, bool wait) {
    const Key key = key_of(i);
    kestrova::root_item::RootItem item;
    item.value = kestrova::bench::record_value(i);
    const auto stored = *item.convert_to_bytes();
    const std::string store_name = "s";
    const std::string keyspace_name = "k";
    auto trees = root_->maps().volume_trees(store_name, keyspace_name);
    trees->with(kVolume, [&](const vask::Tree& tree) { (void)tree.insert(layout::key_bytes(key), vask::IVec(stored)); });
    const auto start = std::chrono::steady_clock::now();
    auto store = std::make_shared<const std::string>(store_name);
    auto keyspace = std::make_shared<const std::string>(keyspace_name);
    std::vector<std::optional<kestrova::value_types::IndexValue>> values{
        kestrova::value_types::IndexValue::raw(item.value)};
    std::vector<Key> kv_keys{key};
    std::vector<Key> global_keys{key};
    co_await tasks_->add_task_for_kv(store, keyspace, std::move(values), std::move(kv_keys), true);
    co_await tasks_->add_task_for_global_keys(store, keyspace, std::move(global_keys));
    if (!wait) co_return 0;
    co_await tasks_->wait_for_latest_persistent();
    co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  kestrova::runtime::Runtime& runtime() { return *runtime_; }
  std::size_t depth() const { return tasks_->persistent_depth(); }

 private:
  fs::path directory_;
  std::unique_ptr<kestrova::runtime::Runtime> runtime_;
  std::shared_ptr<RootPersistent> root_;
  std::shared_ptr<kestrova::system_structure::persistent_structure::SystemStructurePersisted> registry_;
  std::shared_ptr<kestrova::tasks::indexing::IndexTasks> tasks_;
  std::shared_ptr<kestrova::flags::Flags> flags_;
  std::optional<kestrova::runtime::JoinHandle<void>> indexer_;
};

void BM_IndexUnderSixteenWriters(benchmark::State& state) {
  constexpr int kWriters = 16;
  constexpr auto kDuration = std::chrono::seconds(20);
  for (auto _ : state) {
    Writers writers;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> deepest{0};
    std::vector<double> waits;
    std::vector<std::thread> threads;
    const double cpu = cpu_seconds(RUSAGE_SELF);
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        while (!stop.load()) {
          const double waited = *writers.runtime().block_on(writers.insert(next.fetch_add(1), w == 0));
          if (w == 0) waits.push_back(waited);
        }
      });
    }
    const auto end = std::chrono::steady_clock::now() + kDuration;
    while (std::chrono::steady_clock::now() < end) {
      deepest = std::max(deepest.load(), writers.depth());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    std::ranges::sort(waits);
    const auto at = [&](double q) { return waits.empty() ? 0.0 : waits[static_cast<std::size_t>(q * (waits.size() - 1))]; };
    state.counters["wait_p50_ms"] = at(0.5);
    state.counters["wait_p99_ms"] = at(0.99);
    state.counters["max_queue"] = static_cast<double>(deepest.load());
    state.counters["inserts_per_s"] = static_cast<double>(next.load()) / kDuration.count();
    state.counters["cpu_us_per_insert"] = 1e6 * (cpu_seconds(RUSAGE_SELF) - cpu) / static_cast<double>(next.load());
  }
}

}  // namespace

BENCHMARK(BM_MigrateMillionRecords)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_RebuildGlobalKeysMillionRecords)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_ServerPlainRestart)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ServerReopenThousandKeyspaces)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_IndexUnderSixteenWriters)->Unit(benchmark::kSecond)->Iterations(1);
