#include "kestrova_external_utils/runtime/channel.hpp"

#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace kestrova::runtime::testing {
namespace {

// Producers on plain threads and on the runtime; the one consumer gets every value exactly once, each
// producer's values in order, and the end once the last sender is gone.
TEST(Channel, ManyProducersOneConsumer) {
  auto runtime = make_runtime(8);
  constexpr int kProducers = 8;
  constexpr int kValues = 1000;
  auto [sender, receiver] = Channel<int>::unbounded();
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers / 2; ++p) {
    threads.emplace_back([p, tx = sender] {
      for (int i = 0; i < kValues; ++i) EXPECT_TRUE(tx.send(p * kValues + i));
    });
  }
  for (int p = kProducers / 2; p < kProducers; ++p) {
    spawn(next_worker(runtime->executor()), [](int p, Channel<int>::Sender tx) -> asio::awaitable<void> {
      for (int i = 0; i < kValues; ++i) {
        EXPECT_TRUE(tx.send(p * kValues + i));
        if (i % 100 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }(p, sender));
  }
  { auto gone = std::move(sender); }

  std::vector<int> next(kProducers, 0);
  int received = run(*runtime, call([&]() -> asio::awaitable<int> {
    int count = 0;
    while (auto value = co_await receiver.recv()) {
      int producer = *value / kValues;
      EXPECT_EQ(*value % kValues, next[producer]);
      next[producer] = *value % kValues + 1;
      ++count;
    }
    co_return count;
  }));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(received, kProducers * kValues);
  EXPECT_TRUE(receiver.is_closed());
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto runtime = make_runtime();
  auto [sender, receiver] = Channel<std::string>::bounded(2);
  EXPECT_TRUE(sender.try_send("a"));
  EXPECT_TRUE(sender.try_send("b"));
  EXPECT_FALSE(sender.try_send("full"));
  run(*runtime, call([&]() -> asio::awaitable<void> {
    // No room: the send cannot complete, and its cancellation queues nothing.
    EXPECT_FALSE(co_await with_timeout(sender.send("c"), 1ms));
    auto blocked = spawn(co_await asio::this_coro::executor, sender.send("d"));
    EXPECT_EQ(co_await receiver.recv(), "a");
    EXPECT_TRUE((co_await blocked.join()).value_or(false));
    EXPECT_EQ(co_await receiver.recv(), "b");
    EXPECT_EQ(co_await receiver.recv(), "d");
  }));
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

// Many producers racing for the room of a small bounded channel: nothing lost, nothing stuck.
TEST(Channel, BoundedHammerDeliversEverything) {
  auto runtime = make_runtime(8);
  auto [sender, receiver] = Channel<int>::bounded(3);
  constexpr int kProducers = 16;
  constexpr int kValues = 100;
  for (int p = 0; p < kProducers; ++p) {
    spawn(next_worker(runtime->executor()), [](Channel<int>::BoundedSender tx) -> asio::awaitable<void> {
      for (int i = 0; i < kValues; ++i) {
        if (i % 4 == 0) {
          // Some sends race a timer; a send that lost is retried, so each value goes exactly once.
          while (!co_await with_timeout(tx.send(i), std::chrono::microseconds(i % 3))) {
          }
        } else {
          EXPECT_TRUE(co_await tx.send(i));
        }
      }
    }(sender));
  }
  { auto gone = std::move(sender); }
  int received = run(*runtime, call([&]() -> asio::awaitable<int> {
    int count = 0;
    while (co_await receiver.recv()) ++count;
    co_return count;
  }));
  EXPECT_EQ(received, kProducers * kValues);
}

TEST(Channel, ClosingEndsBothSides) {
  auto runtime = make_runtime();
  {
    auto [sender, receiver] = Channel<int>::unbounded();
    EXPECT_TRUE(sender.send(1));
    receiver.close();
    EXPECT_FALSE(sender.send(2));
    EXPECT_EQ(receiver.try_recv(), 1);  // what was queued before the close is still delivered
    EXPECT_EQ(run(*runtime, receiver.recv()), std::nullopt);
  }
  {
    auto [sender, receiver] = Channel<int>::bounded(1);
    EXPECT_TRUE(sender.try_send(1));
    run(*runtime, call([&]() -> asio::awaitable<void> {
      auto blocked = spawn(co_await asio::this_coro::executor, sender.send(2));
      { auto gone = std::move(receiver); }  // the receiver goes: the waiting sender fails
      EXPECT_FALSE((co_await blocked.join()).value_or(true));
    }));
    EXPECT_FALSE(sender.try_send(3));
    EXPECT_TRUE(sender.is_closed());
  }
}

TEST(Channel, CancelledReceiveTakesNothing) {
  auto runtime = make_runtime();
  auto [sender, receiver] = Channel<int>::unbounded();
  run(*runtime, call([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await with_timeout(receiver.recv(), 1ms));
    EXPECT_TRUE(sender.send(5));
    EXPECT_EQ(co_await receiver.recv(), 5);
  }));
}

}  // namespace
}  // namespace kestrova::runtime::testing
