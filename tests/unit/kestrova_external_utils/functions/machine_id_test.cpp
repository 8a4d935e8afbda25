/*
 * Runs read_or_create_machine_id against a real file below the fixture's directory and checks both
 * the result and the bytes left on disk. The stored form is two lines: the hash of the number's
 * decimal text, then that decimal text. A file with an unusable shape gets a new id, while one
 * that holds both parts but fails a check gives an error and stays as it was.
 */
#include "kestrova_external_utils/functions/machine_id.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/support/test_files.hpp"

namespace kestrova::functions {
namespace {

class MachineIdTest : public testing::TestDirectoryFixture {
 protected:
  MachineIdTest() : TestDirectoryFixture("kestrova_machine_id_") {}

  void SetUp() override {
    TestDirectoryFixture::SetUp();
    path_ = (dir_ / ".kestrova" / "settings" / "machine_id.qzel").string();
  }

  void write(const std::string& content) { testing::write_file(path_, content); }
  std::string read() const { return testing::read_file(path_); }

  std::string path_;
};

TEST_F(MachineIdTest, CreatesDirectoriesAndFileThenReturnsTheSameId) {
  const auto first = read_or_create_machine_id(path_);
  ASSERT_TRUE(first);
  const std::string decimal = std::to_string(*first);
  EXPECT_EQ(read(), Hostname::hash_data(decimal) + "\n" + decimal);
  const auto second = read_or_create_machine_id(path_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST_F(MachineIdTest, UnusableFilesAreReplacedByANewId) {
  // In turn: no content, a hash without a second line, a hash with an empty second line, and a
  // first line that is not valid UTF-8. The last one does carry a number, yet it is replaced
  // rather than reported as an integrity failure.
  for (const std::string& content : {std::string(), Hostname::hash_data("42"), Hostname::hash_data("42") + "\n",
                                    std::string("\xFF\xFE\n42")}) {
    write(content);
    const auto id = read_or_create_machine_id(path_);
    ASSERT_TRUE(id);
    const std::string decimal = std::to_string(*id);
    EXPECT_EQ(read(), Hostname::hash_data(decimal) + "\n" + decimal);
  }
}

TEST_F(MachineIdTest, StoredIdsAndTheirFailures) {
  const std::string d42 = Hostname::hash_data("42");
  struct Case {
    std::string content;
    std::optional<std::uint16_t> id;  // nullopt: failure with `error`
    std::string error;
  };
  const std::string kParse = "Failed to parse machine ID";
  const std::string kIntegrity = "Data integrity check failed for machine ID";
  // The hash covers the parsed number printed again, not the text as stored. So "042" passes under
  // the hash of "42", but fails under the hash of "042". The accepted range is 0 to 65535, and the
  // hash line must match exactly, letter case and trailing space included.
  const Case cases[] = {
      {d42 + "\n42", 42, ""},
      {d42 + "\n 42 ", 42, ""},
      {d42 + "\n042", 42, ""},
      {d42 + "\n+42", 42, ""},
      {d42 + "\r\n42\r\n", 42, ""},
      {d42 + "\n42\nthird line", 42, ""},
      {Hostname::hash_data("0") + "\n0", 0, ""},
      {Hostname::hash_data("65535") + "\n65535", 65535, ""},
      {Hostname::hash_data("042") + "\n042", std::nullopt, kIntegrity},
      {d42 + "\n65536", std::nullopt, kParse},
      {d42 + "\n-42", std::nullopt, kParse},
      {d42 + "\nabc", std::nullopt, kParse},
      {[&] { std::string up = d42; for (auto& c : up) c = static_cast<char>(std::toupper(c)); return up; }() + "\n42",
       std::nullopt, kIntegrity},
      {d42 + " \n42", std::nullopt, kIntegrity},
  };
  for (const auto& c : cases) {
    write(c.content);
    const auto id = read_or_create_machine_id(path_);
    if (c.id) {
      ASSERT_TRUE(id) << c.content;
      EXPECT_EQ(*id, *c.id) << c.content;
    } else {
      ASSERT_FALSE(id) << c.content;
      EXPECT_EQ(id.error().log_message, c.error);
      EXPECT_EQ(id.error().stderr_text, c.error);
      EXPECT_EQ(read(), c.content) << "a bad stored id must never be replaced";
    }
  }
}

TEST_F(MachineIdTest, UncreatableDirectoryIsAFailure) {
  std::filesystem::create_directories(dir_);
  // The temporary stream closes at the end of this statement, so a regular file already holds the
  // directory's name when the call runs.
  std::ofstream(dir_ / ".kestrova") << "a file where the directory should be";
  const auto id = read_or_create_machine_id(path_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().stderr_text, "Failed to create directory for machine ID");
}

}  // namespace
}  // namespace kestrova::functions
