#include "kestrova_external_utils/runtime/rw_lock.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace kestrova::runtime::testing {
namespace {

// A waiting writer holds back a reader that arrives after it, even while only readers hold the lock.
TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> events;
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader);
  EXPECT_TRUE(lock.try_read());  // readers share

  start(io, call([&]() -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    events.push_back("writer");
    co_await asio::post(io, asio::use_awaitable);  // holds the lock across a step
    events.push_back("writer done");
  }), std::make_shared<Outcome>());
  drain(io);
  start(io, call([&]() -> asio::awaitable<void> {
    auto guard = co_await lock.read();
    events.push_back("late reader");
  }), std::make_shared<Outcome>());
  drain(io);

  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(lock.try_read());
  first_reader.reset();
  drain(io);
  EXPECT_EQ(events, (std::vector<std::string>{"writer", "writer done", "late reader"}));
  EXPECT_TRUE(lock.try_write());
}

// Cancelling the writer that blocks the queue lets the readers behind it in at once.
TEST(AsyncRwLock, CancelledWriterReleasesTheReadersBehindIt) {
  asio::io_context io;
  AsyncRwLock lock;
  auto reader = lock.try_read();
  asio::cancellation_signal cancel_writer;
  auto writer = std::make_shared<Outcome>();
  auto late_reader = std::make_shared<Outcome>();
  start(io, call([&]() -> asio::awaitable<void> { co_await lock.write(); }), writer, &cancel_writer);
  drain(io);
  start(io, call([&]() -> asio::awaitable<void> { co_await lock.read(); }), late_reader);
  drain(io);
  EXPECT_FALSE(late_reader->done);

  cancel_writer.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_TRUE(writer->done && writer->aborted);
  EXPECT_TRUE(late_reader->done && !late_reader->aborted);
  EXPECT_FALSE(lock.try_write());  // the first reader still holds it
  reader.reset();
  EXPECT_TRUE(lock.try_write());
}

// Readers and writers on many threads, some writers racing a timer: a writer is always alone, and the value
// written under the lock is exactly the number of writes.
TEST(AsyncRwLock, HammeredKeepsMutualExclusion) {
  auto runtime = make_runtime(8);
  AsyncRwLocked<long> counter(0);
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::atomic<int> writes{0};
  run(*runtime, call([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 40; ++t) {
      tasks.push_back(spawn(next_worker(executor), call([&, t]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          if ((t * 7 + i) % 5 == 0) {
            auto timed = (t + i) % 2 == 0;
            std::optional<AsyncRwLocked<long>::WriteGuard> guard;
            if (timed) {
              guard = co_await with_timeout(counter.write(), std::chrono::microseconds(i % 5));
              if (!guard) continue;
            } else {
              guard.emplace(co_await counter.write());
            }
            if (++writers != 1 || readers.load() != 0) ++violations;
            long before = **guard;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            **guard = before + 1;
            ++writes;
            --writers;
          } else {
            auto guard = co_await counter.read();
            ++readers;
            if (writers.load() != 0) ++violations;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            --readers;
          }
        }
      })));
    }
    for (auto& task : tasks) EXPECT_TRUE((co_await task.join()).has_value());
  }));
  EXPECT_EQ(violations.load(), 0);
  auto final_value = counter.try_read();
  ASSERT_TRUE(final_value);
  EXPECT_EQ(**final_value, writes.load());
}


// The last reader leaving from another thread just as a writer queues: the writer is never left waiting
// for a lock that nobody holds.
TEST(AsyncRwLock, WriterQueuingAsTheLastReaderLeavesGetsTheLock) {
  auto runtime = make_runtime(2);
  AsyncRwLock lock;
  int stuck = 0;
  for (int round = 0; round < 2000; ++round) {
    auto reader = lock.try_read();
    ASSERT_TRUE(reader);
    std::atomic<bool> writing{false};
    auto writer = spawn(runtime->executor(), call([&]() -> asio::awaitable<bool> {
      writing = true;
      auto guard = co_await with_timeout(lock.write(), 5s);
      co_return guard.has_value();
    }));
    // Sweeps the moment of leaving across the writer's way into the queue.
    while (!writing.load()) std::this_thread::yield();
    volatile int spin = 0;
    while (spin < (round % 100) * 20) spin = spin + 1;
    reader.reset();
    auto joined = runtime->block_on(writer.join());
    if (!joined || !*joined || !**joined) ++stuck;
  }
  EXPECT_EQ(stuck, 0);
}

}  // namespace
}  // namespace kestrova::runtime::testing
