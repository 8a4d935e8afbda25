// engine_bench: vask, RocksDB and LMDB on the same disk through one driver. Workloads: fillseq,
// fillrandom, readrandom and mixed (4 threads, 90 % reads), 16-byte big-endian keys, no compression,
// caches above the data; then fillrandom and readrandom again with the cache at one eighth of the data
// (vask's page cache, RocksDB's block cache; LMDB reads through the system's page cache, which no
// setting of it bounds, so it sits that row out). Durability is matched two ways: per write (vask
// flushes after each write, RocksDB writes with sync, LMDB commits with its default sync) and every
// 500 ms (vask's flusher, RocksDB's manual WAL flush with FlushWAL(true), LMDB with MDB_NOSYNC and
// mdb_env_sync). Each workload runs until its operation count or its time limit, whichever comes first;
// the table gives ops/s, the CPU time per operation (all threads of the process) and the ratio to
// RocksDB.
//
// engine_bench [--dir DIR] [--scale F] [--seconds S] [--only per-write|periodic] [--engine NAME]
//              [--workloads fillseq,fillrandom,readrandom,mixed,small-cache] [--values 100,1024]
// (--engine, --workloads and --values narrow the run, for profiling)
#include <lmdb.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/cache.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "vask/config.hpp"
#include "vask/db.hpp"
#include "vask/tree.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Key = std::array<std::uint8_t, 16>;

// The number goes into the last eight bytes, most significant first, and the first eight stay
// zero: 258 (0x0102) gives key[14] = 1 and key[15] = 2. Byte order therefore equals numeric order,
// so in a store that compares keys bytewise, as RocksDB and LMDB do by default, counting upwards
// writes in sorted order.
Key key_of(std::uint64_t n) {
  Key key{};
  for (int i = 0; i < 8; ++i) key[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return key;
}

enum class Durability { PerWrite, Periodic };

// Ends the run with a message naming the engine and the failed step; no table is printed.
[[noreturn]] void fail(std::string_view engine, std::string_view step, std::string_view detail) {
  // std::_Exit need not flush stdio buffers, so the rows printed so far are pushed out first.
  std::fflush(stdout);
  // The arguments are string views, which need not end in a null byte, hence the explicit lengths.
  std::fprintf(stderr, "engine_bench: %.*s: %.*s failed: %.*s\n", static_cast<int>(engine.size()), engine.data(),
               static_cast<int>(step.size()), step.data(), static_cast<int>(detail.size()), detail.data());
  // Leaves without running destructors or exit handlers, so a worker or ticker thread can call
  // this while other threads still use an engine.
  std::_Exit(EXIT_FAILURE);
}

// Runs `work` every 500 ms on its own thread until destroyed.
class Ticker {
 public:
  // The thread starts inside the initialiser list and at once uses the mutex, the condition
  // variable and the stop flag, which is why thread_ has to stay the last member.
  explicit Ticker(std::function<void()> work) : thread_([this, work = std::move(work)] {
      std::unique_lock lock(mutex_);
      // The wait returns stop_: false after a 500 ms timeout, which runs the work, and true once
      // the destructor has set the flag, which ends the loop. The pause is counted from the end of
      // the previous work, so work of 20 ms makes a cycle of about 520 ms.
      while (!cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; })) {
        // The mutex is free while the work runs, so the destructor can set the flag meanwhile; the
        // next wait tests it before sleeping and ends at once.
        lock.unlock();
        work();
        lock.lock();
      }
    }) {}
  // Waits for work in progress to finish and adds no final run. Once it returns, nothing touches
  // what the work refers to, and the engines rely on that to close their stores.
  ~Ticker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// What the workloads drive. Both calls must tolerate several threads at once, because the mixed
// workload shares one engine among four. A get returns false for an absent key; other errors end
// the process through fail.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void put(const Key& key, std::string_view value) = 0;
  virtual bool get(const Key& key, std::string& value) = 0;
};

