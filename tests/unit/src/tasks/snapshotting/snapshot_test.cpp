// The snapshot loop: when it saves, what it logs, and how soon it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/flags/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/tasks/snapshotting/functions.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::tasks::snapshotting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SnapshotLoopTest : public kestrova::testing::RuntimeFixture {
 protected:
  SnapshotLoopTest() : RuntimeFixture("kestrova_snapshot_loop_") {}

  void SetUp() override {
    RuntimeFixture::SetUp();
    flags_ = std::make_shared<flags::Flags>(flags::StoredFlags{}, (dir_ / "flags.qzel").string());
    settings_.structure_path = (dir_ / "structure_inmemory.qzel").string();
    settings_.check_rate = 10ms;  // off-period sleeps of 500 ms, slices of 100 ms
  }

  void set_rate(std::uint64_t rate) {
    run([](std::shared_ptr<configuration::SharedConfiguration> configuration, std::uint64_t value) -> asio::awaitable<void> {
      auto config = co_await configuration->write();
      config->snapshot_rate = value;
    }(configuration_, rate));
  }

  runtime::JoinHandle<void> start() {
    SaveSnapshots save = [this](std::string directory) { return save_snapshots(this, std::move(directory)); };
    return runtime::spawn(runtime_->executor(),
                          make_snapshot((dir_ / "snapshots").string(), configuration_, std::move(save), structure_,
                                        flags_, settings_));
  }

  static asio::awaitable<Result<void>> save_snapshots(SnapshotLoopTest* test, std::string directory) {
    test->directories_seen_ = directory;
    test->passes_.fetch_add(1);
    if (test->fail_snapshots_) co_return std::unexpected(CustomError(ErrorKind::ErrorSavingFiles));
    co_return Result<void>{};
  }

  // Polls until `condition` holds, for at most 10 seconds.
  template <typename Condition>
  static bool eventually(Condition condition) {
    for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
  }

  std::shared_ptr<flags::Flags> flags_;
  std::shared_ptr<configuration::SharedConfiguration> configuration_ =
      std::make_shared<configuration::SharedConfiguration>(configuration::Configuration{});
  std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory> structure_ =
      std::make_shared<system_structure::inmemory_structure::SystemStructureInmemory>();
  SnapshotSettings settings_;
  std::atomic<int> passes_{0};
  std::string directories_seen_;
  bool fail_snapshots_ = false;
};

// With snapshots off nothing is saved; turning them on takes effect at the next look at the rate, and
// the passes then follow the rate.
TEST_F(SnapshotLoopTest, PassesFollowTheRateReadBeforeEachOne) {
  set_rate(0);
  auto loop = start();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(passes_.load(), 0);
  EXPECT_FALSE(fs::exists(settings_.structure_path));

  set_rate(1);
  EXPECT_TRUE(eventually([&] { return passes_.load() >= 1; }));
  EXPECT_TRUE(eventually([&] { return passes_.load() >= 2; }));  // one second later
  EXPECT_EQ(directories_seen_, (dir_ / "snapshots").string());
  EXPECT_TRUE(fs::exists(settings_.structure_path));

  flags_->stop();
  EXPECT_TRUE(run(loop.join()).has_value());
  EXPECT_TRUE(errors().empty());
}

// A failed snapshot save is logged with its message alone; the structure file is still written.
TEST_F(SnapshotLoopTest, OneFailedSaveDoesNotStopTheOther) {
  set_rate(3600);
  fail_snapshots_ = true;
  auto loop = start();
  EXPECT_TRUE(eventually([&] { return fs::exists(settings_.structure_path) && !errors().empty(); }));
  EXPECT_EQ(errors(), std::vector<std::string>{"Error saving files"});
  // The hour-long wait is cut short once the flag clears, without another pass.
  flags_->stop();
  EXPECT_TRUE(run(loop.join()).has_value());
  EXPECT_EQ(passes_.load(), 1);
}

// A shutdown ends the wait for the rate at once: with a check rate of an hour the loop would otherwise
// look again only after 50 hours.
TEST_F(SnapshotLoopTest, WhileSnapshotsAreOffAShutdownEndsTheWaitAtOnce) {
  settings_.check_rate = std::chrono::hours(1);
  set_rate(0);
  auto loop = start();
  std::this_thread::sleep_for(50ms);
  flags_->stop();
  EXPECT_TRUE(run(loop.join()).has_value());
  EXPECT_EQ(passes_.load(), 0);
}

}  // namespace
}  // namespace kestrova::tasks::snapshotting
