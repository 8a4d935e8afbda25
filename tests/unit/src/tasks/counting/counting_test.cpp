// Volume accounting: usage changes, volume rotation and dropping, the overflow flag, the persistent
// structure file, and the loop's end.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/flags/structure.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/tasks/counting/functions.hpp"
#include "src/tasks/counting/structure.hpp"
#include "tests/unit/src/tasks/support/task_support.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::tasks::counting {
namespace {

namespace fs = std::filesystem;
using traits::keyspace_record::KeyspaceRecord;
using traits::keyspace_record::make_keyspace_map;
using traits::keyspace_record::StructureMap;
using tasks::testing::text;

constexpr std::uint32_t kCurrent = 500;
constexpr std::uint32_t kOld = 400;

root_inmemory::Record record_of(std::uint8_t byte) { return root_inmemory::Record::copy_of(std::vector<std::uint8_t>(16, byte)); }

// Records whatever volume accounting asks of the persistent root.
class FakePersistentVolumes final : public PersistentVolumes {
 public:
  asio::awaitable<Result<void>> open_volume(std::string, std::string, std::uint32_t volume) override {
    opened.push_back(volume);
    if (while_opening) while_opening();
    co_return Result<void>{};
  }
  asio::awaitable<bool> drop_volume_if_empty(std::string, std::string, std::uint32_t volume) override {
    dropped.push_back(volume);
    co_return true;
  }
  std::vector<std::uint32_t> opened;
  std::vector<std::uint32_t> dropped;
  // Runs inside each open_volume, that is while a cycle drains the persistent increases.
  std::function<void()> while_opening;
};

class CountingTest : public kestrova::testing::RuntimeFixture {
 protected:
  CountingTest() : RuntimeFixture("kestrova_counting_") {}

  void SetUp() override {
    RuntimeFixture::SetUp();
    flags_ = std::make_shared<flags::Flags>(flags::StoredFlags{}, (dir_ / "flags.qzel").string());
    settings_.persistent_structure_path = (dir_ / "structure_persistent.qzel").string();
    settings_.inmemory_volume_size = 1000;
    settings_.persistent_volume_size = 1000;
    register_keyspace(inmemory_->root_inmemory_current, "k", {{0, 0}, {kOld, 300}, {kCurrent, 0}});
    ASSERT_TRUE(root_->add_new_store_and_keyspace("s", "k", {0, kOld, kCurrent}, false));
    register_keyspace(persistent_->root_persistent_current, "p", {{0, 0}, {kOld, 300}, {kCurrent, 0}});
  }

  static void register_keyspace(StructureMap& map, const std::string& keyspace, traits::volume_naming::VolumeUsage volumes,
                                std::uint64_t counter = 0) {
    map.try_emplace("s", make_keyspace_map());
    (*map.get("s"))->insert(keyspace, std::make_shared<KeyspaceRecord>(kCurrent, counter, std::move(volumes), false, false));
  }
  static KeyspaceRecord& record(StructureMap& map, const std::string& keyspace) {
    return **(*map.get("s"))->get(keyspace);
  }
  KeyspaceRecord& inmemory_record() { return record(inmemory_->root_inmemory_current, "k"); }
  traits::volume_naming::VolumeUsage volumes(KeyspaceRecord& record) { return *record.volume_usage.try_read().value(); }

  asio::awaitable<void> loop() {
    return run_counting(tasks_, inmemory_, root_, persistent_, persistent_volumes_, flags_, settings_);
  }
  // The running flag is cleared first, so the loop runs exactly one cycle.
  void one_cycle() {
    flags_->stop();
    run(loop());
  }

  void increase(std::uint64_t size, bool custom_key = false, std::optional<std::uint32_t> volume = std::nullopt) {
    tasks_->add_increase_inmemory_task(text("s"), text("k"), size, custom_key, volume);
  }

