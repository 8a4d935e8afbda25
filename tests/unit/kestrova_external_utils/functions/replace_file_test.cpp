/*
 * Checks how an open file is swapped for a new one under the same name. Replacement::begin starts
 * the new file, append adds to it, and install takes the caller's descriptor for the old file,
 * puts the new one in its place and returns a descriptor for it. The old descriptor stays open and
 * remains the caller's to close. Recording steps stand in for the system calls where the order of
 * syncs and rename matters.
 */
#include "kestrova_external_utils/functions/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/support/test_files.hpp"

namespace kestrova::functions {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

class ReplaceFileTest : public testing::TestDirectoryFixture {
 protected:
  ReplaceFileTest() : TestDirectoryFixture("kestrova_replace_") {}
  void SetUp() override {
    TestDirectoryFixture::SetUp();
    fs::create_directories(dir_);
    path_ = dir_ / "add_kv.wal";
    fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(::write(fd_, "old records", 11), 11);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so fd_ is still -1 here if the
    // open failed.
    if (fd_ >= 0) ::close(fd_);
    TestDirectoryFixture::TearDown();
  }
  fs::path path_;
  int fd_ = -1;
};

// An empty replacement installed at once.
IoResult<int> replace_with_empty(const fs::path& path, int open_fd, ReplacementSteps steps = system_replacement_steps()) {
  auto replacement = Replacement::begin(path, O_RDWR | O_APPEND | O_CLOEXEC, steps);
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  return replacement->install(open_fd);
}

TEST_F(ReplaceFileTest, TheNameGetsAnEmptyFileWhileTheOldOneStaysOpenWhole) {
  auto fresh = replace_with_empty(path_, fd_);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(fs::file_size(path_), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "add_kv.wal.fresh"));
  // The old file is examined through its descriptor because the path now names another file. All
  // 11 bytes are still there with a link count of 0, so the open descriptor is what keeps them.
  struct stat old {};
  ASSERT_EQ(::fstat(fd_, &old), 0);
  EXPECT_EQ(old.st_size, 11);  // its blocks go when the caller closes it
  EXPECT_EQ(old.st_nlink, 0u);

  ASSERT_EQ(::write(*fresh, "new", 3), 3);
  EXPECT_EQ(read_file(path_), "new");
  ::close(*fresh);
}

// The returned descriptor keeps O_APPEND, so "next" lands after the bytes given before install.
TEST_F(ReplaceFileTest, TheNewFileStartsWithTheContentsGivenAndIsAppendedTo) {
  auto replacement = Replacement::begin(path_, O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_TRUE(replacement) << replacement.error().to_string();
  ASSERT_TRUE(replacement->append("kept tail;"));
  auto fresh = replacement->install(fd_);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  ASSERT_EQ(::write(*fresh, "next", 4), 4);
  EXPECT_EQ(read_file(path_), "kept tail;next");
  ::close(*fresh);
}

TEST_F(ReplaceFileTest, AFileRemovedOrReplacedMeanwhileIsReportedAndLeftAlone) {
  fs::remove(path_);
  auto removed = replace_with_empty(path_, fd_);
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().to_string().find("stat"), std::string::npos) << removed.error().to_string();
  EXPECT_FALSE(fs::exists(path_));

  // fd_ still holds the removed file open, so the file made here cannot reuse its inode and is
  // seen as a different one. Installing over it would destroy somebody else's data.
  testing::write_file(path_, "another file");
  auto replaced = replace_with_empty(path_, fd_);
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().to_string().find("replaced"), std::string::npos) << replaced.error().to_string();
  EXPECT_EQ(read_file(path_), "another file");
  EXPECT_FALSE(fs::exists(dir_ / "add_kv.wal.fresh"));
}

// What the recording steps saw, in order: "sync <bytes the synced file held>", "rename", "sync directory".
std::vector<std::string> steps_seen;
// The recording lambdas capture nothing, so their log and this switch live at namespace scope.
// They outlast a test, which is why each test that uses them sets both first.
bool fail_sync = false;

// Each step logs itself and then does the real work, except that a sync under fail_sync returns -1
// with EIO and never reaches fsync.
ReplacementSteps recording_steps() {
  return {
      .sync_file =
          [](int fd) {
            struct stat synced {};
            ::fstat(fd, &synced);
            steps_seen.push_back("sync " + std::to_string(synced.st_size));
            if (fail_sync) errno = EIO;
            return fail_sync ? -1 : ::fsync(fd);
          },
      .rename =
          [](const char* from, const char* to) {
            steps_seen.emplace_back("rename");
            return std::rename(from, to);
          },
      .sync_directory =
          [](const fs::path& directory) {
            steps_seen.emplace_back("sync directory");
            return sync_directory(directory);
          },
  };
}

// A power loss may keep a rename and lose the renamed file's bytes unless they were synced first, and may
// lose the rename itself unless the directory is synced after it.
TEST_F(ReplaceFileTest, TheNewFileIsSyncedWholeBeforeTheRenameAndTheDirectoryAfterIt) {
  steps_seen.clear();
  fail_sync = false;
  auto replacement = Replacement::begin(path_, O_RDWR | O_APPEND | O_CLOEXEC, recording_steps());
  ASSERT_TRUE(replacement);
  ASSERT_TRUE(replacement->append("kept"));
  ASSERT_TRUE(replacement->sync());
  ASSERT_TRUE(replacement->append(" tail"));
  auto fresh = replacement->install(fd_);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  ASSERT_TRUE(replacement->sync_directory());
  ::close(*fresh);
  // The explicit sync sees the 4 bytes of "kept". Adding " tail" makes 9, so install has to sync
  // again before it renames. The directory sync is requested separately, after install has
  // returned.
  EXPECT_EQ(steps_seen, (std::vector<std::string>{"sync 4", "sync 9", "rename", "sync directory"}));
}

TEST_F(ReplaceFileTest, AFailedSyncLeavesTheOldFileInPlace) {
  steps_seen.clear();
  fail_sync = true;
  auto fresh = replace_with_empty(path_, fd_, recording_steps());
  // Reset before the assertions, since a failing ASSERT returns at once and would leave later
  // syncs failing.
  fail_sync = false;
  ASSERT_FALSE(fresh);
  EXPECT_NE(fresh.error().to_string().find("sync"), std::string::npos) << fresh.error().to_string();
  // The log ends at the failed sync of the empty file: no rename was tried, so the old records are
  // still under the name.
  EXPECT_EQ(steps_seen, (std::vector<std::string>{"sync 0"}));
  EXPECT_EQ(read_file(path_), "old records");
  EXPECT_FALSE(fs::exists(dir_ / "add_kv.wal.fresh"));
}

}  // namespace
}  // namespace kestrova::functions
