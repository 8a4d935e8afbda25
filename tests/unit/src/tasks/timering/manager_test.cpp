// The timer queues and the manager that applies them to the expiry registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "src/flags/structure.hpp"
#include "src/tasks/timering/functions.hpp"
#include "src/tasks/timering/structure.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::tasks::timering {
namespace {

using root_inmemory_timer::TimerInmemory;
using Picture = std::map<std::uint32_t, std::vector<std::uint64_t>>;

SharedText text(const char* value) { return std::make_shared<const std::string>(value); }

class TimerQueuesTest : public testing::RuntimeFixture {
 protected:
  TimerQueuesTest() : RuntimeFixture("kestrova_timer_queues_") {}

  void SetUp() override {
    RuntimeFixture::SetUp();
    flags_ = std::make_shared<flags::Flags>(flags::StoredFlags{}, (dir_ / "flags.qzel").string());
  }

  // Runs the manager until it sees the cleared running flag; the flag is cleared first, so that is after
  // one cycle.
  void one_cycle() {
    flags_->stop();
    run(manage_timer_tasks(timer_, tasks_, permits_, flags_));
  }

  Picture registered() {
    auto level = root_inmemory::find_keyspace_level(timer_->timer, "s", "k");
    Picture result;
    if (!level) return result;
    for (const auto& [second, bucket] : **level->try_read()) {
      auto& keys = result[second];
      for (const Key key : bucket) keys.push_back(static_cast<std::uint64_t>(key));
      std::sort(keys.begin(), keys.end());
    }
    return result;
  }

  std::shared_ptr<TimerInmemory> timer_ = std::make_shared<TimerInmemory>();
  std::shared_ptr<TimerTasks> tasks_ = std::make_shared<TimerTasks>();
  std::shared_ptr<runtime::AsyncSemaphore> permits_ = std::make_shared<runtime::AsyncSemaphore>(1);
  std::shared_ptr<flags::Flags> flags_;
};

TEST_F(TimerQueuesTest, DepthsCountQueuedItems) {
  using Depths = std::map<std::string, std::size_t>;
  EXPECT_EQ(tasks_->queue_depths(), (Depths{{"add", 0}, {"remove", 0}, {"update", 0}}));
  tasks_->task_to_add(text("s"), text("k"), {{10, {1}}});
  tasks_->task_to_add(text("s"), text("k"), {{11, {2}}});
  tasks_->task_to_update(text("s"), text("k"), {{10, {1}}}, 12);
  EXPECT_EQ(tasks_->queue_depths(), (Depths{{"add", 2}, {"remove", 0}, {"update", 1}}));
  one_cycle();
  EXPECT_EQ(tasks_->queue_depths(), (Depths{{"add", 0}, {"remove", 0}, {"update", 0}}));
}

TEST_F(TimerQueuesTest, EachQueueAppliesItsItemsToTheRegistry) {
  // Second 0 means no expiry: an addition under it registers nothing.
  tasks_->task_to_add(text("s"), text("k"), {{0, {9}}, {10, {1, 2}}, {20, {3}}, {30, {4}}});
  one_cycle();
  EXPECT_EQ(registered(), (Picture{{10, {1, 2}}, {20, {3}}, {30, {4}}}));

  // Keys without expiry (second 0) are only added under the new second; others move, and a bucket they
  // leave empty goes. A removal leaves its emptied bucket.
  tasks_->task_to_update(text("s"), text("k"), {{0, {5}}, {20, {3}}, {10, {1}}}, 40);
  tasks_->task_to_remove(text("s"), text("k"), {{0, {2}}, {30, {4}}});
  one_cycle();
  EXPECT_EQ(registered(), (Picture{{10, {2}}, {30, {}}, {40, {1, 3, 5}}}));
}

TEST_F(TimerQueuesTest, ManagerAppliesLaterWorkUntilTheFlagClears) {
  run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto manager = runtime::spawn(executor, manage_timer_tasks(timer_, tasks_, permits_, flags_));
    asio::steady_timer wait(executor);
    // Work queued while the manager runs is applied by a later cycle.
    wait.expires_after(std::chrono::milliseconds(150));
    co_await wait.async_wait(asio::use_awaitable);
    tasks_->task_to_add(text("s"), text("k"), {{10, {1}}});
    wait.expires_after(std::chrono::milliseconds(250));
    co_await wait.async_wait(asio::use_awaitable);
    flags_->stop();
    (void)co_await manager.join();
  }());
  EXPECT_EQ(registered(), (Picture{{10, {1}}}));
}

}  // namespace
}  // namespace kestrova::tasks::timering
