#include "kestrova_external_utils/runtime/notify.hpp"

#include <atomic>
#include <optional>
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

struct RaceOutcomes {
  std::shared_ptr<Outcome> first;
  std::shared_ptr<Outcome> second;
};

// Starts `first_wait` and behind it a notified(), then in one step on the context notifies one waiter and
// cancels the first: the wake-up goes to the first waiter, whose resumption is then queued, and the
// cancellation arrives before it runs.
RaceOutcomes notify_as_the_first_is_cancelled(asio::io_context& io, Notify& notify, asio::awaitable<void> first_wait) {
  asio::cancellation_signal cancel_first;
  RaceOutcomes outcomes{std::make_shared<Outcome>(), std::make_shared<Outcome>()};
  start(io, std::move(first_wait), outcomes.first, &cancel_first);
  drain(io);
  start(io, notify.notified(), outcomes.second);
  drain(io);
  asio::post(io, [&] {
    notify.notify_one();
    cancel_first.emit(asio::cancellation_type::terminal);
  });
  drain(io);
  return outcomes;
}

// The first waiter is woken by notify_one and cancelled before it runs: it reports cancellation, and
// the notification goes on to the next waiter instead of being lost.
TEST(Notify, NotificationReachingACancelledWaiterPassesOn) {
  asio::io_context io;
  Notify notify;
  const auto [first, second] = notify_as_the_first_is_cancelled(io, notify, notify.notified());
  EXPECT_TRUE(first->done && first->aborted);
  EXPECT_TRUE(second->done && !second->aborted);
}

asio::awaitable<void> record_wait(Notify& notify, std::optional<bool>* woken) {
  *woken = co_await notify.notified_unless_cancelled();
}

// The form for the losing side of a race ends without an exception: false when cancelled, whether or not
// a notification reached it at the same moment (which then passes on), true when notified.
TEST(Notify, AWaitThatMayLoseARaceReportsCancellationWithoutThrowing) {
  asio::io_context io;
  Notify notify;
  asio::cancellation_signal cancel_idle;
  std::optional<bool> woken_then_cancelled;
  std::optional<bool> cancelled_idle;
  std::optional<bool> notified;
  const auto [first, second] = notify_as_the_first_is_cancelled(io, notify, record_wait(notify, &woken_then_cancelled));
  EXPECT_TRUE(first->done && !first->aborted);
  EXPECT_EQ(woken_then_cancelled, false);
  EXPECT_TRUE(second->done && !second->aborted);

  auto idle = std::make_shared<Outcome>();
  start(io, record_wait(notify, &cancelled_idle), idle, &cancel_idle);
  drain(io);
  cancel_idle.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_TRUE(idle->done && !idle->aborted);
  EXPECT_EQ(cancelled_idle, false);

  notify.notify_one();  // no waiter is left, so it is stored
  start(io, record_wait(notify, &notified), std::make_shared<Outcome>());
  drain(io);
  EXPECT_EQ(notified, true);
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
