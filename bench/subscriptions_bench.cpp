// Inserts into one in-memory keyspace from 16 writer threads, with no subscribers and with 100 subscription
// sessions following the keyspace over loopback TCP (real sessions of the subscription handler, spread over
// the runtime's workers as the listener spreads connections, read by a few client threads). Each writer
// stands for one client connection and calls the root as its insert request would, at full speed or pausing
// after each insert (Paced: the second argument is the pause in microseconds). Inserting starts once every
// session has sent its started line and listens on the keyspace. Reported per run: the insert rate
// (items_per_second), the process's CPU time per insert (the CPU column), the part of it the subscriber
// clients spent reading (client_cpu_ns), the rest, which is the server's own cost (server_cpu_ns), and how
// the subscribers fared: how many received every change (kept_up) and the fewest changes one of them
// received (min_received).
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <benchmark/benchmark.h>

#include "bench/support/inmemory_keyspace.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/credentials/shared.hpp"
#include "src/flags/structure.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/subscribition_server/connection/change_feed.hpp"
#include "src/subscribition_server/connection/functions.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"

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
    (void)root->add_new_store_and_keyspace("s", "bench", {kVolume}, true);
    kestrova::bench::register_inmemory_keyspace(structure, "s", "bench", kVolume);
    runtime = std::move(*kestrova::runtime::Runtime::create(4, 4));
    flags = std::make_shared<kestrova::flags::Flags>(kestrova::flags::StoredFlags{}, (directory.path() / "flags").string());
    kestrova::credentials::Credentials accounts;
    accounts.superowner = kestrova::credentials::Superowner{"admin", "pw"};
    args = std::make_shared<const kestrova::server::ServerArgumets>(kestrova::server::ServerArgsSubArgs{
        nullptr, std::nullopt, std::make_shared<kestrova::credentials::SharedCredentials>(std::move(accounts), nullptr),
        std::make_shared<subscriptions::InmemoryFeed>(root),
        std::make_shared<subscriptions::PersistentFeed>(
            std::make_shared<kestrova::root_persistent::RootPersistent>(directory.path() / "persistent"))});
  }
  ~World() {
    flags->stop();
    runtime->shutdown();
  }

  kestrova::bench::ScratchDirectory directory{"sub_bench"};
  std::shared_ptr<RootInmemory> root = std::make_shared<RootInmemory>();
  kestrova::system_structure::inmemory_structure::SystemStructureInmemory structure;
  std::shared_ptr<kestrova::monotonic_counter::MonotonicCounter> counter = kestrova::bench::open_counter(directory.path());
  std::unique_ptr<kestrova::runtime::Runtime> runtime;
  std::shared_ptr<kestrova::flags::Flags> flags;
  std::shared_ptr<const kestrova::server::ServerArgumets> args;
};

World& world() {
  static World instance;
  return instance;
}

// Accepts `sessions` connections, each onto the next worker in turn, as the subscription listener does.
asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, int sessions) {
  World& w = world();
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < sessions; ++i) {
    const auto worker = kestrova::runtime::next_worker(executor);
    tcp::socket socket(worker);
    co_await acceptor->async_accept(socket, asio::use_awaitable);
    const auto peer = socket.remote_endpoint();
    kestrova::runtime::spawn(worker, subscriptions::handle_connection(kestrova::server::plain_stream(std::move(socket)),
                                                                      peer, w.flags, w.args));
  }
}

// CPU time the calling process has used, or that of one thread.
std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// `count` subscribers of the keyspace, each counting the lines it reads, on a few client threads.
class Subscribers {
 public:
  static constexpr int kClientThreads = 2;

