/*
 * Checks how the stored flags come into being, survive restarts and follow changes, using real
 * files in a temporary directory. A start goes through Flags::load_or_create: with no file it
 * writes defaults, with a usable one it takes the stored values and leaves the bytes alone, with
 * one it cannot parse it writes defaults again, and with a wrong digest it fails. The setters then
 * work on both the flags in memory and the file. Environment variables belong to the whole
 * process, so the fixture clears the reporting one before and after each of its tests.
 */
#include "src/flags/structure.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"

namespace kestrova::flags {
namespace {

namespace svg = static_values_global;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The settings paths resolve under a private base directory for this test process.
const std::filesystem::path kBase = [] {
  // As the initializer of a namespace-scope constant this runs before the tests start, so the
  // variable is in place when one of them asks for a default path. The process id keeps parallel
  // runs apart.
  auto base = std::filesystem::temp_directory_path() / ("kestrova_flags_base_" + std::to_string(::getpid()));
  ::setenv("KESTROVA_BASE_DIR", base.c_str(), 1);
  ::unsetenv("KESTROVA_REPORTS_ALLOWED");
  return base;
}();

class FlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrova_flags_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left. The settings directory is
    // not made here, so a first load has to create it itself.
    std::filesystem::remove_all(dir_);
    path_ = (dir_ / "settings" / "flags.qzel").string();
    ::unsetenv("KESTROVA_REPORTS_ALLOWED");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(kBase);
    ::unsetenv("KESTROVA_REPORTS_ALLOWED");
  }
  void write(const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  std::shared_ptr<Flags> load() {
    auto flags = Flags::load_or_create(path_, svg::DEFAULT_SERVERS, svg::DEFAULT_ALLOWED);
    EXPECT_TRUE(flags) << flags.error().message;
    return flags ? *flags : nullptr;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(FlagsTest, FirstStartWritesTheGoldenDefaultFile) {
  const auto flags = load();
  const std::string golden = slurp(std::filesystem::path(KESTROVA_TEST_DATA_DIR) / "data" / "default_flags.qzel");
  // 64 hexadecimal digits of digest and one block of 4096 bytes holding the JSON text and its
  // padding: 64 + 4096 = 4160.
  ASSERT_EQ(golden.size(), 4160u);
  EXPECT_EQ(slurp(path_), golden);
  EXPECT_TRUE(flags->global_flag());
  EXPECT_EQ(flags->servers_flag(), (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(flags->logs_enabled());
  EXPECT_FALSE(flags->wait_for_index_default());
  EXPECT_FALSE(flags->memory_overflow_risk());
  // A second start reads it back without rewriting it.
  ASSERT_TRUE(load());
  EXPECT_EQ(slurp(path_), golden);
}

TEST_F(FlagsTest, ReportsAllowedOnlyExactFalseTurnsReportingOffAtCreation) {
  ::setenv("KESTROVA_REPORTS_ALLOWED", "false", 1);
  auto flags = load();
  EXPECT_FALSE(flags->logs_enabled());
  const std::string file = slurp(path_);
  const std::string json = R"({"global_flag":true,"servers_flag":[true,true,false],"memory_overflow_risk":false,)"
                           R"("logs_enabled":false,"wait_for_index_default":false})";
  // Guards the hand-written text above: a slip in joining its two halves shows here and not as a
  // puzzling digest mismatch.
  ASSERT_EQ(json.size(), 134u);
  EXPECT_EQ(file, traits::encode_padded(json, 4096));

  for (const char* other : {"FALSE", "0", "no", "true"}) {
    // The variable counts only while no file exists, so each value needs a fresh start.
    std::filesystem::remove(path_);
    ::setenv("KESTROVA_REPORTS_ALLOWED", other, 1);
    EXPECT_TRUE(load()->logs_enabled()) << other;
  }
}

// Once the file exists, the reporting flag the reports commands last saved is the one a start uses,
// whatever KESTROVA_REPORTS_ALLOWED says then.
TEST_F(FlagsTest, ReportsAllowedCountsOnlyWhenTheFileIsCreated) {
  ASSERT_TRUE(load());
  const std::string stored = slurp(path_);
  ::setenv("KESTROVA_REPORTS_ALLOWED", "false", 1);
  EXPECT_TRUE(load()->logs_enabled());
  EXPECT_EQ(slurp(path_), stored);

  ASSERT_TRUE(load()->set_reports_enabled(false));
  ::setenv("KESTROVA_REPORTS_ALLOWED", "true", 1);
  EXPECT_FALSE(load()->logs_enabled());
}

TEST_F(FlagsTest, UnusableFilesAreReplacedByDefaultsButADigestFailureIsFatal) {
  const std::string defaults = traits::encode_padded(*StoredFlags::new_default(3, svg::DEFAULT_ALLOWED).to_json_text(), 4096);
  // Three ways to be unusable: 40 bytes are fewer than the 64 of the digest, a document lacks its
  // other fields, and a text is not JSON. The last two carry a correct digest, so it is the
  // parsing that rejects them.
  for (const std::string& bad : {std::string(40, 'x'), traits::encode_padded(R"({"global_flag":true})", 4096),
                                traits::encode_padded("not json", 4096)}) {
    write(bad);
    ASSERT_TRUE(load());
    EXPECT_EQ(slurp(path_), defaults);
  }

  std::string tampered = defaults;
  // Byte 70 is past the 64 digest bytes, so this changes the text and not the digest. Choosing
  // between a and b makes certain that the byte really differs.
  tampered[70] = tampered[70] == 'a' ? 'b' : 'a';
  write(tampered);
  const auto failed = Flags::load_or_create(path_, 3, svg::DEFAULT_ALLOWED);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Data integrity check failed: \"flags.qzel\"");
  EXPECT_TRUE(failed.error().to_stderr);
  EXPECT_EQ(slurp(path_), tampered);
}

TEST_F(FlagsTest, StoredFileWithoutWaitForIndexLoadsFalseAndIsNotRewritten) {
  // The members stand in another order, an unknown one is present and the server list has two
  // entries in place of three. All of this is accepted as stored.
  const std::string stored = traits::encode_padded(
      R"({"logs_enabled":false,"servers_flag":[false,true],"extra":{"x":[1]},"memory_overflow_risk":true,"global_flag":true})",
      4096);
  write(stored);
  auto flags = load();
  EXPECT_FALSE(flags->wait_for_index_default());
  EXPECT_TRUE(flags->memory_overflow_risk());
  EXPECT_EQ(flags->servers_count(), 2u);
  EXPECT_FALSE(flags->server_enabled(0));
  EXPECT_FALSE(flags->server_enabled(2));  // missing entry: the peer listener's default, off
  EXPECT_EQ(slurp(path_), stored);
  // An index the stored list lacks is refused without touching file or memory.
  EXPECT_EQ(flags->set_server_flag(2, true).error().kind(), ErrorKind::InvalidRequest);
  EXPECT_EQ(slurp(path_), stored);
}

TEST_F(FlagsTest, SettersReadTheFileFirst) {
  auto flags = load();
  ASSERT_TRUE(flags->set_reports_enabled(false));
  EXPECT_FALSE(flags->logs_enabled());
  ASSERT_TRUE(flags->set_wait_for_index_default(true));
  // Reading the file anew shows that the second setter kept what the first had saved.
  const auto reread = traits::read_from_file<StoredFlags>(path_);
  ASSERT_TRUE(reread);
  EXPECT_FALSE(reread->logs_enabled);
  EXPECT_TRUE(reread->wait_for_index_default);

  std::filesystem::remove(path_);
  // Here the file is read before memory changes, so the failure leaves the flag as it was and does
  // not bring the file back.
  EXPECT_EQ(flags->set_server_flag(1, false).error().kind(), ErrorKind::ErrorReadingFiles);
  EXPECT_TRUE(flags->server_enabled(1));
  EXPECT_FALSE(std::filesystem::exists(path_));
  // The reports flag and the wait-for-index default change in memory before the file is read.
  EXPECT_EQ(flags->set_reports_enabled(true).error().kind(), ErrorKind::ErrorReadingFiles);
  EXPECT_TRUE(flags->logs_enabled());
  EXPECT_EQ(flags->set_wait_for_index_default(false).error().kind(), ErrorKind::ErrorReadingFiles);
  EXPECT_FALSE(flags->wait_for_index_default());
}

// A pause of a background loop ends at once when the server stops, also one that began before the stop,
// and a pause after it does not wait at all.
TEST_F(FlagsTest, AShutdownEndsEveryPause) {
  auto runtime = runtime::Runtime::create(1, 1);
  ASSERT_TRUE(runtime);
  auto flags = load();
  EXPECT_TRUE(*(*runtime)->block_on(flags->wait_while_running(std::chrono::milliseconds(1))));
  // Long enough that the test would hang if stop did not end the pause.
  auto pause = runtime::spawn((*runtime)->executor(), flags->wait_while_running(std::chrono::hours(1000000)));
  flags->stop();
  // false says the pause was cut short. A pause that gave no result would count as true and fail
  // the check.
  EXPECT_EQ((*runtime)->block_on(pause.join())->value_or(true), false);
  EXPECT_FALSE(*(*runtime)->block_on(flags->wait_while_running(std::chrono::hours(1))));
  (*runtime)->shutdown();
}

TEST(StoredFlagsJson, ObjectAndArrayFormsAndTheirErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The array form lists the fields in a fixed order and may omit only the fifth, the
  // wait-for-index default. Columns in the errors count from 1: [true,[true],false] has 19
  // characters, and the missing element is noticed at the closing bracket.
  const Case cases[] = {
      {R"([true,[true],false,true])", ""},
      {R"([true,[true],false,true,true])", ""},
      {R"([true,[true],false])", "invalid length 3, expected struct Flags with 5 elements at line 1 column 19"},
      {R"({"global_flag":true,"servers_flag":[],"memory_overflow_risk":false})",
       "missing field `logs_enabled` at line 1 column 67"},
      {R"({"global_flag":true,"global_flag":true})", "duplicate field `global_flag` at line 1 column 33"},
      {R"("flags")", "invalid type: string \"flags\", expected struct Flags at line 1 column 7"},
      {R"({"global_flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {R"({"global_flag":true,"servers_flag":[1],"memory_overflow_risk":false,"logs_enabled":true})",
       "invalid type: integer `1`, expected a boolean at line 1 column 37"},
  };
  for (const auto& c : cases) {
    const auto stored = StoredFlags::from_json_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(stored) << c.text << ": " << stored.error();
    } else {
      ASSERT_FALSE(stored) << c.text;
      EXPECT_EQ(stored.error(), c.error);
    }
  }
  const auto five = StoredFlags::from_json_text(R"([false,[true,false],true,false,true])");
  ASSERT_TRUE(five);
  // Neighbouring true and false values differ, so two adjacent flags read in swapped order would
  // be noticed.
  EXPECT_EQ(*five, (StoredFlags{false, {true, false}, true, false, true}));
}

TEST_F(FlagsTest, InitializeEndsTheProcessOnADigestFailure) {
  const std::string& path = svg::DEFAULT_FILEPATH_FLAGS();
  // Stops the test before it writes anything if the default path does not lie under kBase.
  ASSERT_EQ(path, (kBase / ".kestrova/settings/flags.qzel").string());
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string bad = traits::encode_padded("{}", 4096);
  bad[0] = bad[0] == '0' ? '1' : '0';
  std::ofstream(path, std::ios::binary) << bad;
  // The call runs in a child process, so its exit does not end the test program. The text is
  // matched against what the child wrote to stderr.
  EXPECT_EXIT(Flags::initialize_flags(3, svg::DEFAULT_ALLOWED), ::testing::ExitedWithCode(1),
              "Data integrity check failed: \"flags.qzel\"");
}

}  // namespace
}  // namespace kestrova::flags
