// The expiry sweep over a real in-memory root, with a recording follow-up and an injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "src/crud/expiry_follow_up.hpp"
#include "src/crud/pipeline_follow_up.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/functions.hpp"
#include "src/server/handles.hpp"
#include "src/tasks/counting/structure.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/timering/structure.hpp"
#include "tests/unit/src/root_inmemory/root_fixture.hpp"

namespace kestrova::root_inmemory_timer {
namespace {

using root_inmemory::InsertInput;
using root_inmemory::RemoveOutcome;
using root_inmemory::SharedText;

// What the follow-up was told, one entry per removed record.
struct Expired {
  std::string keyspace;
  Key key = 0;
  std::uint32_t expiry = 0;
  std::string value;
  bool operator==(const Expired&) const = default;
  bool operator<(const Expired& other) const { return key < other.key; }
};

class RecordingFollowUp : public ExpiryFollowUp {
 public:
  asio::awaitable<void> record_expired(SharedText store, SharedText keyspace, RemoveOutcome removed) override {
    std::lock_guard lock(mutex_);
    expired_.push_back(Expired{*keyspace, removed.key, removed.expiry, *removed.value.raw_text()});
    co_return;
  }

  std::vector<Expired> expired() {
    std::lock_guard lock(mutex_);
    auto sorted = expired_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::mutex mutex_;
  std::vector<Expired> expired_;
};

// Not owned: the fixture's members outlive every sweep of a test.
template <typename T>
std::shared_ptr<T> borrowed(T& value) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &value);
}

class SweepTest : public root_inmemory::testing::RootFixture {
 protected:
  void SetUp() override {
    RootFixture::SetUp();
    flags_ = std::make_shared<flags::Flags>(flags::StoredFlags{}, (dir_ / "flags.qzel").string());
    context_ = SweepContext{
        .root = borrowed(root_),
        .timer = timer_,
        .configuration = configuration_,
        .permits = permits_,
        .flags = flags_,
        .structure = borrowed(structure_),
        .follow_up = follow_up_,
        .clock =
            [this] {
              ++clock_calls_;
              return now_.load();
            },
        .chunk_size = 0,  // counts as 1: one task per key
    };
  }

  // A record of "users" expiring at `expiry` (none for 0), registered under each of `seconds`.
  Key expiring(const std::string& value, std::uint32_t expiry, const std::vector<std::uint32_t>& seconds) {
    InsertInput input;
    if (expiry != 0) input.expiry = expiry;
    const Key key = add("users", value, std::move(input));
    for (const std::uint32_t second : seconds) run(timer_->push_keys_to_timer("s", "users", second, {key}));
    return key;
  }

  bool stored(Key key) { return stored_bytes("users", key).has_value(); }

  // Waits for the keyspace's read lock, which a running sweep may hold.
  std::vector<std::uint32_t> registered_seconds() {
    auto level = root_inmemory::find_keyspace_level(timer_->timer, "s", "users");
    return run([&]() -> asio::awaitable<std::vector<std::uint32_t>> {
      std::vector<std::uint32_t> seconds;
      auto buckets = co_await level->read();
      for (const auto& [second, bucket] : *buckets) seconds.push_back(second);
      co_return seconds;
    }());
  }