  explicit Subscribers(int count) : received_(static_cast<std::size_t>(count)) {
    World& w = world();
    auto acceptor =
        std::make_shared<tcp::acceptor>(w.runtime->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor->local_endpoint().port();
    kestrova::runtime::spawn(w.runtime->executor(), serve(acceptor, count));
    const std::string request =
        R"({"subscribe":true,"store":"s","keyspace":"bench","username":"admin","password":"pw","persistent":false})";
    for (int i = 0; i < count; ++i) {
      auto& io = ios_[static_cast<std::size_t>(i % kClientThreads)];
      auto& socket = sockets_.emplace_back(std::make_unique<tcp::socket>(io));
      socket->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      asio::write(*socket, asio::buffer(request));
      asio::co_spawn(io, count_lines(*socket, received_[static_cast<std::size_t>(i)]), asio::detached);
    }
    for (auto& io : ios_) threads_.emplace_back([&io] { io.run(); });
    // Every session has answered with its started line, and listens once the keyspace channel has all its
    // receivers (a session subscribes right after its started line).
    auto started = [this] {
      return std::all_of(received_.begin(), received_.end(), [](const auto& lines) { return lines.load() >= 1; });
    };
    auto channel = w.root->get_or_create_broadcast(std::make_shared<const std::string>("s"),
                                                   std::make_shared<const std::string>("bench"), std::nullopt);
    while (!started() || channel.receiver_count() < static_cast<std::size_t>(count)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Stopping the client threads closes the sockets, which ends the sessions.
  ~Subscribers() {
    for (auto& io : ios_) io.stop();
    for (auto& thread : threads_) thread.join();
  }

  // CPU time the client threads have used so far.
  std::chrono::nanoseconds client_cpu() {
    std::chrono::nanoseconds total{0};
    for (auto& thread : threads_) {
      clockid_t clock{};
      if (::pthread_getcpuclockid(thread.native_handle(), &clock) == 0) total += cpu_time(clock);
    }
    return total;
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

  std::array<asio::io_context, kClientThreads> ios_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
  std::vector<std::atomic<std::uint64_t>> received_;
  std::vector<std::thread> threads_;
};

std::unique_ptr<Subscribers> subscribers;
std::atomic<std::uint64_t> inserted{0};

// Inserts from each benchmark thread; range(0) subscribers follow the keyspace, and each writer pauses
// range(1) microseconds after every insert.
void insert_with_subscribers(benchmark::State& state) {
  World& w = world();
  const std::chrono::microseconds pause(state.range(1));
  std::chrono::nanoseconds process_cpu{0};
  std::chrono::nanoseconds client_cpu{0};
  if (state.thread_index() == 0) {
    inserted = 0;
    if (state.range(0) > 0) subscribers = std::make_unique<Subscribers>(static_cast<int>(state.range(0)));
    process_cpu = cpu_time(CLOCK_PROCESS_CPUTIME_ID);
    if (subscribers) client_cpu = subscribers->client_cpu();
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
  if (state.thread_index() != 0) return;
  // Every writer has finished its loop here: the loop's end waits for all of them.
  process_cpu = cpu_time(CLOCK_PROCESS_CPUTIME_ID) - process_cpu;
  if (subscribers) client_cpu = subscribers->client_cpu() - client_cpu;
  const auto per_insert = [&](std::chrono::nanoseconds total) {
    return static_cast<double>(total.count()) / static_cast<double>(std::max<std::uint64_t>(inserted.load(), 1));
  };
  state.counters["server_cpu_ns"] = per_insert(process_cpu - client_cpu);
  state.counters["client_cpu_ns"] = per_insert(client_cpu);
  if (subscribers) {
    subscribers->report(state, inserted.load());
    subscribers.reset();
  }
}

BENCHMARK(insert_with_subscribers)
    ->Name("BM_InsertWithSubscribers")
    ->Args({0, 0})
    ->Args({100, 0})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Threads(kWriters)
    ->Iterations(20'000);
// Paced below what 100 subscribers can follow over loopback, to show that every one of them gets every
// change; the run without subscribers is its peer.
BENCHMARK(insert_with_subscribers)
    ->Name("BM_PacedInsertWithSubscribers")
    ->Args({0, 1000})
    ->Args({100, 1000})
    ->Args({100, 2000})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Threads(kWriters)
    ->Iterations(1'000);

}  // namespace
