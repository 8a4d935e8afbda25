// Snapshots of a million in-memory records (300-byte values, one keyspace), on a runtime of 2 workers
// (run under `taskset -c 0,1` to hold the process to two cores):
// - BM_LoadMillionRecords: the start-up work before the server listens: reading the snapshot files back
//   into a root, queueing the records' index and expiry work, and completing the root from the structure.
//   The indexer is not running here; the load only waits for room in the index queues, which a million
//   records in batches never fill.
// - BM_SaveMillionRecordsWhileWriting: one snapshot pass of the keyspace while a writer on the same
//   runtime replaces records of it without pause; writer_max_wait_ms is the longest single write, which
//   the pass may hold up by at most one shard's copy (shard_copy_ms, the copy of one shard measured alone).
// - BM_PeerReadFile: the peer: the same file read into memory in one loop, no decoding.
// - BM_ServerStartToListening: the real server (this tree's binary, 2 workers) started over the million
//   snapshotted records and timed until its main listener announces itself; then, from the start,
//   first_read_s until a "get_value" of the last record is answered and index_ready_s until "lookup_keys"
//   finds every one of ten records spread over the file by its "id" (the index is filled in the
//   background); child_cpu_s is the server's CPU time from its start to its stop, indexing included.
// Time is wall-clock time, CPU the process's CPU time.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "bench/support/record_values.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/root_inmemory/implementations/snapshot_impl.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/root_item/structure.hpp"
#include "src/system_structure/initialization/inmemory_roots.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/structure_file/file.hpp"
#include "src/system_structure/structure_file/format.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/snapshotting/loaded_work.hpp"
#include "src/tasks/timering/structure.hpp"
#include "tests/e2e/support/line_client.hpp"
#include "tests/e2e/support/server_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace snap = kestrova::root_inmemory::implementations::snapshot_impl;
using kestrova::Key;
using kestrova::root_inmemory::RootInmemory;

constexpr std::size_t kRecords = 1'000'000;
constexpr std::uint32_t kVolume = 77;

Key key_of(std::uint64_t i) { return (Key{i} << 64) | (Key{kVolume} << 32) | (i & 0xFFFFFFFF); }

fs::path bench_dir() { return fs::temp_directory_path() / ("kestrova_snapshot_bench_" + std::to_string(::getpid())); }

std::unique_ptr<kestrova::runtime::Runtime> two_workers() {
  return std::move(*kestrova::runtime::Runtime::create(2, 2));
}

// "s"/"bench" with the million records in one volume, registered as a changed snapshot keyspace.
void fill(RootInmemory& root, kestrova::system_structure::inmemory_structure::SystemStructureInmemory& structure) {
  (void)root.add_new_store_and_keyspace("s", "bench", {kVolume}, false);
  auto keys = *root.find_key_map("s", "bench", key_of(0));
  for (std::uint64_t i = 0; i < kRecords; ++i) {
    kestrova::root_item::RootItem item;
    item.value = kestrova::bench::record_value(i);
    keys->insert(key_of(i), std::move(*item.convert_to_bytes_zero_copy()));
  }
  structure.add_snapshot_keyspace("s", "bench");
}

// The snapshot files of the million records, written once for the load benchmarks.
const fs::path& saved_files() {
  static const fs::path directory = [] {
    const fs::path dir = bench_dir() / "load";
    fs::remove_all(dir);
    auto runtime = two_workers();
    RootInmemory root;
    kestrova::system_structure::inmemory_structure::SystemStructureInmemory structure;
    fill(root, structure);
    (void)runtime->block_on(snap::save_to_disk(root, structure, dir));
    runtime->shutdown();
    return dir;
  }();
  return directory;
}