  std::shared_ptr<TimerInmemory> timer_ = std::make_shared<TimerInmemory>();
  std::shared_ptr<configuration::SharedConfiguration> configuration_ =
      std::make_shared<configuration::SharedConfiguration>();
  std::shared_ptr<runtime::AsyncSemaphore> permits_ = std::make_shared<runtime::AsyncSemaphore>(1);
  std::shared_ptr<RecordingFollowUp> follow_up_ = std::make_shared<RecordingFollowUp>();
  std::shared_ptr<flags::Flags> flags_;
  std::atomic<std::uint32_t> now_{0};
  std::atomic<int> clock_calls_{0};
  SweepContext context_;
};

TEST_F(SweepTest, RemovesDueRecordsOnceAndFollowsThemUp) {
  structure_.add_snapshot_keyspace("s", "users");
  structure_.mark_snapshot_complete("s", "users");
  const Key at_now = expiring(R"({"n":1})", 100, {100});
  const Key later = expiring(R"({"n":2})", 101, {101});
  const Key twice = expiring(R"({"n":3})", 95, {90, 95});  // two due buckets, one removal
  const Key moved = expiring(R"({"n":4})", 100, {100});
  ASSERT_TRUE(update("users", moved, R"({"n":4})", 300).has_value());  // moved before the sweep, registry not
  const Key deleted = expiring(R"({"n":5})", 100, {100});
  ASSERT_TRUE(remove("users", deleted).has_value());
  const Key no_expiry = expiring(R"({"n":6})", 0, {100});

  run(sweep_expired(context_, 100));

  EXPECT_EQ(follow_up_->expired(), (std::vector<Expired>{{"users", at_now, 100, R"({"n":1})"},
                                                         {"users", twice, 95, R"({"n":3})"}}));
  EXPECT_FALSE(stored(at_now));
  EXPECT_FALSE(stored(twice));
  EXPECT_TRUE(stored(later));
  EXPECT_TRUE(stored(moved));
  EXPECT_TRUE(stored(no_expiry));
  EXPECT_EQ(registered_seconds(), std::vector<std::uint32_t>{101});
  EXPECT_TRUE(structure_.mark_snapshot_complete("s", "users"));  // the sweep marked it changed

  // Nothing due: nothing happens, the snapshot mark included.
  run(sweep_expired(context_, 100));
  EXPECT_EQ(follow_up_->expired().size(), 2u);
  EXPECT_FALSE(structure_.mark_snapshot_complete("s", "users"));
}

// The server's follow-up: an expired record leaves volume accounting and every in-memory index through
// the background queues, as a deleted one does.
TEST_F(SweepTest, QueuedFollowUpHandsTheRecordToTheCountAndIndexQueues) {
  auto index_tasks = std::make_shared<tasks::indexing::IndexTasks>();
  auto counting_tasks = std::make_shared<tasks::counting::CountingTasks>();
  context_.follow_up = std::make_shared<crud::QueuedExpiryFollowUp>(std::make_shared<crud::PipelineFollowUp>(
      server::ServerArgsMainArgs{.timer_inmemory = timer_,
                                 .index_inmemory = std::make_shared<root_inmemory_index::IndexInmemory>(),
                                 .index_tasks = index_tasks,
                                 .timer_tasks = std::make_shared<tasks::timering::TimerTasks>(),
                                 .counting_tasks = counting_tasks}));
  InsertInput with_schema;
  with_schema.expiry = 100;
  with_schema.schema = "person";
  const Key key = add("users", R"({"n":1})", std::move(with_schema));
  run(timer_->push_keys_to_timer("s", "users", 100, {key}));

  run(sweep_expired(context_, 100));

  auto kv = index_tasks->queue_remove_kv_inmemory.pop();
  ASSERT_TRUE(kv.has_value());
  EXPECT_EQ(kv->item.keys, std::vector<Key>{key});
  ASSERT_EQ(kv->item.values.size(), 1u);
  ASSERT_TRUE(kv->item.values[0].has_value());
  EXPECT_EQ(*kv->item.values[0]->raw_text(), R"({"n":1})");
  auto timestamps = index_tasks->queue_remove_timestamp_inmemory.pop();
  ASSERT_TRUE(timestamps.has_value());
  EXPECT_EQ(timestamps->item.keys, std::vector<Key>{key});
  auto schemas = index_tasks->queue_remove_schema_inmemory.pop();
  ASSERT_TRUE(schemas.has_value());
  EXPECT_EQ(schemas->item.keys, std::vector<Key>{key});
  EXPECT_FALSE(index_tasks->queue_remove_kv_persistent.pop().has_value());

  auto decrease = counting_tasks->task_decrease_inmemory.pop();
  ASSERT_TRUE(decrease.has_value());
  EXPECT_EQ(*decrease->keyspace, "users");
  ASSERT_EQ(decrease->sizes.size(), 1u);
  EXPECT_GT(decrease->sizes.begin()->second, 0u);
  EXPECT_FALSE(counting_tasks->task_decrease_inmemory.pop().has_value());
}

// Changes made after the split and before a chunk task takes its key: the one permit is held by the test
// while the sweep splits, so every chunk task waits until the changes are made.
TEST_F(SweepTest, ChangesBetweenSplitAndChunkWin) {
  const Key kept = expiring(R"({"n":1})", 100, {100});
  const Key deleted = expiring(R"({"n":2})", 100, {100});
  const Key plain = expiring(R"({"n":3})", 100, {100});

  auto permit = permits_->try_acquire();
  ASSERT_TRUE(permit.has_value());
  std::thread sweep([&] { run(sweep_expired(context_, 100)); });
  for (int i = 0; i < 5000 && !registered_seconds().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(registered_seconds().empty());  // split done, chunks waiting for the permit

  ASSERT_TRUE(update("users", kept, R"({"n":1})", 200).has_value());
  run(timer_->update_keys_in_timer("s", "users", 100, 200, {kept}));
  ASSERT_TRUE(remove("users", deleted).has_value());
  permit.reset();
  sweep.join();

  EXPECT_EQ(follow_up_->expired(), (std::vector<Expired>{{"users", plain, 100, R"({"n":3})"}}));
  EXPECT_TRUE(stored(kept));
  EXPECT_EQ(registered_seconds(), std::vector<std::uint32_t>{200});
  run(sweep_expired(context_, 200));
  EXPECT_FALSE(stored(kept));
}

TEST_F(SweepTest, LoopSweepsOnceMoreAfterTheFlagClearsDuringItsWait) {
  const Key key = expiring(R"({"n":1})", 100, {100});
  {
    auto configuration = configuration_->try_write();
    (*configuration)->expiration = 3600;
  }
  now_ = 99;
  std::thread loop([&] { run(run_timer(context_)); });
  for (int i = 0; i < 5000 && clock_calls_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first sweep (nothing due at 99) is over long before this, and the loop waits out the hour.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(stored(key));
  now_ = 100;
  flags_->stop();  // ends the hour's wait at once
  loop.join();
  EXPECT_EQ(clock_calls_, 2);
  EXPECT_FALSE(stored(key));
}

TEST_F(SweepTest, LoopWithoutIntervalEndsAfterOneSweepOnceStopped) {
  const Key key = expiring(R"({"n":1})", 100, {100});
  now_ = 100;
  flags_->stop();
  run(run_timer(context_));  // expiration 0: no wait at all
  EXPECT_EQ(clock_calls_, 1);
  EXPECT_FALSE(stored(key));
}

}  // namespace
}  // namespace kestrova::root_inmemory_timer
