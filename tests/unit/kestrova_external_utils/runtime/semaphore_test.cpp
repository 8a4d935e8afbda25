/*
 * Checks how AsyncSemaphore hands out permits, queues waiters and takes permits back. A permit
 * returns to the count when its object is destroyed, unless it was moved from or forgotten, and
 * the tests read the result through available(). The tests of arrival order and closing step a
 * plain io_context with drain, so they control when waiters run; those of timeouts, aborts and
 * contention run coroutines on a runtime.
 */
#include "kestrova_external_utils/runtime/semaphore.hpp"

#include <atomic>
#include <vector>

#include "support.hpp"

namespace kestrova::runtime::testing {
namespace {

TEST(AsyncSemaphore, PermitsAreCountedAndReturnedOnce) {
  AsyncSemaphore semaphore(2);
  auto a = semaphore.try_acquire();
  auto b = semaphore.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_EQ(semaphore.available(), 0u);

  // The optional stays engaged after the move, so the reset below really destroys a moved-from
  // permit.
  auto moved = std::move(*a);
  a.reset();  // the moved-from permit returns nothing
  EXPECT_EQ(semaphore.available(), 0u);
  { auto gone = std::move(moved); }
  EXPECT_EQ(semaphore.available(), 1u);

  // A forgotten permit is gone for good: of the two initial permits one is left, and the three
  // added below make four.
  b->forget();
  b.reset();
  EXPECT_EQ(semaphore.available(), 1u);
  semaphore.add_permits(3);
  EXPECT_EQ(semaphore.available(), 4u);
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  // Starting from zero permits forces all five coroutines into the queue.
  AsyncSemaphore semaphore(0);
  std::vector<int> order;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 0; i < 5; ++i) {
    outcomes.push_back(std::make_shared<Outcome>());
    start(io, call([&, i]() -> asio::awaitable<void> {
      auto permit = co_await semaphore.acquire();
      EXPECT_TRUE(permit.has_value());
      order.push_back(i);
      // Without this the permit would return when the coroutine ends and wake the next waiter, so
      // one add_permits would let the whole queue through.
      permit->forget();
    }), outcomes.back());
    drain(io);  // each waiter is queued before the next one starts
  }
  EXPECT_TRUE(order.empty());
  for (int i = 0; i < 5; ++i) {
    semaphore.add_permits(1);
    drain(io);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(i + 1));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(semaphore.available(), 0u);
}

TEST(AsyncSemaphore, CancelledWaitTakesNothingAndLeavesTheQueue) {
  auto runtime = make_runtime();
  AsyncSemaphore semaphore(1);
  auto held = semaphore.try_acquire();
  run(*runtime, call([&]() -> asio::awaitable<void> {
    auto lost = co_await with_timeout(semaphore.acquire(), 1ms);
    EXPECT_FALSE(lost.has_value());
  }));
  held.reset();
  // Had the cancelled waiter stayed queued, the released permit would have gone to it.
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_TRUE(semaphore.try_acquire());
}

TEST(AsyncSemaphore, CloseWakesEveryWaiterWithClosed) {
  asio::io_context io;
  auto semaphore = std::make_unique<AsyncSemaphore>(0);
  int closed = 0;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 0; i < 3; ++i) {
    outcomes.push_back(std::make_shared<Outcome>());
    start(io, call([&]() -> asio::awaitable<void> {
      auto permit = co_await semaphore->acquire();
      if (!permit && permit.error() == Closed{}) ++closed;
    }), outcomes.back());
  }
  drain(io);
  semaphore->close();
  drain(io);
  EXPECT_EQ(closed, 3);
  EXPECT_FALSE(semaphore->try_acquire());

  // Destroying the semaphore closes it too, and a permit may outlive it.
  semaphore = std::make_unique<AsyncSemaphore>(1);
  // Takes the new semaphore's single permit, so the acquire below has to wait until the
  // destruction ends it.
  auto permit = semaphore->try_acquire();
  start(io, call([&]() -> asio::awaitable<void> {
    auto p = co_await semaphore->acquire();
    if (!p) ++closed;
  }), std::make_shared<Outcome>());
  drain(io);
  semaphore.reset();
  drain(io);
  EXPECT_EQ(closed, 4);
  permit.reset();
}

// Many coroutines on many threads take and return permits, some waits lose a race with a timer. The
// number of holders never exceeds the permits, and at the end every permit is back: none leaked by a
// cancelled wait, none returned twice.
TEST(AsyncSemaphore, HammeredWithCancellationKeepsTheCount) {
  auto runtime = make_runtime(8);
  constexpr std::size_t kPermits = 3;
  AsyncSemaphore semaphore(kPermits);
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
  std::atomic<int> timeouts{0};
  run(*runtime, call([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 48; ++t) {
      tasks.push_back(spawn(next_worker(executor), call([&, t]() -> asio::awaitable<void> {
        for (int i = 0; i < 60; ++i) {
          std::optional<AsyncSemaphore::Permit> permit;
          // A third of the rounds race a timer of 0 to 6 microseconds, so a timeout can fall close
          // to the moment a permit arrives.
          if ((t + i) % 3 == 0) {
            auto won = co_await with_timeout(semaphore.acquire(), std::chrono::microseconds(i % 7));
            if (!won) {
              ++timeouts;
              continue;
            }
            // One dereference opens the result of with_timeout, the other that of acquire. Closed
            // is not handled because nothing closes the semaphore during this test.
            permit.emplace(std::move(**won));
          } else {
            permit.emplace(std::move(*co_await semaphore.acquire()));
          }
          int now = ++holders;
          int seen = max_holders.load();
          // Raises the recorded peak to now. A failed exchange reloads seen, so the loop ends once
          // now is stored or another task has recorded at least as much.
          while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
          }
          // Suspends while holding the permit, so other tasks get to run and compete for it.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          // Must come before the permit is returned at the end of the round. Otherwise the next
          // holder could count itself first and push holders to 4 with only 3 permits out.
          --holders;
        }
      })));
    }
    for (auto& task : tasks) EXPECT_TRUE((co_await task.join()).has_value());
  }));
  EXPECT_LE(max_holders.load(), static_cast<int>(kPermits));
  EXPECT_EQ(semaphore.available(), kPermits);
}

TEST(AsyncSemaphore, AbortedWaiterGivesUpItsPlace) {
  auto runtime = make_runtime();
  AsyncSemaphore semaphore(0);
  run(*runtime, call([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto waiter = spawn(executor, call([&]() -> asio::awaitable<void> { (void)co_await semaphore.acquire(); }));
    auto second = spawn(executor, call([&]() -> asio::awaitable<bool> {
      auto permit = co_await semaphore.acquire();
      co_return permit.has_value();
    }));
    waiter.abort();
    auto first = co_await waiter.join();
    EXPECT_TRUE(!first.has_value() && first.error().is_cancelled());
    // If the aborted waiter still stood first in the queue, this single permit would go to it and
    // the join of second would not finish.
    semaphore.add_permits(1);
    auto got = co_await second.join();
    EXPECT_TRUE(got.has_value() && *got);
  }));
  // The permit that second obtained was local to its coroutine and came back when that ended.
  EXPECT_EQ(semaphore.available(), 1u);
}

}  // namespace
}  // namespace kestrova::runtime::testing
