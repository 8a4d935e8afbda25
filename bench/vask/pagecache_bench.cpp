// Point reads through TreeCore::get_inner on a tree of 200,000 keys (about 15,000 leaves), 1 and 4 threads
// sharing one database, random keys:
// - Cached: the default 1 GiB cache, warmed by one pass, so every read finds its pages materialised;
// - Evicting: a 256 KiB cache, so the LRU keeps paging pages out and reads pull them back from the log.
// - Peer: the same keys and values in a std::map behind a shared_mutex, read the same way, as a
//   reference point for an in-process ordered lookup on this machine.
// Besides reads/s: CPU time per read (each thread's own CPU clock) and heap allocations per read (every
// allocation of the process while the readers run, divided by the reads).
#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "vask/config.hpp"
#include "vask/context.hpp"
#include "vask/db.hpp"
#include "vask/ebr.hpp"
#include "vask/tree_core.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Counts every allocation through the global operator new, in each of the forms the engine uses.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::aligned_alloc(static_cast<std::size_t>(align),
                            (size + static_cast<std::size_t>(align) - 1) / static_cast<std::size_t>(align) *
                                static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = operator new(size, align, std::nothrow)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace vask;

constexpr std::uint64_t kKeys = 200000;

std::array<std::uint8_t, 8> key_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 8> key{};
  for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return key;
}

struct Opened {
  std::optional<std::uint64_t> cache_capacity;
  std::filesystem::path directory;
  std::optional<Db> db;
  std::optional<Tree> tree;
};

// One database per cache setting, kept across the runs the library makes of a benchmark.
std::optional<Opened> opened;
std::uint64_t allocations_at_start = 0;

void close() {
  const auto directory = opened->directory;
  opened.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

void open(std::optional<std::uint64_t> cache_capacity) {
  if (opened && opened->cache_capacity == cache_capacity) return;
  if (opened) close();
  Opened o;
  o.cache_capacity = cache_capacity;
  o.directory = std::filesystem::temp_directory_path() / ("kestrova-pagecache-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(o.directory);
  Config config = Config().path(o.directory).flush_every_ms(std::nullopt).temporary(true);
  if (cache_capacity) config = std::move(config).cache_capacity(*cache_capacity);
  o.db.emplace(config.open().value());
  o.tree.emplace(o.db->open_tree("bench").value());
  const std::string value(32, 'v');
  for (std::uint64_t n = 0; n < kKeys; ++n) {
    const auto key = key_bytes(n * 7919 % kKeys);
    while (true) {
      const ebr::Guard guard;
      if (TreeCore(*o.tree).insert_inner(key, IVec(std::string_view(value)), guard).value()) break;
    }
  }
  for (std::uint64_t n = 0; n < kKeys; ++n) {
    const ebr::Guard guard;
    (void)TreeCore(*o.tree).get_inner(key_bytes(n), guard);
  }
  opened.emplace(std::move(o));
}

double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Reads random keys with `read` (true when the key was found) for as long as the library asks, and
// reports reads/s and the CPU time per read of the calling thread.
template <typename Read>
void measure_reads(benchmark::State& state, Read read) {
  std::uint64_t random = 0x9E3779B97F4A7C15ULL * (state.thread_index() + 1);
  std::uint64_t found = 0;
  const double cpu_start = thread_cpu_ns();
  for (auto _ : state) {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    found += read(key_bytes(random % kKeys)) ? 1 : 0;
  }
  const double cpu = thread_cpu_ns() - cpu_start;
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_ns_per_read"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  if (found != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a key was missing");
}

void read_loop(benchmark::State& state, std::optional<std::uint64_t> cache_capacity) {
  if (state.thread_index() == 0) {
    open(cache_capacity);
    allocations_at_start = allocations.load();
  }
  measure_reads(state, [&](const std::array<std::uint8_t, 8>& key) {
    const ebr::Guard guard;
    auto value = TreeCore(*opened->tree).get_inner(key, guard);
    if (!value) state.SkipWithError("read failed");
    return value && *value;
  });
  if (state.thread_index() == 0) {
    state.counters["allocs_per_read"] = benchmark::Counter(
        static_cast<double>(allocations.load() - allocations_at_start) / static_cast<double>(state.iterations()) /
        state.threads());
  }
}

void Cached(benchmark::State& state) { read_loop(state, std::nullopt); }
void Evicting(benchmark::State& state) { read_loop(state, 256 * 1024); }

struct PeerMap {
  PeerMap() {
    for (std::uint64_t n = 0; n < kKeys; ++n) {
      const auto key = key_bytes(n);
      entries.emplace(std::string(key.begin(), key.end()), std::string(32, 'v'));
    }
  }
  std::shared_mutex lock;
  std::map<std::string, std::string, std::less<>> entries;
};

void Peer(benchmark::State& state) {
  static PeerMap peer;
  measure_reads(state, [&](const std::array<std::uint8_t, 8>& key) {
    std::shared_lock lock(peer.lock);
    const auto entry = peer.entries.find(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    benchmark::DoNotOptimize(entry);
    return entry != peer.entries.end();
  });
}

BENCHMARK(Cached)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(Evicting)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(Peer)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

}  // namespace
