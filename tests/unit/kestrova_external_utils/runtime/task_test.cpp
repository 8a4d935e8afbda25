/*
 * Exercises spawned tasks on a real multi-threaded runtime: joining, aborting, detaching,
 * cancelling a join, placement on workers and signal sets. Most tests drive one parent coroutine
 * to its end through `run` and spawn children that use the parent's locals by reference, so a
 * child must be joined, or known to have finished with them, before those locals go out of scope.
 * Notify objects, atomics and a promise fix the order of events between workers. Checks inside
 * coroutines use EXPECT, because ASSERT contains a plain `return`, which a coroutine does not
 * allow.
 */
#include "kestrova_external_utils/runtime/task.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_external_utils/runtime/notify.hpp"
#include "support.hpp"

namespace kestrova::runtime::testing {
namespace {

TEST(Task, JoinReportsValueFailureAndVoid) {
  auto runtime = make_runtime();
  run(*runtime, call([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto value = spawn(executor, []() -> asio::awaitable<std::string> { co_return "done"; }());
    auto failing = spawn(executor, []() -> asio::awaitable<int> {
      // The unreachable co_return below makes this lambda a coroutine. Without it the exception
      // would leave the call itself, before spawn had a task to record it in.
      throw std::runtime_error("disk on fire");
      co_return 0;
    }());
    bool ran = false;
    auto nothing = spawn(executor, call([&]() -> asio::awaitable<void> {
      ran = true;
      co_return;
    }));

    EXPECT_EQ(co_await value.join(), "done");
    auto failure = co_await failing.join();
    EXPECT_TRUE(!failure.has_value() && failure.error().kind == JoinError::Kind::Failed &&
                failure.error().message == "disk on fire");
    EXPECT_TRUE((co_await nothing.join()).has_value());
    EXPECT_TRUE(ran);
    // Taking the value does not reset the handle: it still reports a finished task.
    EXPECT_TRUE(value.is_finished());

    auto again = co_await value.join();
    EXPECT_FALSE(again.has_value());  // the result is taken once
  }));
}

TEST(Task, AbortCancelsAtTheNextSuspension) {
  auto runtime = make_runtime();
  run(*runtime, call([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Nothing notifies this object, so only the abort can end the waiting task.
    Notify never;
    std::atomic<bool> cleaned_up{false};

    // Suspended on a primitive.
    auto waiting = spawn(executor, call([&]() -> asio::awaitable<int> {
      struct Cleanup {
        std::atomic<bool>& flag;
        // Runs when the coroutine's frame is unwound, so the flag shows that an aborted task still
        // destroys its locals, and that this has happened by the time its join returns.
        ~Cleanup() { flag = true; }
      } cleanup{cleaned_up};
      co_await never.notified();
      co_return 1;
    }));
    // Suspended on an asio timer.
    auto sleeping = spawn(executor, []() -> asio::awaitable<void> {
      // An hour is far longer than the test may take: the join below returns in time only if the
      // abort cancels the timer wait.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    }());
    // Aborted before it ever ran.
    auto unstarted = spawn(executor, []() -> asio::awaitable<int> { co_return 1; }());
    unstarted.abort();

    waiting.abort();
    sleeping.abort();
    auto a = co_await waiting.join();
    auto b = co_await sleeping.join();
    auto c = co_await unstarted.join();
    EXPECT_TRUE(!a.has_value() && a.error().is_cancelled());
    EXPECT_TRUE(cleaned_up.load());
    EXPECT_TRUE(!b.has_value() && b.error().is_cancelled());
    // The abort was requested before the task's first step; it may still have run to its end first.
    EXPECT_TRUE(!c.has_value() ? c.error().is_cancelled() : *c == 1);

    // Aborting a finished task changes nothing.
    auto finished = spawn(executor, []() -> asio::awaitable<int> { co_return 7; }());
    // Joining first makes sure the task has ended before the abort is requested.
    EXPECT_EQ(co_await finished.join(), 7);
    finished.abort();
    EXPECT_TRUE(finished.is_finished());
  }));
}

TEST(Task, DroppedHandleDetaches) {
  auto runtime = make_runtime();
  Notify done;
  std::atomic<bool> ran{false};
  run(*runtime, call([&]() -> asio::awaitable<void> {
    Notify go;
    {
      // The handle dies at the end of this block, while the task still waits for `go`. If dropping
      // it cancelled the task, `done` would stay silent and the parent would wait forever.
      auto handle = spawn(co_await asio::this_coro::executor, call([&]() -> asio::awaitable<void> {
        co_await go.notified();
        ran = true;
        done.notify_one();
      }));
    }
    go.notify_one();
    // Keeps `go` alive until the task has passed its wait; `ran` is set before this notification,
    // so the check after the run sees it.
    co_await done.notified();
  }));
  EXPECT_TRUE(ran.load());
}

TEST(Task, CancelledJoinLeavesTheResult) {
  auto runtime = make_runtime();
  run(*runtime, call([&]() -> asio::awaitable<void> {
    Notify go;
    auto task = spawn(co_await asio::this_coro::executor, call([&]() -> asio::awaitable<int> {
      co_await go.notified();
      co_return 3;
    }));
    // The task cannot finish before `go` is notified, so the timer wins and cancels the join. The
    // second join must still get 3: cancelling a join neither aborts the task nor uses up its
    // result.
    auto early = co_await with_timeout(task.join(), 1ms);
    EXPECT_FALSE(early.has_value());
    go.notify_one();
    EXPECT_EQ(co_await task.join(), 3);
  }));
}

// Many tasks spawned from many threads, joined concurrently, some aborted: every join returns, with the
// value or Cancelled.
TEST(Task, HammeredSpawnJoinAbort) {
  auto runtime = make_runtime(8);
  std::atomic<int> values{0};
  std::atomic<int> cancelled{0};
  run(*runtime, call([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<JoinHandle<void>> joiners;
    for (int j = 0; j < 16; ++j) {
      // `j` is captured by value because the loop changes it while the joiners run. next_worker
      // spreads the 16 joiners, and each keeps its 40 tasks on its own worker.
      joiners.push_back(spawn(next_worker(executor), call([&, j]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<JoinHandle<int>> tasks;
        for (int i = 0; i < 40; ++i) {
          // The index is a parameter, so it is copied into the coroutine's frame and outlives both
          // the lambda and the loop step.
          tasks.push_back(spawn(ex, [](int i) -> asio::awaitable<int> {
            // Tasks yield between 0 and 4 times, so they end at different moments relative to the
            // aborts and joins.
            for (int step = 0; step < i % 5; ++step) {
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            co_return i;
          }(i)));
          // With j = 0 this aborts i = 0, 3, ... 39, which is 14 of the 40 tasks; other values of
          // j shift the pattern.
          if ((i + j) % 3 == 0) tasks.back().abort();
        }
        for (int i = 0; i < 40; ++i) {
          auto result = co_await tasks[i].join();
          if (result) {
            EXPECT_EQ(*result, i);
            ++values;
          } else {
            EXPECT_TRUE(result.error().is_cancelled());
            ++cancelled;
          }
        }
      })));
    }
    for (auto& joiner : joiners) EXPECT_TRUE((co_await joiner.join()).has_value());
  }));
  // Each of the 640 joins must be counted exactly once, as a value or as cancelled.
  EXPECT_EQ(values.load() + cancelled.load(), 16 * 40);
  EXPECT_GT(cancelled.load(), 0);
}

}  // namespace
}  // namespace kestrova::runtime::testing

namespace kestrova::runtime::testing {
namespace {

asio::awaitable<std::thread::id> thread_of_task() { co_return std::this_thread::get_id(); }

// The address of the execution context serves as a worker's identity, so two executors can be
// compared without running anything on them.
asio::execution_context* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

// spawn keeps a task on its caller's worker; next_worker takes every worker in turn, and a task placed on
// another worker runs even while its parent holds its own worker's thread.
TEST(Task, PlacementStaysOnTheCallersWorkerUnlessSpread) {
  auto runtime = make_runtime(4);
  run(*runtime, call([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const auto here = std::this_thread::get_id();
    auto child = spawn(executor, thread_of_task());
    EXPECT_EQ(co_await child.join(), here);

    std::set<std::thread::id> threads;
    std::optional<asio::any_io_executor> elsewhere;
    // Four placements on four workers must give four different thread ids. The loop also remembers
    // a worker other than the caller's for the check below.
    for (int i = 0; i < 4; ++i) {
      const auto placed = next_worker(executor);
      if (context_of(placed) != context_of(executor)) elsewhere = placed;
      auto task = spawn(placed, thread_of_task());
      auto thread = co_await task.join();
      if (thread) threads.insert(*thread);
    }
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_TRUE(elsewhere);
    if (!elsewhere) co_return;

    // A promise rather than a Notify, because its future blocks the thread; awaiting a Notify
    // would suspend the parent and free the worker to run the child.
    std::promise<void> ran;
    auto away = spawn(*elsewhere, call([&]() -> asio::awaitable<void> {
      ran.set_value();
      co_return;
    }));
    // Holds this worker's thread on purpose: only another worker can run the child now.
    const bool in_time = ran.get_future().wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(in_time);
    (void)co_await away.join();
  }));
}

// Drops the signal number, so that the overload of with_timeout for void operations applies and
// returns a plain bool.
asio::awaitable<void> next_signal(asio::signal_set& signals) { co_await signals.async_wait(asio::use_awaitable); }

asio::awaitable<bool> receives_signal(int number, std::atomic<int>& armed) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  signals.add(number);
  // Raised only once the signal is registered, since an unhandled SIGUSR1 or SIGUSR2 ends the
  // process. A signal arriving before the wait starts is queued by the set.
  ++armed;
  auto wait = next_signal(signals);
  co_return co_await with_timeout(std::move(wait), 5s);
}

// Signal sets made by tasks racing on fresh runtimes all receive their signals: building the signal
// service is never left to a race whose loser would unregister the process-wide signal pipe.
TEST(Task, SignalSetsMadeConcurrentlyByTasksReceiveTheirSignals) {
  // Every round builds a new runtime, so the two tasks race to create its signal service again.
  for (int round = 0; round < 20; ++round) {
    auto runtime = make_runtime(4);
    std::atomic<int> armed{0};
    auto first = spawn(runtime->executor(), receives_signal(SIGUSR1, armed));
    auto second = spawn(runtime->executor(), receives_signal(SIGUSR2, armed));
    for (int spins = 0; armed.load() < 2 && spins < 5000; ++spins) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(armed.load(), 2);
    ::kill(::getpid(), SIGUSR1);
    ::kill(::getpid(), SIGUSR2);
    for (auto* task : {&first, &second}) {
      auto joined = runtime->block_on(task->join());
      // Three layers must hold: block_on returned, the task ended with a value, and that value is
      // true, meaning the signal came before the timeout.
      EXPECT_TRUE(joined && *joined && **joined) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kestrova::runtime::testing
