#include "src/traits/memory_usage/functions.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "tests/unit/src/system_structure/support/registry_support.hpp"
#include "tests/unit/support/log_capture.hpp"

namespace kestrova::traits::memory_usage {
namespace {

using traits::keyspace_record::KeyspaceRecord;
using traits::keyspace_record::make_keyspace_map;
using system_structure::testing::make_runtime;
using system_structure::testing::run;

constexpr std::uint32_t kCurrent = 100;

class MemoryUsageTest : public ::testing::Test {
 protected:
  MemoryUsageTest() : map_(4) {
    auto keyspaces = make_keyspace_map();
    keyspaces->insert("k", std::make_shared<KeyspaceRecord>(kCurrent, 0, VolumeUsage{{0, 0}, {kCurrent, 0}, {7, 300}},
                                                            false, false));
    map_.insert("s", keyspaces);
  }

  KeyspaceRecord& record() { return **(*map_.get("s"))->get("k"); }
  VolumeUsage volumes() { return *record().volume_usage.try_read().value(); }

  Result<UsageChange> change(UsageChangeRequest request, std::string store = "s", std::string keyspace = "k") {
    return run(*runtime_, change_memory_usage(map_, std::move(store), std::move(keyspace), std::move(request)));
  }
  UsageChange increase(std::uint64_t amount, std::uint64_t limit = 1000) {
    return change({.increase = amount, .volume_size_limit = limit}).value();
  }
  Result<UsageChange> decrease(VolumeUsage amounts) {
    return change({.decrease = std::move(amounts), .volume_size_limit = 1000});
  }