class VaskEngine final : public Engine {
 public:
  VaskEngine(const std::filesystem::path& dir, Durability durability, std::uint64_t cache_bytes)
      : per_write_(durability == Durability::PerWrite),
        db_(checked("open", vask::Config()
                                .path(dir)
                                .cache_capacity(cache_bytes)
                                .flush_every_ms(per_write_ ? std::nullopt : std::optional<std::uint64_t>(500))
                                .open())),
        tree_(checked("open_tree", db_.open_tree("bench"))) {}
  void put(const Key& key, std::string_view value) override {
    checked("insert", tree_.insert(key, vask::Bytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
    // Under per-write durability the flush is part of the timed operation; in periodic mode the
    // interval given to the configuration covers it.
    if (per_write_) checked("flush", tree_.flush());
  }
  bool get(const Key& key, std::string& value) override {
    const auto found = checked("get", tree_.get(key));
    if (!found) return false;
    // Copies into the caller's string, whose capacity is reused from one read to the next.
    value.assign(reinterpret_cast<const char*>(found->data()), found->size());
    return true;
  }

 private:
  template <typename T>
  static T checked(std::string_view step, vask::Result<T> result) {
    // fail does not return, so the dereference below is reached only with a value present.
    if (!result) fail("vask", step, result.error().display());
    return std::move(*result);
  }

  // Declaration order matters here: opening db_ reads per_write_, and tree_ is opened from db_ and
  // is destroyed before it.
  bool per_write_;
  vask::Db db_;
  vask::Tree tree_;
};

class RocksEngine final : public Engine {
 public:
  RocksEngine(const std::filesystem::path& dir, Durability durability, std::uint64_t cache_bytes) {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.compression = rocksdb::kNoCompression;
    // In periodic mode log records stay in RocksDB's own buffer until FlushWAL is called; with
    // per-write durability this is off and the sync flag on each write does the work.
    options.manual_wal_flush = durability == Durability::Periodic;
    rocksdb::BlockBasedTableOptions table;
    // The cache belongs to this instance, so each engine that make builds starts with a cold one.
    table.block_cache = rocksdb::NewLRUCache(cache_bytes);
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    rocksdb::DB* db = nullptr;
    checked("open", rocksdb::DB::Open(options, dir.string(), &db));
    // Ownership is taken only after the open has been checked, since db is set only on success.
    db_.reset(db);
    write_.sync = durability == Durability::PerWrite;
    // Started last, because its thread uses db_ as soon as the first interval ends. The true
    // argument asks for a sync as well as the write.
    if (durability == Durability::Periodic) ticker_ = std::make_unique<Ticker>([this] { db_->FlushWAL(true); });
  }
  // Joins the ticker thread while db_ is still open.
  ~RocksEngine() override { ticker_.reset(); }
  void put(const Key& key, std::string_view value) override {
    checked("put", db_->Put(write_, rocksdb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                            rocksdb::Slice(value.data(), value.size())));
  }
  bool get(const Key& key, std::string& value) override {
    const rocksdb::Status status =
        db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(reinterpret_cast<const char*>(key.data()), key.size()), &value);
    // An absent key is an ordinary answer here, so it is sorted out before the check that would
    // end the run.
    if (status.IsNotFound()) return false;
    checked("get", status);
    return true;
  }

 private:
  static void checked(std::string_view step, const rocksdb::Status& status) {
    if (!status.ok()) fail("rocksdb", step, status.ToString());
  }

  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions write_;
  std::unique_ptr<Ticker> ticker_;
};

class LmdbEngine final : public Engine {
 public:
  LmdbEngine(const std::filesystem::path& dir, Durability durability) {
    std::error_code ec;
    // LMDB expects its directory to exist, whereas RocksDB creates its own.
    std::filesystem::create_directories(dir, ec);
    if (ec) fail("lmdb", "create_directories", ec.message());
    checked("mdb_env_create", mdb_env_create(&env_));
    // The map size is the upper limit of the database; a put beyond 8 GiB fails with a map-full
    // error and ends the run. Both this and the reader limit are set before the environment is
    // opened.
    mdb_env_set_mapsize(env_, 8ULL << 30);
    mdb_env_set_maxreaders(env_, 64);
    // MDB_NOTLS ties reader slots to transaction objects instead of threads. MDB_NOSYNC leaves
    // commits unsynced, which the ticker below makes up for.
    const unsigned flags = MDB_NOTLS | (durability == Durability::Periodic ? MDB_NOSYNC : 0);
    checked("mdb_env_open", mdb_env_open(env_, dir.c_str(), flags, 0644));
    MDB_txn* txn = nullptr;
    checked("mdb_txn_begin", mdb_txn_begin(env_, nullptr, 0, &txn));
    // A null name selects the unnamed main database, so no limit on named databases has to be set.
    // Committing the transaction keeps the handle valid for the later ones.
    checked("mdb_dbi_open", mdb_dbi_open(txn, nullptr, 0, &dbi_));
    checked("mdb_txn_commit", mdb_txn_commit(txn));
    // The 1 forces the sync; with 0, an environment opened with MDB_NOSYNC would skip it.
    if (durability == Durability::Periodic) ticker_ = std::make_unique<Ticker>([this] { mdb_env_sync(env_, 1); });
  }
  ~LmdbEngine() override {
    // Must come before the close: members are destroyed after this body, so without the reset the
    // ticker could still sync an environment that is gone.
    ticker_.reset();
    mdb_env_close(env_);
  }
  // One transaction per record, so each put pays for a full commit. LMDB admits one write
  // transaction at a time, so concurrent puts queue at the begin.
  void put(const Key& key, std::string_view value) override {
    MDB_txn* txn = nullptr;
    checked("mdb_txn_begin", mdb_txn_begin(env_, nullptr, 0, &txn));
    // MDB_val holds non-const pointers, hence the casts; a plain mdb_put only reads the key and
    // value through them.
    MDB_val k{key.size(), const_cast<std::uint8_t*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    checked("mdb_put", mdb_put(txn, dbi_, &k, &v, 0));
    checked("mdb_txn_commit", mdb_txn_commit(txn));
  }
  bool get(const Key& key, std::string& value) override {
    MDB_txn* txn = nullptr;
    checked("mdb_txn_begin", mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn));
    MDB_val k{key.size(), const_cast<std::uint8_t*>(key.data())};
    MDB_val v;
    const int found = mdb_get(txn, dbi_, &k, &v);
    if (found != MDB_NOTFOUND) checked("mdb_get", found);
    // The value points into the memory map and is valid only until the transaction ends, so it is
    // copied before the abort.
    if (found == 0) value.assign(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
    return found == 0;
  }

 private:
  static void checked(std::string_view step, int code) {
    if (code != 0) fail("lmdb", step, mdb_strerror(code));
  }

  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  std::unique_ptr<Ticker> ticker_;
};

// User plus system time of the whole process, finished threads included, so the engines'
// background threads and the ticker count too. Only the difference between two calls is
// meaningful.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Measure {
  double ops_per_second = 0;
  double cpu_us_per_op = 0;
  std::uint64_t ops = 0;
};

// Runs `op(thread, i)` on `threads` threads until `total` operations or the deadline.
Measure run(int threads, std::uint64_t total, std::chrono::seconds limit,
            const std::function<void(int, std::uint64_t)>& op) {
  // Shared by the workers, so each index is handed out once, whichever thread is free.
  std::atomic<std::uint64_t> next{0};
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const double cpu_start = cpu_seconds();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (true) {
        const std::uint64_t i = next.fetch_add(1);
        if (i >= total) return;
        // The clock is read only for every 64th index to keep its cost out of the figures. A
        // single worker can therefore run up to 63 operations past the deadline.
        if ((i & 63) == 0 && Clock::now() > deadline) return;
        op(t, i);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Each worker leaves after claiming exactly one index it does not run, so the claims exceed the
  // work by the number of threads. With 4 threads and a total of 1000 the counter ends at 1004,
  // and 1000 operations were done.
  const std::uint64_t done = std::min<std::uint64_t>(next.load() - static_cast<std::uint64_t>(threads), total);
  // The lower bound of 1 avoids a division by zero when no operation ran.
  return Measure{done / elapsed, (cpu_seconds() - cpu_start) * 1e6 / std::max<std::uint64_t>(done, 1), done};
}

// Removes a directory tree; a failure ends the run with its reason.
void remove_directory(const std::string& name, const std::filesystem::path& dir) {
  std::error_code ec;
  // A directory that does not exist is no error, so the first run on a fresh path passes.
  std::filesystem::remove_all(dir, ec);
  if (ec) fail(name, "removing " + dir.string(), ec.message());
}

// At scale 1 the larger data set is 200,000 records of 1,040 bytes, 208 MB, well below this 1 GiB.
// From about scale 5 upwards the data outgrows it.
constexpr std::uint64_t kLargeCache = 1ULL << 30;

std::unique_ptr<Engine> make(const std::string& name, const std::filesystem::path& dir, Durability durability,
                             std::uint64_t cache_bytes = kLargeCache) {
  // Wipes earlier data so each workload starts empty. An engine still open on this directory has
  // to be destroyed before the call.
  remove_directory(name, dir);
  // Each engine gets an empty directory of its own; RocksDB creates only the last level itself.
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) fail(name, "creating " + dir.parent_path().string(), ec.message());
  if (name == "vask") return std::make_unique<VaskEngine>(dir, durability, cache_bytes);
  if (name == "rocksdb") return std::make_unique<RocksEngine>(dir, durability, cache_bytes);
  // LMDB takes no cache size, so cache_bytes has no effect here.
  return std::make_unique<LmdbEngine>(dir, durability);
}

}  // namespace

