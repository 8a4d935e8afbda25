#include "kestrova_external_utils/runtime/notify.hpp"

#include <atomic>
#include <vector>

#include "support.hpp"

namespace kestrova::runtime::testing {
namespace {

TEST(Notify, NotifyOneBeforeTheWaitIsKeptOnce) {
  auto runtime = make_runtime();
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // permits do not add up
  run(*runtime, call([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await with_timeout(notify.notified(), 10s));
    EXPECT_FALSE(co_await with_timeout(notify.notified(), 1ms));
  }));
}

TEST(Notify, NotifyWaitersWakesCurrentWaitersAndStoresNothing) {
  asio::io_context io;
  Notify notify;
  std::vector<std::shared_ptr<Outcome>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_shared<Outcome>());
    start(io, notify.notified(), waiters.back());
  }
  drain(io);
  notify.notify_waiters();
  drain(io);
  for (const auto& waiter : waiters) EXPECT_TRUE(waiter->done && !waiter->aborted);

  auto late = std::make_shared<Outcome>();
  start(io, notify.notified(), late);
  drain(io);
  EXPECT_FALSE(late->done);
  notify.notify_one();
  drain(io);
  EXPECT_TRUE(late->done);
}

// The first waiter is woken by notify_one and cancelled before it runs: it reports cancellation, and
// the notification goes on to the next waiter instead of being lost.
TEST(Notify, NotificationReachingACancelledWaiterPassesOn) {
  asio::io_context io;
  Notify notify;
  asio::cancellation_signal cancel_first;
  auto first = std::make_shared<Outcome>();
  auto second = std::make_shared<Outcome>();
  start(io, notify.notified(), first, &cancel_first);
  drain(io);
  start(io, notify.notified(), second);
  drain(io);

  // One step on the context: the wake-up goes to the first waiter, whose resumption is then queued, and
  // the cancellation arrives before it runs.
  asio::post(io, [&] {
    notify.notify_one();
    cancel_first.emit(asio::cancellation_type::terminal);
  });
  drain(io);
  EXPECT_TRUE(first->done && first->aborted);
  EXPECT_TRUE(second->done && !second->aborted);
}

TEST(Notify, CancelledWaitLeavesNoWaiterBehind) {
  auto runtime = make_runtime();
  Notify notify;
  run(*runtime, call([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await with_timeout(notify.notified(), 1ms));
    // With the cancelled waiter gone, this notification is stored for the next wait.
    notify.notify_one();
    EXPECT_TRUE(co_await with_timeout(notify.notified(), 10s));
  }));
}

// Producers on many threads each notify once per item; a consumer that counts items under the event
// never misses one, whatever the interleaving.
TEST(Notify, HammeredNeverLosesAWakeUp) {
  auto runtime = make_runtime(8);
  Notify notify;
  std::atomic<int> produced{0};
  constexpr int kProducers = 16;
  constexpr int kItems = 200;
  run(*runtime, call([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<JoinHandle<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(spawn(next_worker(executor), call([&]() -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          ++produced;
          notify.notify_one();
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
      })));
    }
    while (produced.load() < kProducers * kItems) co_await notify.notified();
    for (auto& producer : producers) co_await producer.join();
  }));
  EXPECT_EQ(produced.load(), kProducers * kItems);
}

}  // namespace
}  // namespace kestrova::runtime::testing
