// The embedding queues: numbering, back-pressure of live and backfill producers, the waits, the
// watermarks of tasks finished out of order across a crash, and the producers' behaviour while no
// consumer is there to drain anything.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrova_external_utils/runtime/task.hpp"
#include "src/semantic/embed_wal/structure.hpp"
#include "src/semantic/tasks/structure.hpp"
#include "tests/unit/src/tasks/support/task_support.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::semantic::tasks {
namespace {

using kestrova::tasks::testing::finishes_within;
using kestrova::tasks::testing::kMustFinish;
using kestrova::tasks::testing::kMustNotFinish;

SharedText text(const char* value) { return std::make_shared<const std::string>(value); }

class EmbedTasksTest : public kestrova::testing::RuntimeFixture {
 protected:
  EmbedTasksTest() : RuntimeFixture("kestrova_embed_tasks_") {}

  static std::shared_ptr<EmbedTasks> make(std::size_t capacity = 3, std::size_t backfill = 2,
                                          std::chrono::milliseconds wait_limit = std::chrono::seconds(30)) {
    auto tasks = std::make_shared<EmbedTasks>(EmbedTasks::Limits{capacity, backfill, wait_limit});
    // Without a registered consumer the producers would only write to the log and queue nothing,
    // so one is registered even though the tests pop the tasks themselves.
    tasks->register_consumer();
    return tasks;
  }
  // Returns false when the work is still waiting at the limit. With kMustNotFinish as the limit,
  // false shows that the work blocks, and true that it got through within the span in which
  // blocked work is still expected to wait.
  bool finishes(asio::awaitable<void> work, std::chrono::milliseconds limit = kMustFinish) {
    return run(finishes_within(std::move(work), limit));
  }
  // The producers hold the queues by shared pointer in the coroutine's frame, so the queues live
  // as long as the suspended call does.
  static asio::awaitable<void> add(std::shared_ptr<EmbedTasks> tasks, Key key) {
    co_await tasks->add_task(text("s"), text("k"), key, "text");
  }
  static asio::awaitable<void> remove(std::shared_ptr<EmbedTasks> tasks, Key key) {
    co_await tasks->remove_task(text("s"), text("k"), key);
  }
  static asio::awaitable<void> backfill(std::shared_ptr<EmbedTasks> tasks, Key key) {
    co_await tasks->add_backfill_task(text("s"), text("k"), key, "old");
  }
  // Starts `blocked`, lets it reach its wait, runs `release`, then waits for `blocked` to end.
  static asio::awaitable<void> released_by(asio::awaitable<void> blocked, std::function<void()> release) {
    auto handle = runtime::spawn(co_await asio::this_coro::executor, std::move(blocked));
    // Gives the spawned work time to suspend. If the release came first, the work would never wait
    // and the test would pass without showing any wake-up.
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await settle.async_wait(asio::use_awaitable);
    release();
    (void)co_await handle.join();
  }
};

TEST_F(EmbedTasksTest, NumbersFromOneAcrossTheThreeQueues) {
  auto tasks = make();
  run(add(tasks, 1));
  run(remove(tasks, 2));
  // One counter serves all three queues, so the backfill task gets 3 after the add and the remove.
  // The returned number is what wait_for_backfill_seq takes.
  EXPECT_EQ(run(tasks->add_backfill_task(text("s"), text("k"), 3, "old")), 3u);
  EXPECT_EQ(tasks->pop_add()->seq, 1u);
  EXPECT_EQ(tasks->pop_remove()->seq, 2u);
  EXPECT_EQ(tasks->pop_backfill()->text, "old");
  // Popping does not finish a task: the add and the remove stay pending until complete_live names
  // them, and the backfill task is not counted.
  EXPECT_EQ(tasks->pending_live(), 2u);
}

TEST_F(EmbedTasksTest, LiveProducersWaitForRoomAndNotForTheBackfillQueue) {
  auto tasks = make(2, 1);
  run(backfill(tasks, 9));  // the backfill queue is full: live tasks still pass
  run(add(tasks, 1));
  run(remove(tasks, 2));
  // One add and one remove have filled the live capacity of 2. Both kinds now block, so they share
  // that room instead of having 2 each.
  EXPECT_FALSE(finishes(add(tasks, 3), kMustNotFinish));
  EXPECT_FALSE(finishes(remove(tasks, 3), kMustNotFinish));
  EXPECT_FALSE(finishes(backfill(tasks, 10), kMustNotFinish));
  // The consumer pops first and notifies afterwards, so that a woken producer finds the room when
  // it looks again.
  EXPECT_TRUE(finishes(released_by(add(tasks, 3), [&] {
    tasks->pop_add();
    tasks->notify_space_available();
  })));
  // The live side is full again with remove 2 and add 3, yet this producer needs room in the
  // backfill queue alone.
  EXPECT_TRUE(finishes(released_by(backfill(tasks, 10), [&] {
    tasks->pop_backfill();
    tasks->notify_space_available();
  })));
}

TEST_F(EmbedTasksTest, TheLiveWaitIgnoresBackfillAndEndsWhenEarlierTasksFinish) {
  auto tasks = make();
  EXPECT_TRUE(finishes(tasks->wait_for_latest_live(), kMustNotFinish));
  run(backfill(tasks, 1));
  EXPECT_TRUE(finishes(tasks->wait_for_latest_live(), kMustNotFinish));
  run(add(tasks, 2));
  EXPECT_FALSE(finishes(tasks->wait_for_latest_live(), kMustNotFinish));
  EXPECT_TRUE(finishes(released_by(tasks->wait_for_latest_live(), [&] {
    // Taking the task off the queue is not enough to end the wait; its number has to be reported
    // as complete.
    const std::uint64_t done[] = {tasks->pop_add()->seq};
    tasks->complete_live(done);
  })));
  // Number 1 went to the backfill task and 2 to the add, so completing the live task leaves this
  // wait blocked.
  EXPECT_FALSE(finishes(tasks->wait_for_backfill_seq(1), kMustNotFinish));
  EXPECT_TRUE(finishes(released_by(tasks->wait_for_backfill_seq(1), [&] {
    const std::uint64_t done[] = {tasks->pop_backfill()->seq};
    tasks->complete_backfill(done);
  })));
  // Completing numbers that are not pending still wakes the progress waiters.
  EXPECT_TRUE(finishes(released_by(
      [](EmbedTasks& t) -> asio::awaitable<void> { co_await t.progress().register_waiter().wait(); }(*tasks), [&] {
        const std::uint64_t unknown[] = {99};
        tasks->complete_live(unknown);
      })));
}

TEST_F(EmbedTasksTest, TheLiveWaitIsBounded) {
  auto tasks = make(3, 2, std::chrono::milliseconds(50));
  // Nothing ever pops or completes this task, so only the limit of 50 ms can end the wait, and
  // giving up leaves one log line.
  run(add(tasks, 1));
  EXPECT_TRUE(finishes(tasks->wait_for_latest_live()));
  EXPECT_EQ(logs().size(), 1u);
}

TEST_F(EmbedTasksTest, TasksFinishedOutOfOrderAreReplayedAfterACrash) {
  auto wal = *embed_wal::EmbedWal::open(dir_);
  auto tasks = make();
  tasks->attach_wal(wal);
  run(add(tasks, 1));
  run(add(tasks, 2));
  run(remove(tasks, 3));
  // Completion goes by number alone: neither task has been popped.
  const std::uint64_t later[] = {2, 3};
  tasks->complete_live(later);
  tasks->checkpoint();
  // A mark states that everything up to it is done. Moving the add mark to 2 would lose task 1 at
  // the next start, and the pending add holds back the remove mark as well.
  EXPECT_EQ(tasks->applied(), (Watermarks{0, 0}));  // task 1 is still running

  // The process dies here. The next one replays every task at or above the unfinished one.
  auto reopened = *embed_wal::EmbedWal::open(dir_);
  auto restarted = make();
  restarted->attach_wal(reopened);
  // With both marks at 0 all three tasks come back, including 2 and 3, which were already
  // finished. A task can therefore run more than once, and its consumer has to bear that.
  EXPECT_EQ(restarted->restore(reopened->recover_all(reopened->load_watermarks()), reopened->load_watermarks()), 3u);
  std::vector<std::uint64_t> replayed;
  while (auto task = restarted->pop_add()) replayed.push_back(task->seq);
  while (auto task = restarted->pop_remove()) replayed.push_back(task->seq);
  EXPECT_EQ(replayed, (std::vector<std::uint64_t>{1, 2, 3}));
  run(add(restarted, 4));
  EXPECT_EQ(restarted->pop_add()->seq, 4u);

  const std::uint64_t all[] = {1, 2, 3, 4};
  restarted->complete_live(all);
  restarted->checkpoint();
  // With nothing pending both marks rise to the last number handed out, even though number 4 was
  // an add and no remove has it.
  EXPECT_EQ(restarted->applied(), (Watermarks{4, 4}));
  EXPECT_TRUE(reopened->recover_all(reopened->load_watermarks()).adds.empty());
  // The checkpoint also empties the add log once every task in it is covered by the mark.
  EXPECT_TRUE(read_file((dir_ / embed_wal::kAddFileName).string()).empty());
}

TEST_F(EmbedTasksTest, RestoredTasksKeepTheirNumbersAndNewOnesFollowTheHighest) {
  auto tasks = make();
  embed_wal::RecoveredTasks recovered;
  recovered.adds.push_back(AddTask{6, text("s"), text("k"), 1, "a"});
  recovered.removes.push_back(RemoveTask{10, text("s"), text("k"), 2});
  recovered.highest_seq = 10;
  EXPECT_EQ(tasks->restore(std::move(recovered), {5, 9}), 2u);
  EXPECT_EQ(tasks->applied(), (Watermarks{5, 9}));
  EXPECT_EQ(tasks->pending_live(), 2u);
  run(add(tasks, 3));
  // Discards the restored add 6, which is ahead of the new one in the queue.
  tasks->pop_add();
  // Numbering resumes at highest_seq + 1, so 10 is followed by 11 and a restored number is never
  // given out twice.
  EXPECT_EQ(tasks->pop_add()->seq, 11u);
  const std::uint64_t first[] = {6};
  tasks->complete_live(first);
  // With 6 done, the lowest pending number is 10, so the marks may reach 9: the add mark moves
  // from 5 to 9 and the remove mark stays.
  EXPECT_EQ(tasks->advance_watermarks(), (Watermarks{9, 9}));  // 10 is still pending
}

TEST_F(EmbedTasksTest, WithoutAConsumerTasksAreOnlyLoggedAndNobodyWaits) {
  auto wal = *embed_wal::EmbedWal::open(dir_);
  auto tasks = std::make_shared<EmbedTasks>(EmbedTasks::Limits{1, 1, std::chrono::seconds(30)});
  tasks->attach_wal(wal);
  // With room for a single task, the second remove would block if these tasks were queued.
  for (Key key = 1; key <= 3; ++key) EXPECT_TRUE(finishes(remove(tasks, key), kMustNotFinish));
  EXPECT_EQ(tasks->live_depth(), 0u);
  EXPECT_TRUE(finishes(tasks->wait_for_latest_live(), kMustNotFinish));
  // Empty watermarks read the log from its start, which shows that all three removes were written.
  EXPECT_EQ(wal->recover_all({}).removes.size(), 3u);
  tasks->checkpoint();
  EXPECT_EQ(tasks->applied(), (Watermarks{0, 0}));  // held back for the replay at the next start

  // A consumer that goes away releases the producers waiting for it.
  tasks->register_consumer();
  // Fills the only live place, so the next add has to wait until the consumer unregisters.
  run(add(tasks, 4));
  EXPECT_TRUE(finishes(released_by(add(tasks, 5), [&] { tasks->unregister_consumer(); })));
}

}  // namespace
}  // namespace kestrova::semantic::tasks