  std::unique_ptr<runtime::Runtime> runtime_ = make_runtime();
  StructureMap map_;
};

TEST_F(MemoryUsageTest, CurrentVolumeRotatesWhenItReachesTheLimit) {
  EXPECT_EQ(increase(999), UsageChange{});
  EXPECT_EQ(record().usage_counter.load(), 999u);
  EXPECT_EQ(volumes().at(kCurrent), 0u);  // the live count is the counter

  const UsageChange rotated = increase(1);
  ASSERT_TRUE(rotated.new_volume);
  const std::uint32_t next = *rotated.new_volume;
  EXPECT_TRUE(rotated.emptied_volumes.empty());
  EXPECT_EQ(record().current_volume.load(), next);
  EXPECT_EQ(record().usage_counter.load(), 0u);
  EXPECT_EQ(volumes(), (VolumeUsage{{0, 0}, {7, 300}, {kCurrent, 1000}, {next, 0}}));
  EXPECT_EQ(get_current_volume(map_, "s", "k"), next);
}

TEST_F(MemoryUsageTest, RotationNeverReusesAVolumeTheKeyspaceHas) {
  // Every name the clock could give for the next few seconds is already a volume of the keyspace.
  const std::uint32_t first = volume_naming::VolumeNameGenerator::get_new_volume_name() & ~0xFu;
  VolumeUsage taken{{0, 0}, {kCurrent, 0}};
  for (std::uint32_t i = 0; i < 64; ++i) taken.emplace(first + i, 5);
  *record().volume_usage.try_write().value() = taken;

  const UsageChange rotated = increase(1000);
  ASSERT_TRUE(rotated.new_volume);
  EXPECT_FALSE(taken.contains(*rotated.new_volume));
  for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(volumes().at(first + i), 5u);  // no count overwritten
}

// Records under client keys are counted in the volume their key names (volume 0 when none is given), the
// current one included, and never fill a volume up to a new one.
TEST_F(MemoryUsageTest, CustomKeyIncreasesLandWhereTheRecordsAreAndNeverRotate) {
  record().volume_usage.try_write().value()->erase(0);
  EXPECT_EQ(change({.increase = 5000, .custom_key = true, .volume_size_limit = 1000}).value(), UsageChange{});
  EXPECT_EQ(volumes().at(0), 5000u);
  EXPECT_EQ(change({.increase = 5000, .custom_key = true, .target_volume = kCurrent, .volume_size_limit = 1000})
                .value(),
            UsageChange{});
  EXPECT_EQ(record().usage_counter.load(), 5000u);
  EXPECT_EQ(change({.increase = 20, .custom_key = true, .target_volume = 7, .volume_size_limit = 1000}).value(),
            UsageChange{});
  EXPECT_EQ(volumes(), (VolumeUsage{{0, 5000}, {7, 320}, {kCurrent, 0}}));
  EXPECT_EQ(record().current_volume.load(), kCurrent);
}

TEST_F(MemoryUsageTest, IncreaseOfAnOlderVolumeCountsThereAndAnUnknownOneIsDropped) {
  EXPECT_EQ(change({.increase = 50, .target_volume = 7, .volume_size_limit = 100}).value(), UsageChange{});
  EXPECT_EQ(volumes().at(7), 350u);  // past the limit, but only the current volume rotates
  EXPECT_EQ(change({.increase = 50, .target_volume = 8, .volume_size_limit = 100}).value(), UsageChange{});
  EXPECT_FALSE(volumes().contains(8));
  EXPECT_EQ(record().current_volume.load(), kCurrent);
}

// A decrease of more than a volume holds means bytes were counted elsewhere: it is logged, and the count
// stops at zero rather than wrapping.
TEST_F(MemoryUsageTest, DecreasesStopAtZeroAndReportEmptiedVolumes) {
  increase(40);
  kestrova::testing::LogCapture log;
  EXPECT_EQ(decrease({{kCurrent, 100}}).value(), UsageChange{});
  EXPECT_EQ(record().usage_counter.load(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Usage of volume 100 of s/k would go below zero: 100 bytes "
                                                  "taken from 40; it is set to 0"});

  EXPECT_EQ(decrease({{7, 100}}).value().emptied_volumes, std::vector<std::uint32_t>{});
  EXPECT_EQ(volumes().at(7), 200u);
  EXPECT_EQ(decrease({{7, 500}}).value().emptied_volumes, std::vector<std::uint32_t>{7});
  EXPECT_EQ(volumes().at(7), 0u);

  // Volume 0 is never reported empty, and its entry stops at 0 instead of wrapping.
  EXPECT_EQ(decrease({{0, 10}}).value().emptied_volumes, std::vector<std::uint32_t>{});
  EXPECT_EQ(volumes().at(0), 0u);
}

TEST_F(MemoryUsageTest, DecreaseOfAMissingVolumeFailsAfterThePairsBeforeIt) {
  const auto result = decrease({{7, 100}, {9, 1}, {kCurrent + 1, 1}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CustomError::generic("Volume not found"));
  EXPECT_EQ(volumes().at(7), 200u);
}

// The new volume's storage is made before the volume becomes current; when it cannot be made, the full
// volume stays current with every byte counted, and the next increase tries again.
TEST_F(MemoryUsageTest, RotationOpensTheNewVolumeBeforePublishingIt) {
  std::vector<std::uint32_t> opened;
  auto open = [&](std::uint32_t volume) -> asio::awaitable<Result<void>> {
    EXPECT_EQ(record().current_volume.load(), kCurrent);  // not yet published
    opened.push_back(volume);
    if (opened.size() == 1) co_return std::unexpected(CustomError::keyspace_not_found("k"));
    co_return Result<void>{};
  };

  const auto refused = change({.increase = 1000, .volume_size_limit = 1000, .open_volume = open});
  EXPECT_EQ(refused.error(), CustomError::keyspace_not_found("k"));
  EXPECT_EQ(record().current_volume.load(), kCurrent);
  EXPECT_EQ(record().usage_counter.load(), 1000u);
  EXPECT_EQ(volumes(), (VolumeUsage{{0, 0}, {7, 300}, {kCurrent, 0}}));

  const auto rotated = change({.increase = 1, .volume_size_limit = 1000, .open_volume = open});
  ASSERT_TRUE(rotated.has_value());
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(rotated->new_volume, opened[1]);
  EXPECT_EQ(record().current_volume.load(), opened[1]);
  EXPECT_EQ(volumes().at(kCurrent), 1001u);
}

// Opening the next volume can take a while (disk work for persistent keyspaces): the usage stays readable
// meanwhile, and the volume is published once it is open.
TEST_F(MemoryUsageTest, TheUsageStaysReadableWhileANewVolumeOpens) {
  auto gate = std::make_shared<runtime::AsyncSemaphore>(0);
  auto opening = std::make_shared<std::atomic<bool>>(false);
  auto open = [gate, opening](std::uint32_t) -> asio::awaitable<Result<void>> {
    opening->store(true);
    auto permit = co_await gate->acquire();
    co_return Result<void>{};
  };
  UsageChangeRequest full{.increase = 1000, .volume_size_limit = 1000, .open_volume = open};
  auto rotation = runtime::spawn(runtime_->executor(), change_memory_usage(map_, "s", "k", std::move(full)));
  for (int i = 0; i < 10000 && !opening->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(opening->load());
  EXPECT_TRUE(record().volume_usage.try_read().has_value());  // not locked for writing while it opens
  EXPECT_EQ(record().current_volume.load(), kCurrent);

  gate->add_permits(1);
  auto rotated = runtime_->block_on(rotation.join());
  ASSERT_TRUE(rotated && *rotated && (**rotated).has_value());
  EXPECT_NE(record().current_volume.load(), kCurrent);
  EXPECT_EQ(volumes().at(kCurrent), 1000u);
}

// Every keyspace counts toward the total, with its live counter and each volume entry.
TEST_F(MemoryUsageTest, TotalUsageSumsEveryKeyspace) {
  increase(40);
  auto keyspaces = make_keyspace_map();
  keyspaces->insert("k2", std::make_shared<KeyspaceRecord>(5, 11, VolumeUsage{{0, 2}, {5, 0}}, false, false));
  map_.insert("s2", keyspaces);
  EXPECT_EQ(run(*runtime_, total_usage(map_)), 300u + 40u + 11u + 2u);

  (*map_.get("s2"))->insert("huge", std::make_shared<KeyspaceRecord>(
                                        1, std::numeric_limits<std::uint64_t>::max(), VolumeUsage{{0, 1}}, false, false));
  EXPECT_EQ(run(*runtime_, total_usage(map_)), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(MemoryUsageTest, MissingStoreOrKeyspace) {
  EXPECT_EQ(change({.increase = 1}, "x", "k").error(), CustomError::store_not_found("x"));
  EXPECT_EQ(change({.increase = 1}, "s", "x").error(), CustomError::keyspace_not_found("x"));
  const CustomError internal(ErrorKind::InternalSystemError);
  EXPECT_EQ(get_current_volume(map_, "x", "k").error(), internal);
  EXPECT_EQ(get_current_volume(map_, "s", "x").error(), internal);
  EXPECT_EQ(run(*runtime_, remove_volume_tracking(map_, "s", "x", 7)).error(), internal);
}

TEST_F(MemoryUsageTest, RemoveVolumeTrackingForgetsTheEntry) {
  EXPECT_TRUE(run(*runtime_, remove_volume_tracking(map_, "s", "k", 7)));
  EXPECT_TRUE(run(*runtime_, remove_volume_tracking(map_, "s", "k", 8)));  // no entry: nothing to do
  EXPECT_EQ(volumes(), (VolumeUsage{{0, 0}, {kCurrent, 0}}));
}

// Concurrent increases are applied one at a time: every byte is counted exactly once, in exactly one
// volume, however the rotations interleave with them.
TEST_F(MemoryUsageTest, ConcurrentIncreasesLoseNoBytes) {
  constexpr int kTasks = 200;
  constexpr std::uint64_t kAmount = 10;
  std::vector<std::future<Result<UsageChange>>> pending;
  for (int i = 0; i < kTasks; ++i) {
    pending.push_back(asio::co_spawn(
        runtime_->executor(),
        change_memory_usage(map_, "s", "k", {.increase = kAmount, .volume_size_limit = 250}),
        asio::use_future));
  }
  std::set<std::uint32_t> opened;
  for (auto& change : pending) {
    const auto result = change.get();
    ASSERT_TRUE(result);
    if (result->new_volume) {
      EXPECT_TRUE(opened.insert(*result->new_volume).second);
    }
  }
  std::uint64_t total = record().usage_counter.load();
  for (const auto& [volume, bytes] : volumes()) total += volume == 7 ? bytes - 300 : bytes;
  EXPECT_EQ(total, kTasks * kAmount);
  EXPECT_EQ(opened.size(), kTasks * kAmount / 250);
}

}  // namespace
}  // namespace kestrova::traits::memory_usage
