/*
 * Exercises the one-value channel between two threads through three ways of receiving: a blocking
 * wait, a poll that leaves a wake callback, and an asio completion. Filling and waiting are called
 * on a moved half, which ends its use. In each of the three, a filler destroyed without a value
 * ends the wait with nothing instead of leaving it hanging.
 */
#include "vask/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <asio.hpp>

#include "vask/oneshot_asio.hpp"

namespace vask {
namespace {

TEST(OneShotChannel, WaitGetsTheValueOrNothingWhenTheFillerIsDropped) {
  auto [filler, receiver] = oneshot_pair<int>();
  std::thread producer([f = std::move(filler)]() mutable { std::move(f).fill(5); });
  EXPECT_EQ(std::move(receiver).wait(), 5);
  producer.join();

  auto [dropped, waiting] = oneshot_pair<int>();
  // The filler moves into a local that dies with the lambda body, so it is destroyed unfilled on
  // this thread.
  std::thread dropper([f = std::move(dropped)]() mutable { auto gone = std::move(f); });
  EXPECT_EQ(std::move(waiting).wait(), std::nullopt);
  dropper.join();
}

TEST(OneShotChannel, PollingWakesOnceAndIsFusedAfterwards) {
  auto [filler, receiver] = oneshot_pair<std::string>();
  int wakes = 0;
  EXPECT_FALSE(receiver.poll([&] { ++wakes; }).ready);
  std::move(filler).fill("done");
  EXPECT_EQ(wakes, 1);
  const auto first = receiver.poll([&] { ++wakes; });
  ASSERT_TRUE(first.ready);
  EXPECT_EQ(first.value, "done");
  // The value is already taken: a further poll is not ready, and the count staying at 1 shows its
  // callback is not called.
  EXPECT_FALSE(receiver.poll([&] { ++wakes; }).ready);
  EXPECT_EQ(wakes, 1);

  // The optional lets the test destroy the filler at a chosen moment; that drop wakes the poll
  // registered just before it and takes `wakes` from 1 to 2.
  std::optional<OneShotFiller<int>> unfilled;
  auto pair = oneshot_pair<int>();
  unfilled.emplace(std::move(pair.first));
  EXPECT_FALSE(pair.second.poll([&] { ++wakes; }).ready);
  unfilled.reset();
  EXPECT_EQ(wakes, 2);
  const auto empty = pair.second.poll([] {});
  EXPECT_TRUE(empty.ready);
  EXPECT_FALSE(empty.value.has_value());
}

TEST(OneShotChannel, FillAfterTheReceiverIsGoneIsHarmless) {
  auto pair = oneshot_pair<std::vector<int>>();
  { auto gone = std::move(pair.second); }
  std::move(pair.first).fill({1, 2, 3});
}

TEST(OneShotAsio, CoroutineAwaitsAValueFilledOnAnotherThread) {
  asio::io_context context;
  auto [filler, receiver] = oneshot_pair<int>();
  std::optional<int> received;
  asio::co_spawn(
      context,
      [&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
        received = co_await async_receive(std::move(rx), asio::use_awaitable);
      },
      asio::detached);
  std::thread producer([f = std::move(filler)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::move(f).fill(9);
  });
  // Keeps `run` from returning for lack of work while the coroutine is suspended. The stopper
  // releases it only after joining the producer, so the fill comes first.
  auto guard = asio::make_work_guard(context);
  std::thread stopper([&] {
    producer.join();
    guard.reset();
  });
  context.run();
  stopper.join();
  EXPECT_EQ(received, 9);

  // A dropped filler completes the wait with nothing.
  auto [dropped, waiting] = oneshot_pair<int>();
  // Set by the handler on another thread and read here: the flag publishes the value with it.
  std::atomic<bool> called = false;
  // Starts with a value, so the nothing expected at the end can only come from the handler.
  std::optional<int> value = 1;
  async_receive(std::move(waiting), [&](std::optional<int> v) {
    value = v;
    called.store(true, std::memory_order_release);
  });
  { auto gone = std::move(dropped); }
  // The handler has no executor of its own, so it runs on the system executor.
  for (int i = 0; i < 200 && !called.load(std::memory_order_acquire); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(called.load(std::memory_order_acquire));
  EXPECT_EQ(value, std::nullopt);
}

}  // namespace
}  // namespace vask
