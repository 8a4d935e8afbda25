#include "kestrova_external_utils/runtime/runtime.hpp"

#include <atomic>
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

TEST(Runtime, RunBlockingUsesThePoolAndResumesOnTheCallersExecutor) {
  auto runtime = make_runtime(2);
  run(*runtime, call([&]() -> asio::awaitable<void> {
    // Tasks run on strands; the caller's strand tells whether we are back on its executor.
    auto executor = co_await asio::this_coro::executor;
    const auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
    EXPECT_NE(strand, nullptr);
    auto caller = std::this_thread::get_id();
    auto pool_thread = co_await run_blocking([&] {
      EXPECT_FALSE(strand->running_in_this_thread());
      return std::this_thread::get_id();
    });
    EXPECT_NE(pool_thread, caller);
    EXPECT_TRUE(strand->running_in_this_thread());

    std::string message;
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("read failed"); });
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "read failed");
    EXPECT_TRUE(strand->running_in_this_thread());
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

}  // namespace
}  // namespace kestrova::runtime::testing
