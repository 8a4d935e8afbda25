/*
 * Checks that saving a file replaces its content as a whole: new content goes to a temporary
 * sibling, which is then renamed over the target. The tests cover missing parent directories, a
 * save that fails before the rename and several threads saving to one path.
 */
#include "kestrova_external_utils/functions/atomic_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::functions {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrova_atomic_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The directory is removed and not created again, so the first write has to make its parents.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(AtomicFileTest, CreatesParentsReplacesLongerContentAndLeavesNoTemporary) {
  const auto path = dir_ / "a" / "b" / "flags.qzel";
  ASSERT_TRUE(write_file_atomically(path, std::string(10000, 'x')));
  // Going from 10000 bytes to 5 would expose leftover bytes if the old file were overwritten in
  // place.
  ASSERT_TRUE(write_file_atomically(path, "short"));
  EXPECT_EQ(slurp(path), "short");
  EXPECT_FALSE(std::filesystem::exists(temporary_sibling(path)));
  // The suffix is added to the full name and the file stays in the same directory, which keeps the
  // rename within one file system.
  EXPECT_EQ(temporary_sibling(path).filename(), "flags.qzel.tmp");
}

TEST_F(AtomicFileTest, FailedSaveKeepsThePreviousContent) {
  const auto path = dir_ / "config.qzel";
  ASSERT_TRUE(write_file_atomically(path, "old"));
  // A directory where the temporary sibling must go makes the save fail before the rename.
  std::filesystem::create_directories(temporary_sibling(path));
  const auto result = write_file_atomically(path, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::Os);
  // The target is touched only by the rename, so an earlier failure leaves the old bytes readable.
  EXPECT_EQ(slurp(path), "old");

  const auto under_file = path / "child";  // parent is a regular file
  EXPECT_FALSE(write_file_atomically(under_file, "x"));
}

// The four threads share one target and therefore one temporary name, so interleaved saves could
// mix their bytes.
TEST_F(AtomicFileTest, ConcurrentWritersAlwaysLeaveOneWholeVersion) {
  const auto path = dir_ / "shared.qzel";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Length and letter both come from t: thread 0 writes 5000 times a, thread 3 writes 5003
      // times d.
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(write_file_atomically(path, std::string(5000 + t, 'a' + t)));
    });
  }
  for (auto& w : writers) w.join();
  const std::string content = slurp(path);
  // Also protects content[0] below from an empty file.
  ASSERT_GE(content.size(), 5000u);
  EXPECT_EQ(content, std::string(content.size(), content[0]));
  // The letter tells which thread wrote last, and the length must match it; 5003 bytes of a would
  // be a mix.
  EXPECT_EQ(content.size(), 5000u + static_cast<std::size_t>(content[0] - 'a'));
}

}  // namespace
}  // namespace kestrova::functions
