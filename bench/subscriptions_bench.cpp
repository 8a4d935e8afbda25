// Inserts into one in-memory keyspace from 16 writer threads, with no subscribers and with 100 subscription
// sessions following the keyspace over loopback TCP (real sessions of the subscription handler, read by
// one client thread). Each writer stands for one client connection and calls the root as its insert
// request would, at full speed or pausing a millisecond after each insert (Paced, about 16,000 inserts a
// second in all). Reported per run: the insert rate (items_per_second), the process's CPU time per insert,
// and how the subscribers fared: how many received every change (kept_up) and the fewest changes one of
// them received (min_received).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <benchmark/benchmark.h>

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/credentials/shared.hpp"
#include "src/flags/structure.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/subscribition_server/connection/change_feed.hpp"
#include "src/subscribition_server/connection/functions.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"

namespace {

using asio::ip::tcp;
using kestrova::root_inmemory::InsertInput;
using kestrova::root_inmemory::RootInmemory;
using kestrova::root_inmemory::SharedText;
namespace subscriptions = kestrova::subscribition_server::connection;

constexpr std::uint32_t kVolume = 77;
constexpr int kWriters = 16;
const std::string kValue = R"({"id":1,"name":"user-1","email":"user-1@example.com","n":0,"tags":["alpha","beta"]})";

// The root, its registry and key generator, the runtime the sessions run on, and the session bundle.
struct World {
  World() {
    directory = std::filesystem::temp_directory_path() / ("kestrova_sub_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    counter = *kestrova::monotonic_counter::MonotonicCounter::open(directory / "keys", std::nullopt, 1);
    (void)root->add_new_store_and_keyspace("s", "bench", {kVolume}, true);
    structure.root_inmemory_current.try_emplace("s", kestrova::system_structure::keyspace_record::make_keyspace_map());
    (*structure.root_inmemory_current.get("s"))
        ->insert("bench", std::make_shared<kestrova::system_structure::keyspace_record::KeyspaceRecord>(
                              kVolume, 0, kestrova::traits::volume_naming::VolumeUsage{{0, 0}, {kVolume, 0}}, false,
                              false));
    runtime = std::move(*kestrova::runtime::Runtime::create(4, 4));
    flags = std::make_shared<kestrova::flags::Flags>(kestrova::flags::StoredFlags{}, (directory / "flags").string());
    kestrova::credentials::Credentials accounts;
    accounts.superowner = kestrova::credentials::Superowner{"admin", "pw"};
    args = std::make_shared<const kestrova::server::ServerArgumets>(kestrova::server::ServerArgsSubArgs{
        nullptr, std::nullopt, std::make_shared<kestrova::credentials::SharedCredentials>(std::move(accounts), nullptr),
        std::make_shared<subscriptions::InmemoryFeed>(root),
        std::make_shared<subscriptions::PersistentFeed>(
            std::make_shared<kestrova::system_structure::persistent_structure::SystemStructurePersisted>(),
            std::make_shared<kestrova::root_inmemory::ChangeChannels>())});
  }
  ~World() {
    flags->stop();
    runtime->shutdown();
    std::filesystem::remove_all(directory);
  }

  std::filesystem::path directory;
  std::shared_ptr<RootInmemory> root = std::make_shared<RootInmemory>();
  kestrova::system_structure::inmemory_structure::SystemStructureInmemory structure;
  std::shared_ptr<kestrova::monotonic_counter::MonotonicCounter> counter;
  std::unique_ptr<kestrova::runtime::Runtime> runtime;
  std::shared_ptr<kestrova::flags::Flags> flags;
  std::shared_ptr<const kestrova::server::ServerArgumets> args;
};

World& world() {
  static World instance;
  return instance;
}

asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, int sessions) {
  World& w = world();
  for (int i = 0; i < sessions; ++i) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    const auto peer = socket.remote_endpoint();
    kestrova::runtime::spawn(co_await asio::this_coro::executor,
                             subscriptions::handle_connection(kestrova::server::plain_stream(std::move(socket)), peer,
                                                              w.flags, w.args));
  }
}

