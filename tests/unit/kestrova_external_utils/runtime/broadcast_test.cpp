#include "kestrova_external_utils/runtime/broadcast.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

#include "support.hpp"

namespace kestrova::runtime::testing {
namespace {

using Result = Broadcast<int>::Result;

TEST(Broadcast, SlowReceiverLearnsHowManyItMissed) {
  Broadcast<int> channel(4);
  auto receiver = channel.subscribe();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(channel.send(i), 1u);

  EXPECT_EQ(receiver.try_recv(), Result(Lagged{6}));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(receiver.try_recv(), Result(i));
  EXPECT_EQ(receiver.try_recv(), std::nullopt);

  channel.send(10);
  EXPECT_EQ(receiver.try_recv(), Result(10));
}

TEST(Broadcast, TakingSeveralResultsKeepsTheirOrderAndStopsAtTheEnd) {
  Broadcast<int> channel(4);
  auto receiver = channel.subscribe();
  for (int i = 0; i < 6; ++i) channel.send(i);
  std::vector<Result> taken;
  const auto keep = [&taken](const auto& result) { taken.emplace_back(result); };
  EXPECT_EQ(receiver.try_visit_some(3, keep), 3u);
  EXPECT_EQ(taken, (std::vector<Result>{Lagged{2}, 2, 3}));
  EXPECT_EQ(receiver.try_visit_some(8, keep), 2u);
  EXPECT_EQ(taken, (std::vector<Result>{Lagged{2}, 2, 3, 4, 5}));
  EXPECT_EQ(receiver.try_visit_some(8, keep), 0u);

  channel.send(6);
  channel.close();
  taken.clear();
  EXPECT_EQ(receiver.try_visit_some(8, keep), 2u);
  EXPECT_EQ(taken, (std::vector<Result>{6, Closed{}}));
}

// Values are held in blocks that a lapping sender replaces instead of overwriting: a receiver keeps reading
// what it took across block ends, beside the lapping, and one that fell behind learns by how much.
TEST(Broadcast, TakingAcrossBlocksAndLapsKeepsEveryValueInOrder) {
  Broadcast<std::shared_ptr<const int>> channel(40);
  auto receiver = channel.subscribe();
  std::vector<int> seen;
  std::uint64_t lost = 0;
  const auto keep = [&](const auto& result) {
    using R = std::decay_t<decltype(result)>;
    if constexpr (std::is_same_v<R, Lagged>) {
      lost += result.skipped;
    } else if constexpr (std::is_same_v<R, std::shared_ptr<const int>>) {
      seen.push_back(*result);
      // Sent while the value is read: the channel laps the block that holds it, and more.
      if (*result == 30) {
        for (int i = 0; i < 100; ++i) channel.send(std::make_shared<const int>(1000 + i));
      }
    }
  };
  for (int i = 0; i < 35; ++i) channel.send(std::make_shared<const int>(i));
  EXPECT_EQ(receiver.try_visit_some(20, keep), 20u);
  EXPECT_EQ(receiver.try_visit_some(20, keep), 15u);  // 20 to 34, over the end of the first block
  std::vector<int> expected(35);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(lost, 0u);

  // The sends from inside the visit left the 40 newest of the 100 held.
  seen.clear();
  while (receiver.try_visit_some(32, keep) > 0) {
  }
  EXPECT_EQ(lost, 60u);
  expected.resize(40);
  std::iota(expected.begin(), expected.end(), 1060);
  EXPECT_EQ(seen, expected);
}

// The wait of a consumer that drains with try_recv: it takes nothing, completes once a result is there,
// and ends without an error when the signal bound to it is emitted.
TEST(Broadcast, WaitingForAResultTakesNothingAndEndsOnTheSignalBoundToIt) {
  asio::io_context io;
  Broadcast<int> channel(4);
  auto receiver = channel.subscribe();
  int woken = 0;
  auto wake = asio::bind_executor(io, [&woken] { ++woken; });

  receiver.async_wait(wake);
  drain(io);
  EXPECT_EQ(woken, 0);
  channel.send(1);
  drain(io);
  EXPECT_EQ(woken, 1);
  channel.send(2);
  receiver.async_wait(wake);  // a result is already there
  drain(io);
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(receiver.try_recv(), Result(1));
  EXPECT_EQ(receiver.try_recv(), Result(2));

  asio::cancellation_signal stop;
  receiver.async_wait(asio::bind_cancellation_slot(stop.slot(), wake));
  drain(io);
  EXPECT_EQ(woken, 2);
  stop.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_EQ(woken, 3);
  channel.send(3);
  EXPECT_EQ(receiver.try_recv(), Result(3));

  receiver.async_wait(wake);
  channel.close();
  drain(io);
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(receiver.try_recv(), Result(Closed{}));
}

TEST(Broadcast, EachReceiverGetsItsOwnCopyFromWhenItSubscribed) {
  Broadcast<std::shared_ptr<std::string>> channel(8);
  EXPECT_EQ(channel.send(std::make_shared<std::string>("nobody listens")), 0u);
  auto early = channel.subscribe();
  EXPECT_EQ(channel.send(std::make_shared<std::string>("one")), 1u);
  auto late = channel.subscribe();
  EXPECT_EQ(channel.send(std::make_shared<std::string>("two")), 2u);
  EXPECT_EQ(channel.receiver_count(), 2u);

  auto value = [](auto result) { return *std::get<0>(*result); };
  EXPECT_EQ(value(early.try_recv()), "one");
  EXPECT_EQ(value(early.try_recv()), "two");
  EXPECT_EQ(value(late.try_recv()), "two");
  { auto gone = std::move(late); }
  EXPECT_EQ(channel.receiver_count(), 1u);
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterDraining) {
  auto runtime = make_runtime();
  auto sender = std::make_unique<Broadcast<int>>(4);
  auto receiver = sender->subscribe();
  auto second_sender = std::make_unique<Broadcast<int>>(*sender);
  sender->send(1);
  sender.reset();
  second_sender->send(2);
  EXPECT_EQ(receiver.try_recv(), Result(1));
  run(*runtime, call([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await receiver.recv(), Result(2));
    // Waiting when the last sender goes.
    auto drop = spawn(co_await asio::this_coro::executor, call([&]() -> asio::awaitable<void> {
      second_sender.reset();
      co_return;
    }));
    EXPECT_EQ(co_await receiver.recv(), Result(Closed{}));
    co_await drop.join();
  }));
}

TEST(Broadcast, CancelledReceiveConsumesNothing) {
  auto runtime = make_runtime();
  Broadcast<int> channel(4);
  auto receiver = channel.subscribe();
  run(*runtime, call([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await with_timeout(receiver.recv(), 1ms));
    channel.send(7);
    EXPECT_EQ(co_await receiver.recv(), Result(7));
  }));
}

