// The engine log under concurrency, 100-byte items, 1, 4 and 8 threads sharing one log:
// - ReserveComplete: the reservation path alone (a temporary database: buffers are written, never
//   synced), items/s and CPU time per item;
// - WriteFlush: reserve, complete and flush per write on a real directory (every flush waits for a
//   range sync), so concurrent writers share syncs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

#include "vask/config.hpp"
#include "vask/ebr.hpp"
#include "vask/pagecache/logger.hpp"
#include "vask/pagecache/snapshot.hpp"

namespace {

using namespace vask;
using namespace vask::pagecache;

struct Item {};

}  // namespace

template <>
struct vask::serialization::Codec<Item> {
  static std::uint64_t size(const Item&) { return 100; }
  static void write(const Item&, Output& out) {
    std::fill_n(out.begin(), 100, std::uint8_t{0x5A});
    out = out.subspan(100);
  }
};

namespace {

struct Bench {
  std::filesystem::path directory;
  std::optional<Log> log;
};

std::optional<Bench> bench;
int runs = 0;

void open(bool temporary) {
  Bench opened;
  // A fresh directory per run: a temporary database's directory goes with the last holder of its
  // settings, which may be a write task of the previous run.
  opened.directory = std::filesystem::temp_directory_path() /
                     ("kestrova-log-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
  std::error_code ignored;
  std::filesystem::remove_all(opened.directory, ignored);
  Config config = Config().path(opened.directory).flush_every_ms(std::nullopt).temporary(temporary);
  auto running = config.open_running().value();
  auto snapshot = read_snapshot_or_default(running).value();
  opened.log.emplace(Log::start(running, snapshot).value());
  bench.emplace(std::move(opened));
}

void close() {
  const auto directory = bench->directory;
  bench.reset();
  ebr::barrier();
  // A temporary database may be removing the same directory on a pool thread right now.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

bool write_one() {
  const ebr::Guard guard;
  auto reservation = bench->log->reserve(LogKind::Replace, 2, Item{}, guard);
  return reservation && std::move(*reservation).complete();
}

void ReserveComplete(benchmark::State& state) {
  if (state.thread_index() == 0) open(true);
  for (auto _ : state) {
    if (!write_one()) state.SkipWithError("reservation failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) close();
}

void WriteFlush(benchmark::State& state) {
  if (state.thread_index() == 0) open(false);
  for (auto _ : state) {
    if (!write_one() || !bench->log->flush()) state.SkipWithError("write or flush failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) close();
}

BENCHMARK(ReserveComplete)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(WriteFlush)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