// `count` subscribers of the keyspace, each counting the change lines it reads, on one client thread.
class Subscribers {
 public:
  explicit Subscribers(int count) : received_(static_cast<std::size_t>(count)) {
    World& w = world();
    auto acceptor =
        std::make_shared<tcp::acceptor>(w.runtime->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor->local_endpoint().port();
    kestrova::runtime::spawn(w.runtime->executor(), serve(acceptor, count));
    const std::string request =
        R"({"subscribe":true,"store":"s","keyspace":"bench","username":"admin","password":"pw","persistent":false})";
    for (int i = 0; i < count; ++i) {
      auto& socket = sockets_.emplace_back(std::make_unique<tcp::socket>(io_));
      socket->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      asio::write(*socket, asio::buffer(request));
      asio::co_spawn(io_, count_lines(*socket, received_[static_cast<std::size_t>(i)]), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
    // Every session listens once the keyspace channel has all its receivers.
    auto channel = w.root->get_or_create_broadcast(std::make_shared<const std::string>("s"),
                                                   std::make_shared<const std::string>("bench"), std::nullopt);
    while (channel.receiver_count() < static_cast<std::size_t>(count)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Closing the sockets ends the sessions.
  ~Subscribers() {
    io_.stop();
    thread_.join();
  }

  // Waits (at most a few seconds) until every subscriber's count stops changing, then reports.
  void report(benchmark::State& state, std::uint64_t inserted) {
    std::vector<std::uint64_t> previous;
    for (int round = 0; round < 50; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::vector<std::uint64_t> now;
      for (auto& count : received_) now.push_back(count.load());
      if (now == previous) break;
      previous = std::move(now);
    }
    std::uint64_t fewest = inserted;
    std::uint64_t kept_up = 0;
    for (auto& count : received_) {
      // One line is the started line.
      const std::uint64_t changes = count.load() - 1;
      fewest = std::min(fewest, changes);
      kept_up += changes == inserted ? 1 : 0;
    }
    state.counters["kept_up"] = static_cast<double>(kept_up);
    state.counters["min_received"] = static_cast<double>(fewest);
  }

 private:
  static asio::awaitable<void> count_lines(tcp::socket& socket, std::atomic<std::uint64_t>& lines) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return;
      lines += static_cast<std::uint64_t>(std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), '\n'));
    }
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
  std::vector<std::atomic<std::uint64_t>> received_;
  std::thread thread_;
};

std::unique_ptr<Subscribers> subscribers;
std::atomic<std::uint64_t> inserted{0};

// Inserts from each benchmark thread; range(0) subscribers follow the keyspace, and each writer pauses
// `pause` after every insert.
void insert_with_subscribers(benchmark::State& state, std::chrono::microseconds pause) {
  World& w = world();
  if (state.thread_index() == 0) {
    inserted = 0;
    if (state.range(0) > 0) subscribers = std::make_unique<Subscribers>(static_cast<int>(state.range(0)));
  }
  // Each writer carries its own copies of the names, as requests do.
  const SharedText store = std::make_shared<const std::string>("s");
  const SharedText keyspace = std::make_shared<const std::string>("bench");
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          InsertInput input{.store = store, .keyspace = keyspace, .value = kValue};
          auto done = co_await w.root->insert_key_value_root_inmemory(std::move(input), *w.counter, w.structure);
          benchmark::DoNotOptimize(done);
          ++inserted;
          if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
      },
      asio::detached);
  io.run();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (state.thread_index() == 0 && subscribers) {
    subscribers->report(state, inserted.load());
    subscribers.reset();
  }
}

void BM_InsertWithSubscribers(benchmark::State& state) { insert_with_subscribers(state, std::chrono::microseconds(0)); }
void BM_PacedInsertWithSubscribers(benchmark::State& state) {
  insert_with_subscribers(state, std::chrono::microseconds(1000));
}

BENCHMARK(BM_InsertWithSubscribers)
    ->Arg(0)
    ->Arg(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Threads(kWriters)
    ->Iterations(20'000);
BENCHMARK(BM_PacedInsertWithSubscribers)
    ->Arg(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Threads(kWriters)
    ->Iterations(1'000);

}  // namespace
