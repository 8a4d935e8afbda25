// A full device. The log's writes land in space allocated before they were acknowledged, so a write is
// acknowledged and durable or refused; writes that store a value are refused with the no-space error
// while reads, listings and removals go on; and writes resume once space returns, without a reopen.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/vask/support/trees.hpp"
#include "vask/iter.hpp"

namespace vask {
namespace {

using testing::bytes;
using testing::key_of;
using testing::TempDir;
using testing::text;

bool no_space(const Error& error) { return error.is<Error::Io>() && error.as<Error::Io>().error.is_no_space(); }

std::string value_of(int i) { return std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i); }

// A database on a device that fills up; each case (and each round of a table) makes its own.
struct Device {
  Config config() const { return testing::test_config(dir.path()).segment_size(64 * 1024).file_system(faulty); }

  TempDir dir;
  std::shared_ptr<testing::FaultyFileSystem> faulty = std::make_shared<testing::FaultyFileSystem>();
};

class DeviceFull : public ::testing::Test {
 protected:
  Config config() const { return device_.config(); }

  // Inserts records from `first` on until one is refused; returns the first refused index.
  int fill_until_refused(const Tree& tree, int first) {
    for (int i = first; i < first + 20000; ++i) {
      auto inserted = tree.insert(bytes(key_of(i)), bytes(value_of(i)));
      if (!inserted) {
        EXPECT_TRUE(no_space(inserted.error())) << inserted.error().display();
        return i;
      }
    }
    ADD_FAILURE() << "no write was refused";
    return first + 20000;
  }

  // Keys [0, removed) are gone, [removed, acknowledged) hold their values.
  void expect_records(const Tree& tree, int removed, int acknowledged) {
    for (int i = 0; i < acknowledged; ++i) {
      auto value = tree.get(bytes(key_of(i)));
      ASSERT_TRUE(value) << value.error().display();
      if (i < removed) {
        EXPECT_FALSE(value->has_value()) << key_of(i);
      } else {
        ASSERT_TRUE(value->has_value()) << "acknowledged record " << key_of(i) << " is lost";
        EXPECT_EQ(text(**value), value_of(i));
      }
    }
  }

  Device device_;
  testing::FaultyFileSystem& faulty_ = *device_.faulty;
};

TEST_F(DeviceFull, AcknowledgedWritesSurviveACleanStopOrACrashWhileFull) {
  constexpr int kRemoved = 60;
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "clean stop");
    const Device device;
    testing::FaultyFileSystem& faulty = *device.faulty;
    int acknowledged = 0;
    {
      testing::LogCapture log;
      auto db = device.config().open().value();
      auto tree = db.open_tree("t").value();
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(tree.insert(bytes(key_of(i)), bytes(value_of(i))));
      faulty.device_full = true;
      acknowledged = fill_until_refused(tree, 100);
      EXPECT_TRUE(log.contains(log::Level::Warn, "No space left on device")) << "the refusal's cause is not logged";

      // While full: reads, listings (which end) and removals.
      expect_records(tree, 0, acknowledged);
      EXPECT_EQ(tree.len(), static_cast<std::size_t>(acknowledged));
      std::size_t listed = 0;
      for (auto entries = tree.range(bytes(key_of(10)), bytes(key_of(20))); auto entry = entries.next();) {
        ASSERT_TRUE(*entry) << (*entry).error().display();
        ++listed;
      }
      EXPECT_EQ(listed, 10u);
      for (int i = 0; i < kRemoved; ++i) {
        auto removed = tree.remove(bytes(key_of(i)));
        ASSERT_TRUE(removed) << "removal " << i << " while full: " << removed.error().display();
      }
      const auto refused = tree.insert(bytes(key_of(acknowledged)), bytes(value_of(acknowledged)));
      ASSERT_FALSE(refused);
      EXPECT_TRUE(no_space(refused.error()));
      EXPECT_FALSE(db.context().config().inner.global_error()) << "a full device stopped the database";

      if (crash) {
        ASSERT_TRUE(tree.flush());
        faulty.crash(7);
      }
    }
    if (crash) faulty.revive();
    faulty.device_full = false;
    auto db = device.config().open().value();
    auto tree = db.open_tree("t").value();
    expect_records(tree, kRemoved, acknowledged);
  }
}

TEST_F(DeviceFull, WritesResumeWhenSpaceReturns) {
  auto db = config().open().value();
  auto tree = db.open_tree("t").value();
  faulty_.device_full = true;
  const int refused = fill_until_refused(tree, 0);
  faulty_.device_full = false;
  for (int i = refused; i < refused + 300; ++i) {
    auto inserted = tree.insert(bytes(key_of(i)), bytes(value_of(i)));
    ASSERT_TRUE(inserted) << "write " << i << " after space returned: " << inserted.error().display();
  }
  ASSERT_TRUE(tree.flush());
  expect_records(tree, 0, refused + 300);
}

// A batch that stores a value is refused whole while full; one that only removes goes through.
TEST_F(DeviceFull, BatchesAreRefusedWholeUnlessTheyOnlyRemove) {
  auto db = config().open().value();
  auto tree = db.open_tree("t").value();
  faulty_.device_full = true;
  const int acknowledged = fill_until_refused(tree, 0);
  Batch mixed;
  mixed.remove(bytes(key_of(0)));
  mixed.insert(bytes(key_of(acknowledged)), IVec(bytes("new")));
  const auto refused = tree.apply_batch(std::move(mixed));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(no_space(refused.error()));
  expect_records(tree, 0, acknowledged);
  Batch removals;
  for (int i = 0; i < 10; ++i) removals.remove(bytes(key_of(i)));
  ASSERT_TRUE(tree.apply_batch(std::move(removals)));
  expect_records(tree, 10, acknowledged);
}

}  // namespace
}  // namespace vask
