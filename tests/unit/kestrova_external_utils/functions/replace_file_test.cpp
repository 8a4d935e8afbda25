#include "kestrova_external_utils/functions/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
    if (fd_ >= 0) ::close(fd_);
    TestDirectoryFixture::TearDown();
  }
  fs::path path_;
  int fd_ = -1;
};

TEST_F(ReplaceFileTest, TheNameGetsAnEmptyFileWhileTheOldOneStaysOpenWhole) {
  auto fresh = replace_open_file(path_, fd_, O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(fs::file_size(path_), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "add_kv.wal.fresh"));
  struct stat old {};
  ASSERT_EQ(::fstat(fd_, &old), 0);
  EXPECT_EQ(old.st_size, 11);  // its blocks go when the caller closes it
  EXPECT_EQ(old.st_nlink, 0u);

  ASSERT_EQ(::write(*fresh, "new", 3), 3);
  EXPECT_EQ(read_file(path_), "new");
  ::close(*fresh);
}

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
  auto removed = replace_open_file(path_, fd_, O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().to_string().find("stat"), std::string::npos) << removed.error().to_string();
  EXPECT_FALSE(fs::exists(path_));

  testing::write_file(path_, "another file");
  auto replaced = replace_open_file(path_, fd_, O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().to_string().find("replaced"), std::string::npos) << replaced.error().to_string();
  EXPECT_EQ(read_file(path_), "another file");
  EXPECT_FALSE(fs::exists(dir_ / "add_kv.wal.fresh"));
}

}  // namespace
}  // namespace kestrova::functions
