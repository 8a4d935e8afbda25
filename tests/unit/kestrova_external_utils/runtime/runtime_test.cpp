#include "kestrova_external_utils/runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_external_utils/runtime/broadcast.hpp"
#include "kestrova_external_utils/runtime/channel.hpp"
#include "kestrova_external_utils/runtime/notify.hpp"
#include "kestrova_external_utils/runtime/rw_lock.hpp"
#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "support.hpp"

namespace kestrova::runtime::testing {
namespace {

TEST(Runtime, RefusesImpossibleSizesAsValues) {
  struct Case {
    std::size_t workers;
    std::size_t blocking;
    const char* error;
  };
  for (const Case& c : {
           Case{0, 0, "the runtime needs at least one worker thread"},
           Case{0, 2, "the runtime needs at least one worker thread"},
           Case{2, 0, "the runtime needs at least one blocking thread"},
           Case{2, 5, "the blocking pool may have at most 4 threads (twice the 2 workers), not 5"},
       }) {
    auto runtime = Runtime::create(c.workers, c.blocking);
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error(), c.error);
  }
  EXPECT_TRUE(Runtime::create(1, 2).has_value());
}

TEST(Runtime, BlockOnDrivesACoroutineToItsEnd) {
  auto runtime = make_runtime(2);
  EXPECT_EQ(runtime->block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_TRUE(runtime->block_on([]() -> asio::awaitable<void> { co_return; }()).has_value());

  auto failed = runtime->block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "boom");

  // From inside the runtime it would wait for itself: refused.
  auto nested = runtime->block_on(call([&]() -> asio::awaitable<bool> {
    auto inner = runtime->block_on([]() -> asio::awaitable<int> { co_return 1; }());
    co_return !inner.has_value() && inner.error().kind == JoinError::Kind::Failed;
  }));
  EXPECT_TRUE(nested.value_or(false));

  runtime->shutdown();
  auto late = runtime->block_on([]() -> asio::awaitable<int> { co_return 1; }());
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is_cancelled());
}

TEST(Runtime, RunBlockingUsesThePoolAndResumesOnTheCallersWorker) {
  auto runtime = make_runtime(2);
  run(*runtime, call([&]() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    auto pool_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(pool_thread, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);

    std::string message;
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("read failed"); });
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "read failed");
    EXPECT_EQ(std::this_thread::get_id(), caller);
  }));
}

// More blocking calls than pool threads: at most the pool's size run at once, and all complete.
TEST(Runtime, BlockingPoolBoundsConcurrency) {
  auto runtime = make_runtime(2);  // pool of 4
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> completed{0};
  run(*runtime, call([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<JoinHandle<void>> calls;
    for (int i = 0; i < 32; ++i) {
      calls.push_back(spawn(executor, call([&]() -> asio::awaitable<void> {
        co_await run_blocking([&] {
          int now = ++running;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          --running;
          ++completed;
        });
      })));
    }
    for (auto& call : calls) co_await call.join();
  }));
  EXPECT_EQ(completed.load(), 32);
  EXPECT_LE(peak.load(), 4);
}

// Shutdown with tasks parked on every primitive, on a timer, in a join and behind busy blocking work: it
// returns, drops those tasks (their handles report Cancelled), and the primitives, some of which the
// parked tasks themselves keep alive, outlive the runtime without leaking or touching it. LeakSanitizer
// checks the leak half.
TEST(Runtime, ShutdownDropsParkedTasks) {
  auto runtime = make_runtime(1);  // pool of 2
  auto semaphore = std::make_shared<AsyncSemaphore>(0);
  auto lock = std::make_shared<AsyncRwLock>();
  auto held = lock->try_write();
  auto notify = std::make_shared<Notify>();
  auto broadcast = std::make_shared<Broadcast<int>>(4);
  auto [sender, receiver] = Channel<std::string>::unbounded();
  auto release_blocking = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> parked{0};

  auto executor = runtime->executor();
  std::vector<JoinHandle<void>> handles;
  auto park = [&](auto body) { handles.push_back(spawn(executor, call(std::move(body)))); };
  park([&, semaphore]() -> asio::awaitable<void> {
    ++parked;
    (void)co_await semaphore->acquire();
  });
  park([&, lock]() -> asio::awaitable<void> {
    ++parked;
    co_await lock->read();
  });
  park([&, notify]() -> asio::awaitable<void> {
    ++parked;
    co_await notify->notified();
  });
  park([&, broadcast, receiver = broadcast->subscribe()]() mutable -> asio::awaitable<void> {
    ++parked;
    co_await receiver.recv();
  });
  park([&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
    ++parked;
    co_await rx.recv();
  });
  park([&]() -> asio::awaitable<void> {
    ++parked;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  });
  park([&, notify]() -> asio::awaitable<void> {
    auto inner = spawn(co_await asio::this_coro::executor, notify->notified());
    ++parked;
    co_await inner.join();
  });
  // Two jobs keep the pool busy until released; the third waits in the pool's queue and never starts.
  for (int i = 0; i < 3; ++i) {
    park([&, release_blocking]() -> asio::awaitable<void> {
      // A named job rather than a temporary in the co_await: with g++ 12, such a temporary was seen
      // destroyed twice when the suspended coroutine holding it was destroyed.
      auto job = [release_blocking] {
        while (!release_blocking->load()) std::this_thread::yield();
      };
      ++parked;
      co_await run_blocking(job);
    });
  }

  while (parked.load() < 10) std::this_thread::yield();
  // With one worker, this runs only after every task above has reached its wait.
  ASSERT_TRUE(runtime->block_on([]() -> asio::awaitable<void> { co_return; }()).has_value());

  std::thread releaser([&] {
    std::this_thread::yield();
    release_blocking->store(true);  // shutdown must wait for the running blocking work
  });
  runtime->shutdown();
  releaser.join();
  runtime.reset();

  for (auto& handle : handles) EXPECT_TRUE(handle.is_finished());
  // The primitives still work, on their own, after the runtime is gone.
  EXPECT_EQ(semaphore->available(), 0u);
  semaphore->add_permits(1);
  EXPECT_TRUE(semaphore->try_acquire());
  held.reset();
  EXPECT_TRUE(lock->try_write());
  EXPECT_EQ(broadcast->send(1), 0u);
  EXPECT_FALSE(sender.send("nobody"));
}


asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Every primitive resumes its waiter on the waiter's own worker, whichever worker wakes it: the waiter's
// code never moves to another thread.
TEST(Runtime, WaitersResumeOnTheirOwnWorker) {
  auto runtime = make_runtime(2);
  AsyncSemaphore semaphore(0);
  Notify notify;
  auto channel = Channel<int>::unbounded();
  AsyncRwLock lock;
  std::optional<AsyncRwLock::WriteGuard> held = lock.try_write();
  Broadcast<int> broadcast(4);
  auto subscriber = broadcast.subscribe();

  const std::vector<std::string> moved = run(*runtime, call([&]() -> asio::awaitable<std::vector<std::string>> {
    const auto executor = co_await asio::this_coro::executor;
    auto other = next_worker(executor);
    if (&asio::query(other, asio::execution::context) == &asio::query(executor, asio::execution::context)) {
      other = next_worker(executor);
    }
    // The waker, on the other worker, wakes one primitive at a time once this task waits on it.
    auto waker = spawn(other, call([&]() -> asio::awaitable<int> {
      co_await pause(20ms);
      semaphore.add_permits(1);
      co_await pause(20ms);
      notify.notify_one();
      co_await pause(20ms);
      (void)channel.first.send(1);
      co_await pause(20ms);
      held.reset();
      co_await pause(20ms);
      broadcast.send(1);
      co_await pause(20ms);
      co_return 0;
    }));

    const auto home = std::this_thread::get_id();
    std::vector<std::string> moved;
    const auto check = [&](const char* primitive) {
      if (std::this_thread::get_id() != home) moved.emplace_back(primitive);
    };
    auto permit = co_await semaphore.acquire();
    check("semaphore");
    co_await notify.notified();
    check("notify");
    (void)co_await channel.second.recv();
    check("channel");
    auto reading = co_await lock.read();
    check("rw lock");
    (void)co_await subscriber.recv();
    check("broadcast");
    (void)co_await waker.join();
    check("join");
    co_return moved;
  }));
  EXPECT_TRUE(moved.empty()) << "resumed on another thread after: " << moved.front();
}

asio::awaitable<void> read_forever(asio::ip::tcp::socket& socket) {
  char byte;
  co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
}

// Shutdown while the tasks of different workers hold each other's objects: connections accepted for
// other workers with reads pending on both ends, timers, a semaphore whose permit one worker's task holds
// while the others wait for it. Shutdown returns, and AddressSanitizer sees nothing used after it was
// destroyed or leaked.
TEST(Runtime, ShutdownDropsTasksSpreadOverWorkers) {
  auto runtime = make_runtime(4);
  auto semaphore = std::make_shared<AsyncSemaphore>(1);
  std::atomic<int> parked{0};
  const auto first = runtime->executor();
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      first, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor->local_endpoint();

  // Accepts every connection for the next worker and serves it there with a read that never completes.
  spawn(first, call([&, acceptor]() -> asio::awaitable<void> {
    for (;;) {
      auto socket = co_await acceptor->async_accept(next_worker(first), asio::use_awaitable);
      const auto socket_executor = socket.get_executor();
      spawn(socket_executor, call([&, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
        ++parked;
        co_await read_forever(socket);
      }));
    }
  }));
  for (int i = 0; i < 8; ++i) {
    spawn(next_worker(first), call([&, semaphore]() -> asio::awaitable<void> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(endpoint, asio::use_awaitable);
      auto permit = co_await semaphore->acquire();  // one task holds it, the others wait
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      ++parked;
      co_await (read_forever(socket) || timer.async_wait(asio::use_awaitable));
    }));
  }
  for (int spins = 0; parked.load() < 9 && spins < 5000; ++spins) std::this_thread::sleep_for(1ms);
  EXPECT_GE(parked.load(), 9);  // 8 accepted connections and the permit holder
  acceptor.reset();
  runtime->shutdown();
  runtime.reset();
  EXPECT_EQ(semaphore->available(), 1u);
}

}  // namespace
}  // namespace kestrova::runtime::testing
