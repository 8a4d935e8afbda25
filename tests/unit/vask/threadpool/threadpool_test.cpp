#include "vask/threadpool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/unit/vask/support/support.hpp"

namespace vask::threadpool {
namespace {

using vask::testing::eventually;

// Blocks the jobs that wait on it until released.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(IoPool, ProcessWidePoolRunsJobsOnNamedThreads) {
  auto name = spawn([] {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    return std::string(buffer);
  });
  ASSERT_TRUE(name);
  const auto got = std::move(*name).wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rfind("vask-io-", 0), 0u) << *got;

  auto nothing = spawn([] {});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(std::move(*nothing).wait().has_value());
  EXPECT_GE(io_pool().total_threads(), 7u);
}

TEST(IoPool, GrowsWheneverAJobWaitsAndNoWorkerIsIdle) {
  ThreadPool pool(Options{.name_prefix = "t-grow-", .permanent_threads = 1, .max_threads = 3});
  // Each job blocks until the job queued after it runs (a flush waiting for a write queued behind it):
  // they all finish only if a queued job never waits for a busy worker.
  std::latch second_ran(1);
  std::latch third_ran(1);
  std::vector<OneShot<Nothing>> receivers;
  receivers.push_back(pool.spawn([&] { second_ran.wait(); }).value());
  receivers.push_back(pool.spawn([&] {
    third_ran.wait();
    second_ran.count_down();
  }).value());
  receivers.push_back(pool.spawn([&] { third_ran.count_down(); }).value());
  for (auto& r : receivers) EXPECT_TRUE(std::move(r).wait().has_value());
  EXPECT_LE(pool.spawns(), 3u);

  // At the ceiling no further thread starts, however long the queue grows.
  Gate gate;
  receivers.clear();
  for (int i = 0; i < 20; ++i) receivers.push_back(pool.spawn([&] { gate.wait(); }).value());
  ASSERT_TRUE(eventually([&] { return pool.total_threads() == 3 && pool.waiting_threads() == 0; }));
  EXPECT_EQ(pool.total_threads(), 3u);
  gate.open();
  for (auto& r : receivers) EXPECT_TRUE(std::move(r).wait().has_value());
}

TEST(IoPool, IdleCountIsExactAndPermanentThreadsStay) {
  // Capped at the permanent threads: a worker's idle pass briefly leaves the waiting count, and a spawn that
  // looks then may start a fourth thread, which would make the counts below depend on timing.
  ThreadPool pool(Options{.name_prefix = "t-idle-",
                          .permanent_threads = 3,
                          .max_threads = 3,
                          .idle_pass = std::chrono::milliseconds(5)});
  ASSERT_TRUE(eventually([&] { return pool.waiting_threads() == 3; }));
  Gate gate;
  std::latch started(2);
  std::vector<OneShot<Nothing>> receivers;
  for (int i = 0; i < 2; ++i) {
    receivers.push_back(pool.spawn([&] {
      started.count_down();
      gate.wait();
    }).value());
  }
  started.wait();
  // Two threads run jobs and one waits: never a wrapped-around count.
  ASSERT_TRUE(eventually([&] { return pool.waiting_threads() == 1; }));
  gate.open();
  for (auto& r : receivers) EXPECT_TRUE(std::move(r).wait().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // many idle passes
  EXPECT_EQ(pool.total_threads(), 3u);
  EXPECT_TRUE(eventually([&] { return pool.waiting_threads() == 3; }));
}

TEST(IoPool, AThrowingJobBreaksThePoolAndItsReceiverGetsNothing) {
  // One thread at most, and the job throws only once `spawn` has returned: otherwise the worker could break
  // the pool before `spawn` asks whether the queue needs another thread, and that question would report it.
  ThreadPool pool(Options{.name_prefix = "t-broken-", .permanent_threads = 1, .max_threads = 1});
  ASSERT_TRUE(eventually([&] { return pool.waiting_threads() == 1; }));
  Gate spawned;
  auto failing = pool.spawn([&]() -> int {
    spawned.wait();
    throw std::runtime_error("boom");
  });
  spawned.open();
  ASSERT_TRUE(failing);
  EXPECT_EQ(std::move(*failing).wait(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return pool.total_threads() == 0; }));
  // With no thread left, a queued job needs a new thread, which a broken pool refuses.
  const auto refused = pool.spawn([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display().rfind("Unexpected bug has happened: IO thread unexpectedly panicked.", 0), 0u);
}

// What a throwing job leaves as its captures go (such as a failure its callers wait to find) is in place
// before the pool refuses work: from the captures' destructor the pool still takes a job.
TEST(IoPool, AThrowingJobsCapturesGoBeforeThePoolRefusesWork) {
  ThreadPool pool(Options{.name_prefix = "t-leaving-", .permanent_threads = 1, .max_threads = 2});
  ASSERT_TRUE(eventually([&] { return pool.waiting_threads() == 1; }));
  std::atomic<int> taken{-1};  // whether the pool took the job spawned from the destructor: 1, or refused: 0
  struct SpawnsOnLeaving {
    ThreadPool* pool;
    std::atomic<int>* taken;
    SpawnsOnLeaving(ThreadPool* p, std::atomic<int>* t) : pool(p), taken(t) {}
    SpawnsOnLeaving(SpawnsOnLeaving&& other) noexcept : pool(std::exchange(other.pool, nullptr)), taken(other.taken) {}
    ~SpawnsOnLeaving() {
      if (pool != nullptr) taken->store(pool->spawn([] {}).has_value() ? 1 : 0);
    }
  };
  Gate spawned;
  auto failing = pool.spawn([&, leaving = SpawnsOnLeaving(&pool, &taken)]() -> int {
    spawned.wait();
    throw std::runtime_error("boom");
  });
  spawned.open();
  ASSERT_TRUE(failing);
  EXPECT_EQ(std::move(*failing).wait(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return taken.load() != -1; }));
  EXPECT_EQ(taken.load(), 1);
}

}  // namespace
}  // namespace vask::threadpool