// Senders on many threads, receivers on the runtime: every receiver accounts for every value, either
// received (in each sender's order) or counted as skipped. Half the receivers take values one at a time,
// half read them in place many at a time while the senders lap the blocks they read.
TEST(Broadcast, HammeredEveryValueIsReceivedOrCountedAsSkipped) {
  auto runtime = make_runtime(8);
  constexpr int kSenders = 4;
  constexpr int kValues = 500;
  constexpr int kReceivers = 6;
  auto channel = std::make_unique<Broadcast<int>>(16);
  std::vector<Broadcast<int>::Receiver> receivers;
  for (int r = 0; r < kReceivers; ++r) receivers.push_back(channel->subscribe());

  // Counts a value or the values skipped; each sender's values come in the order sent.
  struct Tally {
    std::uint64_t accounted = 0;
    std::map<int, int> last_per_sender;
    void operator()(Lagged lagged) { accounted += lagged.skipped; }
    void operator()(Closed) {}
    void operator()(int value) {
      auto [it, first] = last_per_sender.try_emplace(value / kValues, value);
      EXPECT_TRUE(first || value > it->second);
      it->second = value;
      ++accounted;
    }
  };
  const auto one_at_a_time = [](Broadcast<int>::Receiver& receiver) -> asio::awaitable<std::uint64_t> {
    Tally tally;
    for (;;) {
      auto result = co_await receiver.recv();
      if (std::holds_alternative<Closed>(result)) break;
      std::visit(tally, result);
    }
    co_return tally.accounted;
  };
  const auto in_place = [](Broadcast<int>::Receiver& receiver) -> asio::awaitable<std::uint64_t> {
    Tally tally;
    for (bool open = true; open;) {
      const std::size_t count = receiver.try_visit_some(32, [&](const auto& result) {
        if constexpr (std::is_same_v<std::decay_t<decltype(result)>, Closed>) open = false;
        tally(result);
      });
      if (count == 0) co_await receiver.async_wait(asio::use_awaitable);
    }
    co_return tally.accounted;
  };

  run(*runtime, call([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<JoinHandle<std::uint64_t>> readers;
    for (int r = 0; r < kReceivers; ++r) {
      auto reader = r % 2 == 0 ? one_at_a_time(receivers[r]) : in_place(receivers[r]);
      readers.push_back(spawn(next_worker(executor), std::move(reader)));
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s, sender = *channel]() mutable {
        for (int i = 0; i < kValues; ++i) sender.send(s * kValues + i);
      });
    }
    channel.reset();
    for (auto& thread : senders) thread.join();  // the last copy goes with its thread: closed
    for (auto& reader : readers) {
      auto accounted = co_await reader.join();
      EXPECT_EQ(accounted.value_or(0), static_cast<std::uint64_t>(kSenders * kValues));
    }
  }));
}

}  // namespace
}  // namespace kestrova::runtime::testing