  std::shared_ptr<flags::Flags> flags_;
  std::shared_ptr<CountingTasks> tasks_ = std::make_shared<CountingTasks>();
  std::shared_ptr<root_inmemory::RootInmemory> root_ = std::make_shared<root_inmemory::RootInmemory>();
  std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory> inmemory_ =
      std::make_shared<system_structure::inmemory_structure::SystemStructureInmemory>();
  std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> persistent_ =
      std::make_shared<system_structure::persistent_structure::SystemStructurePersisted>();
  std::shared_ptr<FakePersistentVolumes> persistent_volumes_ = std::make_shared<FakePersistentVolumes>();
  CountingSettings settings_;
};

TEST_F(CountingTest, AFreshSetReportsFourEmptyQueues) {
  EXPECT_EQ(tasks_->queue_depths(), (std::map<std::string, std::size_t>{{"increase_inmemory", 0},
                                                                        {"decrease_inmemory", 0},
                                                                        {"increase_persistent", 0},
                                                                        {"decrease_persistent", 0}}));
}

// Reaching the volume size is enough to open a new volume, whose key map exists by then; client-key
// increases, increases of another volume and of an untracked one never open one.
TEST_F(CountingTest, AFullCurrentVolumeGetsASuccessorWithAKeyMap) {
  increase(5000, true);
  increase(5000, false, kOld);
  increase(5, false, 77);
  increase(999);
  one_cycle();
  EXPECT_EQ(inmemory_record().current_volume.load(), kCurrent);
  EXPECT_EQ(volumes(inmemory_record()), (traits::volume_naming::VolumeUsage{{0, 5000}, {kOld, 5300}, {kCurrent, 0}}));

  increase(1);
  one_cycle();
  const std::uint32_t next = inmemory_record().current_volume.load();
  ASSERT_NE(next, kCurrent);
  EXPECT_EQ(inmemory_record().usage_counter.load(), 0u);
  EXPECT_EQ(volumes(inmemory_record()).at(kCurrent), 1000u);
  EXPECT_EQ(volumes(inmemory_record()).at(next), 0u);
  ASSERT_TRUE(root_->find_keyspace("s", "k")->contains(next));
  EXPECT_TRUE(errors().empty());
}

// A keyspace the registry has but the root lacks cannot take a new volume: the failure is logged and the
// full volume stays current.
TEST_F(CountingTest, ANewVolumeThatCannotBeMadeLeavesTheCurrentOne) {
  register_keyspace(inmemory_->root_inmemory_current, "orphan", {{0, 0}, {kCurrent, 0}});
  tasks_->add_increase_inmemory_task(text("s"), text("orphan"), 1000, false, std::nullopt);
  one_cycle();
  EXPECT_EQ(errors(), std::vector<std::string>{"Keyspace orphan not found"});
  EXPECT_EQ(record(inmemory_->root_inmemory_current, "orphan").current_volume.load(), kCurrent);
}

// Emptied volumes lose their key map and their tracking only while they hold no record; the current
// volume and volume 0 are never dropped; an untracked volume fails the item after the volumes before it.
TEST_F(CountingTest, EmptiedVolumesAreDroppedOnlyWhenTheyHoldNothing) {
  root_->find_keyspace("s", "k")->get(kOld).value()->insert(Key{1}, record_of(1));
  tasks_->add_decrease_inmemory_task(text("s"), text("k"), {{0, 10}, {kOld, 300}, {kCurrent, 10}});
  one_cycle();
  EXPECT_TRUE(root_->find_keyspace("s", "k")->contains(kOld));
  EXPECT_EQ(volumes(inmemory_record()), (traits::volume_naming::VolumeUsage{{0, 0}, {kOld, 0}, {kCurrent, 0}}));
  // Taking more than a volume counts is reported: those bytes were counted elsewhere, or never.
  EXPECT_EQ(errors(), (std::vector<std::string>{
                          "Usage of volume 0 of s/k would go below zero: 10 bytes taken from 0; it is set to 0",
                          "Usage of volume 500 of s/k would go below zero: 10 bytes taken from 0; it is set to 0"}));
  clear_logs();

  root_->find_keyspace("s", "k")->get(kOld).value()->erase(Key{1});
  tasks_->add_decrease_inmemory_task(text("s"), text("k"), {{kOld, 0}, {kOld + 1, 5}});
  one_cycle();
  EXPECT_EQ(errors(), std::vector<std::string>{"Volume not found"});
  EXPECT_TRUE(root_->find_keyspace("s", "k")->contains(kOld));  // its emptying was not reported

  tasks_->add_decrease_inmemory_task(text("s"), text("k"), {{kOld, 0}});
  one_cycle();
  EXPECT_FALSE(root_->find_keyspace("s", "k")->contains(kOld));
  EXPECT_EQ(volumes(inmemory_record()), (traits::volume_naming::VolumeUsage{{0, 0}, {kCurrent, 0}}));
  EXPECT_TRUE(root_->find_keyspace("s", "k")->contains(0));
  EXPECT_TRUE(root_->find_keyspace("s", "k")->contains(kCurrent));
}

// A record stored and removed while a cycle drains the increases queues its decrease after that cycle took
// the decreases it applies: the decrease waits for its increase instead of taking off bytes not counted
// yet (which left them counted for ever once the increase came). Stopping, the loop still applies both.
TEST_F(CountingTest, ADecreaseNeverOvertakesItsIncrease) {
  persistent_volumes_->while_opening = [this] {
    increase(200);
    tasks_->add_decrease_inmemory_task(text("s"), text("k"), {{kCurrent, 200}});
  };
  tasks_->add_increase_persistent_task(text("s"), text("p"), 1000, false, std::nullopt);
  one_cycle();
  EXPECT_EQ(persistent_volumes_->opened.size(), 1u);
  EXPECT_EQ(inmemory_record().usage_counter.load(), 0u);
  EXPECT_EQ(volumes(inmemory_record()), (traits::volume_naming::VolumeUsage{{0, 0}, {kOld, 300}, {kCurrent, 0}}));
  EXPECT_EQ(tasks_->queue_depths().at("increase_inmemory"), 0u);
  EXPECT_EQ(tasks_->queue_depths().at("decrease_inmemory"), 0u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(CountingTest, ItemsOfUnregisteredKeyspacesAreDroppedSilently) {
  tasks_->add_increase_inmemory_task(text("gone"), text("k"), 1, false, std::nullopt);
  tasks_->add_decrease_inmemory_task(text("s"), text("gone"), {{kOld, 1}});
  tasks_->add_increase_persistent_task(text("s"), text("gone"), 1, false, std::nullopt);
  one_cycle();
  EXPECT_TRUE(logs().empty());
  EXPECT_FALSE(fs::exists(settings_.persistent_structure_path));
  EXPECT_EQ(tasks_->queue_depths().at("increase_inmemory"), 0u);
}

// The flag follows the total of every in-memory keyspace, as the start-up check counts it.
TEST_F(CountingTest, TheOverflowFlagFollowsTheTotalOfEveryKeyspace) {
  const std::uint64_t limit = static_values_global::MAX_INMEMORY_DATA_SIZE();
  settings_.inmemory_volume_size = limit;  // no rotation here
  register_keyspace(inmemory_->root_inmemory_current, "big", {{0, 0}, {kOld, limit / 2}, {kCurrent, 0}});
  // Together with the 300 bytes of "k", one byte short of the limit.
  increase(limit - limit / 2 - 301);
  auto cycle = [&] {
    auto flags = std::make_shared<flags::Flags>(flags::StoredFlags{}, (dir_ / "flags.qzel").string());
    flags->set_memory_overflow_risk(flags_->memory_overflow_risk());
    flags_ = flags;
    one_cycle();
  };
  cycle();
  EXPECT_FALSE(flags_->memory_overflow_risk());
  increase(1);
  cycle();
  EXPECT_TRUE(flags_->memory_overflow_risk());

  // Taking bytes off the other keyspace clears it; a keyspace alone under the limit does not.
  tasks_->add_decrease_inmemory_task(text("s"), text("k"), {{kCurrent, 1}});
  cycle();
  EXPECT_FALSE(flags_->memory_overflow_risk());
  increase(1);
  cycle();
  EXPECT_TRUE(flags_->memory_overflow_risk());
  tasks_->add_decrease_inmemory_task(text("s"), text("big"), {{0, 0}});
  cycle();
  EXPECT_TRUE(flags_->memory_overflow_risk());
}

// A persistent keyspace's new volume is opened through the persistent root before it becomes current,
// its emptied volumes are dropped there, and the persistent structure file is saved after such a cycle.
TEST_F(CountingTest, PersistentChangesOpenAndDropThereAndSaveTheStructure) {
  tasks_->add_increase_persistent_task(text("s"), text("p"), 1000, false, std::nullopt);
  tasks_->add_decrease_persistent_task(text("s"), text("p"), {{kOld, 300}});
  one_cycle();
  auto& p = record(persistent_->root_persistent_current, "p");
  ASSERT_EQ(persistent_volumes_->opened, std::vector<std::uint32_t>{p.current_volume.load()});
  EXPECT_EQ(persistent_volumes_->dropped, std::vector<std::uint32_t>{kOld});
  EXPECT_FALSE(volumes(p).contains(kOld));
  EXPECT_TRUE(fs::exists(settings_.persistent_structure_path));

  fs::remove(settings_.persistent_structure_path);
  increase(1);  // in-memory changes never save the persistent file
  one_cycle();
  EXPECT_FALSE(fs::exists(settings_.persistent_structure_path));
}

asio::awaitable<void> insert_many(std::shared_ptr<root_inmemory::RootInmemory> root,
                                  std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory> registry,
                                  std::shared_ptr<monotonic_counter::MonotonicCounter> counter,
                                  std::shared_ptr<CountingTasks> tasks, int count, std::vector<std::string>* failures) {
  const auto store = text("s");
  const auto keyspace = text("k");
  const std::string value = R"({"payload": ")" + std::string(280, 'x') + R"("})";
  for (int i = 0; i < count; ++i) {
    root_inmemory::InsertInput input{.store = store, .keyspace = keyspace, .value = value};
    auto inserted = co_await root->insert_key_value_root_inmemory(std::move(input), *counter, *registry);
    if (!inserted) {
      failures->push_back(inserted.error().stringify());
      continue;
    }
    tasks->add_increase_inmemory_task(store, keyspace, inserted->size, false, std::nullopt);
  }
}

// Inserts keep going while volumes rotate under them every few records: none is sent to a volume that
// has no key map, and every record stays where it went.
TEST_F(CountingTest, RotationsUnderConcurrentInsertsNeverLoseAVolume) {
  auto counter = monotonic_counter::MonotonicCounter::open(dir_ / "keys", std::nullopt, 1);
  ASSERT_TRUE(counter.has_value());
  settings_.inmemory_volume_size = 5000;
  settings_.check_rate = std::chrono::milliseconds(1);
  auto accounting = runtime::spawn(runtime_->executor(), loop());

  constexpr int kWriters = 8;
  constexpr int kEach = 300;
  std::vector<std::vector<std::string>> failures(kWriters);
  std::vector<runtime::JoinHandle<void>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(runtime::spawn(runtime_->executor(),
                                     insert_many(root_, inmemory_, *counter, tasks_, kEach, &failures[i])));
  }
  for (auto& writer : writers) ASSERT_TRUE(run(writer.join()).has_value());
  flags_->stop();
  ASSERT_TRUE(run(accounting.join()).has_value());

  for (const auto& failed : failures) EXPECT_EQ(failed, std::vector<std::string>{});
  std::size_t stored = 0;
  for (const auto& [volume, keys] : root_->find_keyspace("s", "k")->snapshot()) stored += keys->size();
  EXPECT_EQ(stored, std::size_t{kWriters * kEach});
  EXPECT_GT(volumes(inmemory_record()).size(), 10u);
  EXPECT_TRUE(errors().empty());
}

// The in-memory increases still queued once everything queued on the caller's worker before it has run.
asio::awaitable<std::size_t> increases_left_after_queued_work(std::shared_ptr<CountingTasks> tasks) {
  co_await runtime::yield_to_queued();
  co_return tasks->queue_depths().at("increase_inmemory");
}

// A cycle that drains many changes yields its worker between slices of them: work queued on the same
// worker runs while the drain is under way, not only after the whole of it.
TEST_F(CountingTest, ALongDrainLetsTheWorkOnItsWorkerRunBetweenSlices) {
  constexpr std::size_t kChanges = 10000;
  settings_.inmemory_volume_size = 2 * kChanges;
  for (std::size_t i = 0; i < kChanges; ++i) increase(1);
  flags_->stop();
  const auto cycle_beside_other_work = [](auto* test) -> asio::awaitable<std::size_t> {
    auto other = runtime::spawn(co_await asio::this_coro::executor, increases_left_after_queued_work(test->tasks_));
    co_await test->loop();
    auto seen = co_await other.join();
    co_return seen.value();
  };
  const std::size_t left = run(cycle_beside_other_work(this));
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, kChanges);
  EXPECT_EQ(inmemory_record().usage_counter.load(), kChanges);
}

TEST_F(CountingTest, AClearedFlagEndsTheWaitAndOneMoreCycleDrainsTheQueues) {
  settings_.check_rate = std::chrono::milliseconds(20);  // cycles 1 s apart, slices of 200 ms
  auto accounting = runtime::spawn(runtime_->executor(), loop());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  increase(7);
  flags_->stop();
  ASSERT_TRUE(run(accounting.join()).has_value());
  EXPECT_EQ(inmemory_record().usage_counter.load(), 7u);
}

}  // namespace
}  // namespace kestrova::tasks::counting
