/*
 * Checks how a list is cut into chunks, how the chunk tasks are spread over a runtime's workers,
 * and how their results and failures are collected. Each test drives a coroutine to its end with
 * run; inside, spawn_chunks turns every chunk into a task through a factory and returns the
 * handles, which are joined one by one or through join_all. The tasks write to locals of the test
 * by reference, so they have to be joined before those locals are read or go away. The chunk size
 * calculation is tested by itself, without a runtime.
 */
#include "kestrova_external_utils/runtime/chunked.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "support.hpp"

namespace kestrova::runtime::testing {
namespace {

// The chunk lengths spawn_chunks makes, in chunk order.
std::vector<std::size_t> chunk_lengths(Runtime& runtime, std::size_t items, std::size_t chunk_size) {
  // Chunk tasks may run on different workers at once, so each append to chunks is made under this
  // lock.
  std::mutex mutex;
  std::vector<std::vector<int>> chunks;
  return run(runtime, call([&]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<int> list(items);
    for (std::size_t i = 0; i < items; ++i) list[i] = static_cast<int>(i);
    auto handles = spawn_chunks(co_await asio::this_coro::executor, std::move(list), chunk_size,
                                [&](std::vector<int> chunk) {
                                  // The chunk is moved into the inner closure because the
                                  // factory's parameter is gone once the factory returns, while
                                  // the task may run later.
                                  return call([&, chunk = std::move(chunk)]() -> asio::awaitable<void> {
                                    std::lock_guard lock(mutex);
                                    chunks.push_back(chunk);
                                    co_return;
                                  });
                                });
    // After this wait no task touches chunks any more, so the code below reads it without the
    // lock.
    auto failure = co_await join_all(std::move(handles));
    EXPECT_FALSE(failure.has_value());
    // Tasks finish in any order. Vectors compare by their first item, and the items ascend from 0,
    // so sorting brings back the chunk order.
    std::sort(chunks.begin(), chunks.end());
    std::vector<std::size_t> lengths;
    int next = 0;
    for (const auto& chunk : chunks) {
      for (const int item : chunk) EXPECT_EQ(item, next++);  // consecutive, none lost or repeated
      lengths.push_back(chunk.size());
    }
    // Catches items missing from the tail, which the comparison of consecutive values alone would
    // not notice.
    EXPECT_EQ(next, static_cast<int>(items));
    co_return lengths;
  }));
}

TEST(Chunked, CutsIntoConsecutiveChunks) {
  auto runtime = make_runtime(2);
  using Lengths = std::vector<std::size_t>;
  // An empty list makes no chunk at all, rather than one empty chunk.
  EXPECT_EQ(chunk_lengths(*runtime, 0, 4), Lengths{});
  EXPECT_EQ(chunk_lengths(*runtime, 10, 4), (Lengths{4, 4, 2}));
  EXPECT_EQ(chunk_lengths(*runtime, 3, 0), (Lengths{1, 1, 1}));  // a chunk size of 0 counts as 1
}

// One caller's chunks run on every worker, not only on the caller's.
TEST(Chunked, ChunksAreSpreadOverTheWorkers) {
  auto runtime = make_runtime(4);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  run(*runtime, call([&]() -> asio::awaitable<void> {
    // Eight items in chunks of one make eight tasks, two for each of the four workers if they are
    // dealt out evenly. The set folds repeated thread ids, so its size is the number of workers
    // that ran something.
    auto handles = spawn_chunks(co_await asio::this_coro::executor, std::vector<int>(8), 1, [&](std::vector<int>) {
      return call([&]() -> asio::awaitable<void> {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        co_return;
      });
    });
    auto failure = co_await join_all(std::move(handles));
    EXPECT_FALSE(failure.has_value());
  }));
  EXPECT_EQ(threads.size(), 4u);
}

TEST(Chunked, SpreadChunkSizeGivesEveryWorkerAShare) {
  struct Case {
    std::size_t items, chunk_size, workers, expected;
  };
  // The expected values follow the smaller of the chunk size and items divided by workers, rounded
  // up, and at least 1. For 10 items on 4 workers that is 3, below the limit of 100; for 1,000,000
  // items on 16 workers it is 62,500.
  for (const Case c : {
           Case{10, 4, 1, 4},      // the chunk size bounds
           Case{10, 100, 4, 3},    // 3+3+3+1: one chunk per worker
           Case{2, 100, 4, 1},     // fewer items than workers
           Case{0, 100, 4, 1},     // never 0
           Case{5, 100, 0, 5},     // no workers counts as one
           Case{5, 0, 1, 1},       // a chunk size of 0 counts as 1
           Case{1'000'000, 6'400'000, 16, 62'500},
       }) {
    EXPECT_EQ(spread_chunk_size(c.items, c.chunk_size, c.workers), c.expected)
        << c.items << " items, chunk " << c.chunk_size << ", " << c.workers << " workers";
  }
}

TEST(Chunked, ChunkTasksYieldTheirValuesInChunkOrder) {
  auto runtime = make_runtime(2);
  auto sums = run(*runtime, call([&]() -> asio::awaitable<std::vector<int>> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<int> items{1, 2, 3, 4, 5};
    auto handles = spawn_chunks(executor, std::move(items), 2,
                                [](std::vector<int> chunk) {
                                  return call([chunk = std::move(chunk)]() -> asio::awaitable<int> {
                                    int sum = 0;
                                    for (const int item : chunk) sum += item;
                                    co_return sum;
                                  });
                                });
    std::vector<int> out;
    // Joining in handle order gives the sums in chunk order, whichever task ends first: 1+2, 3+4,
    // then 5 alone.
    for (auto& handle : handles) {
      auto sum = co_await handle.join();
      // With positive items no real sum is -1, so a task that ended abnormally shows up in the
      // comparison.
      out.push_back(sum ? *sum : -1);
    }
    co_return out;
  }));
  EXPECT_EQ(sums, (std::vector<int>{3, 7, 5}));
}

// A failed task must not let the wait end while a later one still runs.
TEST(Chunked, JoinAllWaitsForEveryTaskAfterAnAbnormalEnd) {
  auto runtime = make_runtime(2);
  std::atomic<bool> later_done = false;
  auto failure = run(*runtime, call([&]() -> asio::awaitable<std::optional<JoinError>> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<JoinHandle<void>> handles;
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the call itself instead of ending the spawned task.
    handles.push_back(spawn(executor, call([]() -> asio::awaitable<void> {
      throw std::runtime_error("first broke");
      co_return;
    })));
    handles.push_back(spawn(executor, call([&]() -> asio::awaitable<void> {
      const auto here = co_await asio::this_coro::executor;
      // The pause keeps this task running well after the first has failed, so a join_all that
      // returned at the first error would most likely find later_done still false.
      asio::steady_timer pause(here, std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
      later_done = true;
    })));
    co_return co_await join_all(std::move(handles));
  }));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(join_error_text(*failure), "task failed: first broke");
  EXPECT_TRUE(later_done);
  EXPECT_EQ(join_error_text(JoinError{JoinError::Kind::Cancelled, {}}), "task was cancelled");
}

}  // namespace
}  // namespace kestrova::runtime::testing