void BM_LoadMillionRecords(benchmark::State& state) {
  const fs::path& directory = saved_files();
  kestrova::system_structure::structure_file::SavedStructureMap structure;
  structure["s"]["bench"].volumes = {{0, 0}, {kVolume, 0}};
  for (auto _ : state) {
    state.PauseTiming();
    auto runtime = two_workers();
    kestrova::tasks::indexing::IndexTasks index_tasks;
    kestrova::tasks::timering::TimerTasks timer_tasks;
    kestrova::root_inmemory_timer::TimerInmemory timer;
    kestrova::root_inmemory_index::IndexInmemory index;
    auto root = std::make_shared<kestrova::root_inmemory::RootInmemory>();
    state.ResumeTiming();

    kestrova::tasks::snapshotting::QueuedLoadedWork sink(index_tasks, timer_tasks);
    (void)runtime->block_on(snap::load_from_disk(*root, directory, sink));
    kestrova::system_structure::initialization::initial_iteration_inmemory_roots(structure, timer, index, *root);

    state.PauseTiming();
    if (root->find_key_map("s", "bench", key_of(0)).value()->size() != kRecords) {
      state.SkipWithError("the load lost records");
    }
    root.reset();
    runtime->shutdown();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

void BM_PeerReadFile(benchmark::State& state) {
  const fs::path file = saved_files() / "s" / "bench" / (std::to_string(kVolume) + ".dat");
  std::vector<char> buffer(fs::file_size(file));
  for (auto _ : state) {
    std::ifstream in(file, std::ios::binary);
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A data request of the superowner on "s"/"bench".
std::string bench_request(const std::string& command, const std::string& key, const std::string& criteria) {
  return R"({"username":"root","password":"root-pw","store":"s","keyspace":"bench","persistent":false,)"
         R"("distributed":false,"limit_output":{},"command":")" + command + R"(","expire":0,"value":"",)"
         R"("search_criteria":")" + criteria + R"(","key":")" + key + R"(","bulk_values":[],"bulk_keys":[],)"
         R"("bulk_keys_values":{},"with_pointers":false,"key_included":false,"volumes":[],)"
         R"("latest_volume":false,"pointers_metadata":false})" "\n";
}

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Seconds from `start` until the last record is read back, and until lookups find all of ten records by
// their "id"; -1 for what did not happen within two minutes.
std::pair<double, double> serving_times(std::uint16_t port, SteadyClock::time_point start) {
  kestrova::e2e::LineClient client(port);
  const auto deadline = start + std::chrono::minutes(2);
  double first_read = -1;
  const std::string last_key = kestrova::key_to_string(key_of(kRecords - 1));
  while (first_read < 0 && SteadyClock::now() < deadline) {
    client.send(bench_request("get_value", last_key, ""));
    if (client.read_line().find(R"("status":true)") != std::string::npos) first_read = seconds_since(start);
  }
  for (std::uint64_t i = kRecords / 10 - 1; i < kRecords; i += kRecords / 10) {
    const std::string key = kestrova::key_to_string(key_of(i));
    const std::string lookup = bench_request("lookup_keys", "", R"({\"id\":)" + std::to_string(i) + "}");
    for (;;) {
      if (SteadyClock::now() >= deadline) return {first_read, -1};
      client.send(lookup);
      if (client.read_line().find(key) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return {first_read, seconds_since(start)};
}

void BM_ServerStartToListening(benchmark::State& state) {
  kestrova::e2e::ServerProcess server;
  server.set_env("KESTROVA_SNAPSHOT_RATE", "3600");
  server.set_env("KESTROVA_SUPEROWNER", "root");
  server.set_env("KESTROVA_PASSWORD", "root-pw");
  server.start();
  if (!server.wait_until_ready() || !server.stop(SIGTERM)) {
    state.SkipWithError("the server did not start");
    return;
  }
  namespace sf = kestrova::system_structure::structure_file;
  sf::InmemoryDocument document;
  document.root_inmemory["s"]["bench"] = {kVolume, 0, {{0, 0}, {kVolume, 0}}, false};
  document.snapshot["s"] = {{"bench", false}};
  (void)sf::save_structure_text((server.settings_dir() / "structure_inmemory.qzel").string(),
                                *sf::write_inmemory_document(document));
  const fs::path snapshots = server.base_dir() / ".kestrova" / "snapshot" / "data";
  fs::create_directories(snapshots);
  fs::copy(saved_files(), snapshots, fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  double cpu = 0;
  double first_read = 0;
  double index_ready = 0;
  for (auto _ : state) {
    const double cpu_before = children_cpu_seconds();
    const auto start = SteadyClock::now();
    server.start();
    while (server.stderr_text().find("Server main (plain) listening on ") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.PauseTiming();
    const auto [read, ready] = serving_times(server.port(), start);
    first_read += read;
    index_ready += ready;
    if (!server.stop(SIGTERM, std::chrono::seconds(120))) state.SkipWithError("the server did not stop");
    cpu += children_cpu_seconds() - cpu_before;
    state.ResumeTiming();
  }
  state.counters["child_cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["first_read_s"] = first_read / static_cast<double>(state.iterations());
  state.counters["index_ready_s"] = index_ready / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

// Replaces records of the keyspace one after another until stopped; the longest single write.
asio::awaitable<double> writer(RootInmemory& root, std::atomic<bool>& stop) {
  auto keys = *root.find_key_map("s", "bench", key_of(0));
  kestrova::root_item::RootItem item;
  item.value = kestrova::bench::record_value(0);
  const auto bytes = std::move(*item.convert_to_bytes_zero_copy());
  double longest_ms = 0;
  asio::steady_timer yield(co_await asio::this_coro::executor);
  for (std::uint64_t i = 0; !stop.load(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    keys->insert_or_assign(key_of(i % kRecords), kestrova::root_inmemory::Record::copy_of(bytes.bytes()));
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (i % 64 == 0) {  // let the runtime's other work on this worker run
      yield.expires_after(std::chrono::microseconds(0));
      co_await yield.async_wait(asio::use_awaitable);
    }
  }
  co_return longest_ms;
}

void BM_SaveMillionRecordsWhileWriting(benchmark::State& state) {
  const fs::path directory = bench_dir() / "save";
  auto runtime = two_workers();
  RootInmemory root;
  kestrova::system_structure::inmemory_structure::SystemStructureInmemory structure;
  fill(root, structure);
  double writer_max = 0;
  for (auto _ : state) {
    state.PauseTiming();
    structure.mark_snapshot_changed("s", "bench");
    std::atomic<bool> stop{false};
    auto writing = kestrova::runtime::spawn(runtime->executor(), writer(root, stop));
    state.ResumeTiming();

    auto saved = runtime->block_on(snap::save_to_disk(root, structure, directory));

    state.PauseTiming();
    stop = true;
    writer_max = std::max(writer_max, runtime->block_on(writing.join()).value().value());
    if (!saved || !*saved) state.SkipWithError("the save failed");
    state.ResumeTiming();
  }
  // One shard's copy alone, for comparison with the writers' longest wait.
  auto keys = *root.find_key_map("s", "bench", key_of(0));
  kestrova::runtime::ShardedMap<Key, kestrova::root_inmemory::Record, kestrova::KeyHash> shard(1);
  const std::size_t per_shard = kRecords / keys->shard_count();
  for (std::uint64_t i = 0; i < per_shard; ++i) {
    shard.insert(key_of(i), *keys->get(key_of(i)));
  }
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(shard.snapshot());
  state.counters["shard_copy_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  state.counters["writer_max_wait_ms"] = writer_max;
  state.counters["shards"] = static_cast<double>(keys->shard_count());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  runtime->shutdown();
  fs::remove_all(bench_dir());
}

BENCHMARK(BM_LoadMillionRecords)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerReadFile)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerStartToListening)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveMillionRecordsWhileWriting)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