// One table row: a workload with the cache it ran under.
struct Row {
  const char* workload;
  const char* cache;
  friend bool operator<(const Row& a, const Row& b) {
    return std::tie(a.workload, a.cache) < std::tie(b.workload, b.cache);
  }
};

int main(int argc, char** argv) {
  std::filesystem::path base = "engine_bench_data";
  double scale = 1.0;
  int seconds = 10;
  std::string only;
  std::string workloads = "fillseq,fillrandom,readrandom,mixed,small-cache";
  std::string values = "100,1024";
  std::vector<std::string> engines = {"rocksdb", "vask", "lmdb"};
  // Flags are read in pairs with their values; a pair with an unknown flag is skipped, and so is a
  // last flag without a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir") base = argv[i + 1];
    if (flag == "--scale") scale = std::stod(argv[i + 1]);
    if (flag == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (flag == "--only") only = argv[i + 1];
    if (flag == "--engine") engines = {argv[i + 1]};
    if (flag == "--workloads") workloads = argv[i + 1];
    if (flag == "--values") values = argv[i + 1];
  }
  // Compares whole items, so "100" does not match "1024". For "100,1024" the first pass cuts at 3
  // and drops four characters, leaving "1024". Without a further comma both limits fall back to
  // the list's size, which ends the loop.
  const auto listed = [](std::string_view list, std::string_view item) {
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      if (list.substr(0, comma) == item) return true;
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return false;
  };
  const auto wanted = [&](std::string_view workload) { return listed(workloads, workload); };
  // The scale multiplies the key counts, not the value sizes: 0.1 gives 100,000 and 20,000 keys.
  const struct {
    std::size_t value_size;
    std::uint64_t keys;
  } sizes[] = {{100, static_cast<std::uint64_t>(1'000'000 * scale)}, {1024, static_cast<std::uint64_t>(200'000 * scale)}};
  const struct {
    Durability durability;
    const char* name;
    std::chrono::seconds limit;
  } modes[] = {{Durability::PerWrite, "per-write", std::chrono::seconds(seconds)},
               {Durability::Periodic, "periodic", std::chrono::seconds(seconds * 6)}};
  // Fixes the order of printing, since the result map sorts by its own rule. A new workload needs
  // an entry here to appear in the table.
  const Row rows[] = {{"fillseq", "all"},    {"fillrandom", "all"}, {"readrandom", "all"},
                      {"mixed", "all"},      {"fillrandom", "1/8"}, {"readrandom", "1/8"}};

  std::printf("cores: %u, data directory: %s\n", std::thread::hardware_concurrency(),
              std::filesystem::absolute(base).c_str());
  std::printf("%-10s %-6s %-5s %-11s %-8s %12s %10s %12s %8s\n", "durability", "value", "cache", "workload", "engine",
              "ops/s", "ops", "cpu us/op", "vs rocks");
  for (const auto& mode : modes) {
    if (!only.empty() && only != mode.name) continue;
    for (const auto& size : sizes) {
      if (!listed(values, std::to_string(size.value_size))) continue;
      const std::string value(size.value_size, 'v');
      std::map<Row, std::map<std::string, Measure>> results;
      for (const auto& name : engines) {
        const auto dir = base / name;
        // A shuffled list of all key numbers. The generator is seeded afresh for each engine, so
        // they all write and read the same sequence.
        std::vector<std::uint64_t> order(size.keys);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
        // Atomic because the four mixed threads may count at once; it adds up over all workloads
        // of this engine.
        std::atomic<std::uint64_t> missing{0};
        const auto fill_random = [&](Engine& engine) {
          return run(1, size.keys, mode.limit, [&](int, std::uint64_t i) { engine.put(key_of(order[i]), value); });
        };
        // Reads touch the keys the fill wrote.
        const auto read_random = [&](Engine& engine, std::uint64_t present) {
          // The multiplication scatters the reads over the first `present` entries of the order:
          // with 1000 present, i = 1 reads entry 761 and i = 2 entry 522. `present` must not be
          // zero.
          return run(1, size.keys, mode.limit, [&](int, std::uint64_t i) {
            thread_local std::string out;
            if (!engine.get(key_of(order[(i * 2654435761ULL) % present]), out)) ++missing;
          });
        };
        // The braces matter: the engine is closed at the end of the block, before the directory is
        // wiped for the next one.
        if (wanted("fillseq")) {
          auto engine = make(name, dir, mode.durability);
          results[{"fillseq", "all"}][name] =
              run(1, size.keys, mode.limit, [&](int, std::uint64_t i) { engine->put(key_of(i), value); });
        }
        // Reading and mixing need a filled store, so asking for either also runs and reports
        // fillrandom.
        if (wanted("fillrandom") || wanted("readrandom") || wanted("mixed")) {
          auto engine = make(name, dir, mode.durability);
          const Measure filled = fill_random(*engine);
          results[{"fillrandom", "all"}][name] = filled;
          // The time limit can cut the fill short. With its single thread the keys written are
          // exactly the first `ops` entries of the order, so reads stay within those. The minimum
          // of 1 keeps the modulo valid when nothing was written.
          const std::uint64_t present = std::max<std::uint64_t>(filled.ops, 1);
          if (wanted("readrandom")) results[{"readrandom", "all"}][name] = read_random(*engine, present);
          if (wanted("mixed")) {
            results[{"mixed", "all"}][name] = run(4, size.keys, mode.limit, [&](int t, std::uint64_t i) {
              thread_local std::string out;
              // Seeded with the thread's number, and run starts new threads each time, so thread t
              // draws the same sequence for each engine.
              thread_local std::mt19937_64 random(t);
              const std::uint64_t key = order[random() % present];
              // One draw in ten writes. It overwrites a key from the filled part, so the set of
              // keys does not grow.
              if (random() % 10 == 0) {
                engine->put(key_of(key), value);
              } else if (!engine->get(key_of(key), out)) {
                ++missing;
              }
            });
          }
        }
        if (wanted("small-cache") && name != "lmdb") {
          // Key and value bytes only: 1,000,000 × 116 bytes is 116 MB, which gives a cache of 14.5
          // MB. Below 8 MiB of data the floor of 1 MiB takes over.
          const std::uint64_t data_bytes = size.keys * (sizeof(Key) + size.value_size);
          auto engine = make(name, dir, mode.durability, std::max<std::uint64_t>(data_bytes / 8, 1 << 20));
          const Measure filled = fill_random(*engine);
          results[{"fillrandom", "1/8"}][name] = filled;
          results[{"readrandom", "1/8"}][name] = read_random(*engine, std::max<std::uint64_t>(filled.ops, 1));
        }
        if (missing.load() != 0) std::printf("warning: %s missed %llu reads\n", name.c_str(),
                                             static_cast<unsigned long long>(missing.load()));
        // The engines above are closed by now, and removing the data frees the disk before the
        // next engine starts.
        remove_directory(name, dir);
      }
      for (const Row& row : rows) {
        const auto found = results.find(row);
        // Workloads that were not selected have no entry; the check on each engine below likewise
        // drops LMDB from the small-cache rows.
        if (found == results.end()) continue;
        const auto rocks = found->second.find("rocksdb");
        for (const auto& name : engines) {
          const auto measured = found->second.find(name);
          if (measured == found->second.end()) continue;
          const Measure& m = measured->second;
          // 50,000 ops/s against 40,000 for RocksDB prints 1.25. When RocksDB was not run, the
          // column shows 0.00.
          const double ratio = rocks != found->second.end() && rocks->second.ops_per_second > 0
                                   ? m.ops_per_second / rocks->second.ops_per_second
                                   : 0.0;
          std::printf("%-10s %-6zu %-5s %-11s %-8s %12.0f %10llu %12.2f %8.2f\n", mode.name, size.value_size, row.cache,
                      row.workload, name.c_str(), m.ops_per_second, static_cast<unsigned long long>(m.ops),
                      m.cpu_us_per_op, ratio);
        }
      }
      // Shows the rows of each value size as soon as they are ready, even when the output goes to
      // a file or pipe.
      std::fflush(stdout);
    }
  }
  return 0;
}
