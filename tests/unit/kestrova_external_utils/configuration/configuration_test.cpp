/*
 * Checks how the stored configuration is created, loaded, migrated and edited, using a record file
 * in a temporary directory. A typical test puts a starting file in place with write_record or
 * write_json, sets environment overrides, calls load and then reads the file again with stored.
 * Comparing the two results shows whether an override or a migration was saved or only applied in
 * memory. The process environment is shared between tests, so the fixture clears the overrides
 * before and after each of its tests. The permit split, the expiry conversion and the JSON reader
 * are tested without files.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kestrova_external_utils/configuration/functions.hpp"
#include "kestrova_external_utils/configuration/structure.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"

namespace kestrova::configuration {
namespace {

// Fixed before any setting is computed: a fixed permit total and the default base directory, whose
// paths appear in the golden text (no test writes under it; every file lives in a temporary directory).
const bool kEnvironmentFixed = [] {
  ::setenv("KESTROVA_PERMITS", "3200", 1);
  ::unsetenv("KESTROVA_BASE_DIR");
  // The value only gives SetUp something to assert; the useful work is the two environment calls,
  // which run during static initialization.
  return true;
}();

// The fixture clears these around each test, because a port left set by one test would change the
// defaults the next one computes.
const char* const kOverrides[] = {"KESTROVA_PORT", "KESTROVA_SNAPSHOT_RATE", "KESTROVA_EXPIRATION_RATE",
                                  "KESTROVA_TLS_CERT", "KESTROVA_TLS_KEY"};
// First two listeners on, third off: with 3200 permits this gives the split 1600, 640, 0 that
// later tests expect.
const std::vector<bool> kDefaultFlags{true, true, false};

// A file that cannot be opened gives an empty string and no error, so callers that need content
// must check for it.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kEnvironmentFixed);
    for (const char* name : kOverrides) ::unsetenv(name);
    // The process id and the test name keep parallel runs and neighbouring tests out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrova_config_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted earlier run with the same process id may have left; a stale record
    // would turn a first start into an ordinary load.
    std::filesystem::remove_all(dir_);
    // The directory is not created here, so a first start also has to create the missing parents
    // itself.
    path_ = (dir_ / "settings" / "config.qzel").string();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    for (const char* name : kOverrides) ::unsetenv(name);
  }
  // A failed ASSERT leaves only this helper; the calling test carries on with whatever is on disk.
  void write_record(const Configuration& config) {
    ASSERT_TRUE(traits::save_to_file(config, path_, 4096));
  }
  // Wraps any text in a record with a matching digest, so that loading gets past the integrity
  // check and the JSON itself decides the outcome.
  void write_json(std::string_view json) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << traits::encode_padded(json, 4096);
  }
  // Reads the file without applying the environment or migrating, so it shows what was really
  // saved.
  Configuration stored() {
    auto config = traits::read_from_file<Configuration>(path_);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(config) << config.error().message;
    return config ? *config : Configuration{};
  }
  // Goes through the full start-up path, which may rewrite the file; take a slurp before calling
  // it if the test compares bytes.
  Configuration load(const std::vector<bool>& flags = kDefaultFlags) {
    auto config = load_configuration(path_, flags);
    EXPECT_TRUE(config) << config.error().message;
    return config ? *config : Configuration{};
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(ConfigurationTest, FirstStartWritesTheGoldenDefaultRecord) {
  const Configuration config = load();
  const std::string golden =
      slurp(std::filesystem::path(KESTROVA_TEST_DATA_DIR) / "data" / "default_config_permits_3200.json");
  // Guards against a missing golden file, which slurp would report as empty text.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(*config.to_json_text(), golden);
  // The record is the digest, the JSON text and then spaces that fill the text part up to 4096
  // bytes.
  EXPECT_EQ(slurp(path_), traits::hash_data(golden) + golden + std::string(4096 - golden.size(), ' '));
  EXPECT_EQ(config.get_host_port(0), "0.0.0.0:21210");
  EXPECT_EQ(config.get_host_port(1), "0.0.0.0:21211");
  // Indexes 0 and 1 add themselves to the base port; 7 gets the base plus 2, just as index 2 does
  // in the setter test.
  EXPECT_EQ(config.get_host_port(7), "0.0.0.0:21212");
  const auto reread = Configuration::from_json_text(golden);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, config);
}

// The shares depend on which listeners are on. All three get 35, 10 and 25 percent, so a total of
// 10 gives 3.5, 1 and 2.5, rounded to 4, 1 and 3. The first two alone get 50 and 20 percent, the
// first and third 45 and 25, and a single listener 70. The shares do not add up to the whole
// total.
TEST(PermitSplit, SinglePrecisionSharesPerEnabledListener) {
  struct Case {
    std::vector<bool> flags;
    std::uint64_t total;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {{true, true, true}, 10, {4, 1, 3}},
      {{true, true, false}, 3200, {1600, 640, 0}},
      {{true, false, true}, 1000, {450, 0, 250}},
      {{true, false, false}, 1000, {700, 0, 0}},
      {{false, true, true}, 1000, {0, 250, 450}},
      {{false, true, false}, 1000, {0, 700, 0}},
      {{false, false, true}, 1000, {0, 0, 700}},
      {{false, false, false}, 1000, {0, 0, 0}},
      {{true}, 1000, {350, 100, 250}},  // fewer than three entries: all on
      {{}, 1000, {350, 100, 250}},
      {{true, true, false, true}, 3200, {1600, 640, 0}},  // entries past the third are ignored
      // Tiny totals never leave an enabled listener without a permit.
      {{true, true, true}, 1, {1, 1, 1}},
      {{true, true, false}, 1, {1, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Configuration::get_servers_permits(c.flags, c.total), c.expected) << c.total;
  // The pool takes a tenth of the total, rounded, with a minimum of one: 4 gives 0.4, which rounds
  // to 0 and is raised to 1.
  EXPECT_EQ(Configuration::pool_permits(3200), 320u);
  EXPECT_EQ(Configuration::pool_permits(15), 2u);  // 1.5 rounds away from zero
  EXPECT_EQ(Configuration::pool_permits(4), 1u);   // never an empty pool
}

// Values below 900 are taken as seconds already and give no result. From 900 on the value is
// divided by 1000, rounded and capped at 899: 1499 gives 1, 1500 gives 2 and 5000000 gives 899.
// Because the result stays below 900, migrating it a second time changes nothing.
TEST(ExpiryMigration, MillisecondEraValuesBecomeSeconds) {
  using migrations::migrate_expiration_to_seconds;
  EXPECT_EQ(migrate_expiration_to_seconds(0), std::nullopt);
  EXPECT_EQ(migrate_expiration_to_seconds(899), std::nullopt);
  EXPECT_EQ(migrate_expiration_to_seconds(900), 1u);
  EXPECT_EQ(migrate_expiration_to_seconds(1499), 1u);
  EXPECT_EQ(migrate_expiration_to_seconds(1500), 2u);
  EXPECT_EQ(migrate_expiration_to_seconds(898499), 898u);
  EXPECT_EQ(migrate_expiration_to_seconds(898500), 899u);
  EXPECT_EQ(migrate_expiration_to_seconds(5000000), 899u);
  EXPECT_EQ(migrate_expiration_to_seconds(UINT64_MAX), 899u);
}

// The text of `config` as a version without the seconds mark wrote it.
std::string unmarked_text(const Configuration& config) {
  // The mark is written only for values from 900 up; for smaller ones the search finds nothing and
  // the text is returned unchanged.
  std::string text = *config.to_json_text();
  const std::string mark = R"(,"expiration_in_seconds":true)";
  if (const auto at = text.find(mark); at != std::string::npos) text.erase(at, mark.size());
  return text;
}

// Tells apart what load saves and what it only applies: the migrated expiry reaches the file, the
// overrides reach just the returned value.
TEST_F(ConfigurationTest, LoadMigratesAppliesEnvironmentAndKeepsAMatchingSplit) {
  Configuration config = Configuration::new_default(kDefaultFlags);
  config.expiration = 900;
  // Without the mark, 900 is read as milliseconds and has to become 1 second.
  write_json(unmarked_text(config));
  ::setenv("KESTROVA_SNAPSHOT_RATE", "+30", 1);
  ::setenv("KESTROVA_TLS_CERT", "", 1);
  // A leading plus is accepted in the snapshot rate, and a certificate variable set to empty text
  // counts as an override, not as unset.
  const Configuration loaded = load();
  EXPECT_EQ(loaded.expiration, 1u);
  EXPECT_EQ(loaded.snapshot_rate, 30u);
  EXPECT_EQ(loaded.tls_certificate_path, "");
  // The migration is saved; the environment is not, since the split did not change.
  const Configuration file = stored();
  EXPECT_EQ(file.expiration, 1u);
  EXPECT_EQ(file.snapshot_rate, 0u);
  EXPECT_EQ(file.tls_certificate_path, config.tls_certificate_path);

  ::setenv("KESTROVA_EXPIRATION_RATE", "5000", 1);
  // 5000 is above the 900 threshold, so a migration run after the override would have turned it
  // into 5 here.
  EXPECT_EQ(load().expiration, 5000u);  // taken as given, never migrated
  EXPECT_EQ(stored().expiration, 1u);
}

// Seconds saved by this version stay seconds across a restart: such a file carries the mark exactly when
// its value lies in the millisecond-era range, so files with smaller values keep their bytes.
TEST_F(ConfigurationTest, MarkedSecondsAreNeverMigrated) {
  Configuration config = Configuration::new_default(kDefaultFlags);
  config.expiration = 899;
  EXPECT_EQ(config.to_json_text()->find("expiration_in_seconds"), std::string::npos);
  // 900 is the smallest marked value, and UINT64_MAX shows that the 899 cap does not touch marked
  // seconds.
  for (const std::uint64_t seconds : {std::uint64_t{900}, std::uint64_t{3600}, UINT64_MAX}) {
    config.expiration = seconds;
    write_record(config);
    const std::string before = slurp(path_);
    EXPECT_NE(before.find(R"("manual":false,"expiration_in_seconds":true})"), std::string::npos);
    EXPECT_EQ(load().expiration, seconds);
    // Identical bytes show that a marked file is neither migrated nor rewritten.
    EXPECT_EQ(slurp(path_), before);
    EXPECT_TRUE(stored().expiration_in_seconds);
  }
}

// When the stored split differs from the computed one, load saves the whole configuration,
// including overrides such as the port that would otherwise stay in memory.
TEST_F(ConfigurationTest, ChangedSplitIsRewrittenWithThatStartsEnvironment) {
  Configuration config = Configuration::new_default(kDefaultFlags);
  // Neither number matches what 3200 permits give, so both the split and the bulk pool must be
  // recomputed, to 1600, 640, 0 and 320.
  config.servers_permits = {1, 2, 3};
  config.default_bulk_operations_permits = 7;
  write_record(config);
  ::setenv("KESTROVA_PORT", "8080", 1);
  const Configuration loaded = load();
  EXPECT_EQ(loaded.servers_permits, (std::vector<std::uint64_t>{1600, 640, 0}));
  EXPECT_EQ(loaded.default_bulk_operations_permits, 320u);
  EXPECT_EQ(stored(), loaded);
  EXPECT_EQ(stored().setup.port, 8080);

  // Same values where both lists have positions: no rewrite, even with another length.
  config = loaded;
  // Only the two common positions are compared, so the missing third entry does not count as a
  // change and the short list survives.
  config.servers_permits = {1600, 640};
  write_record(config);
  const std::string before = slurp(path_);
  EXPECT_EQ(load().servers_permits, (std::vector<std::uint64_t>{1600, 640}));
  EXPECT_EQ(slurp(path_), before);

  // A hand-chosen split stays whatever the flags say.
  config.servers_permits = {5, 5, 5};
  config.manual = true;
  write_record(config);
  // With these flags a computed split would be 0, 0, 2240; the manual mark keeps 5, 5, 5.
  EXPECT_EQ(load({false, false, true}).servers_permits, (std::vector<std::uint64_t>{5, 5, 5}));
}

// The highest accepted port is 65533, because the listeners use the port and the two after it:
// 65533 + 2 is 65535, while 65534 would go past the range. A refused text falls back to 21210
// without an error.
TEST_F(ConfigurationTest, PortOverridesCountOnlyAsPlainNumbers) {
  for (const auto& [text, port] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"+8080", 8080}, {"70000", 21210}, {"-1", 21210}, {"8080 ", 21210}, {"", 21210}, {"65534", 21210},
           {"65533", 65533}}) {
    ::setenv("KESTROVA_PORT", text.c_str(), 1);
    EXPECT_EQ(Configuration::new_default(kDefaultFlags).setup.port, port) << '"' << text << '"';
  }
}

// Content that cannot be parsed is replaced by the defaults, but a digest mismatch stops the load
// and leaves the file as it was.
TEST_F(ConfigurationTest, UnreadableFilesAreReplacedButADigestFailureIsFatal) {
  const std::string defaults = traits::encode_padded(*Configuration::new_default(kDefaultFlags).to_json_text(), 4096);
  std::string without_manual = *Configuration::new_default(kDefaultFlags).to_json_text();
  // Cuts from the manual member to the end of the text, so the closing brace has to be added back
  // to keep the JSON well formed.
  without_manual.erase(without_manual.find(",\"manual\""));
  without_manual += "}";
  for (const std::string& json : {without_manual, std::string("not json"), std::string("[1,2]")}) {
    write_json(json);
    load();
    EXPECT_EQ(slurp(path_), defaults) << json;
  }
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  // Five bytes are too few for a full record; this counts as unreadable content, not as a digest
  // failure.
  std::ofstream(path_, std::ios::binary) << "short";
  load();
  EXPECT_EQ(slurp(path_), defaults);

  std::string tampered = defaults;
  // Only the last padding byte changes and the JSON stays intact, yet the check must still fail.
  tampered.back() = 'x';
  std::ofstream(path_, std::ios::binary) << tampered;
  // Calls the loader directly, since load would record the expected error as a test failure.
  const auto failed = load_configuration(path_, kDefaultFlags);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Data integrity check failed: \"config.qzel\"");
  EXPECT_TRUE(failed.error().to_stderr);
  EXPECT_EQ(slurp(path_), tampered);
}

TEST_F(ConfigurationTest, SettersRewriteOneMember) {
  // The setters read the existing record, change it and save it, so a file has to be there first.
  write_record(Configuration::new_default(kDefaultFlags));
  ASSERT_TRUE(Configuration::set_host_port("127.0.0.1", "+9000", path_));
  EXPECT_EQ(stored().get_host_port(2), "127.0.0.1:9002");
  // The setter applies the same port limit as the environment override, but reports a refusal to
  // the caller instead of falling back.
  for (const char* bad : {"65536", "", "65534", "9000 "}) {
    EXPECT_EQ(Configuration::set_host_port("h", bad, path_).error().kind(), ErrorKind::InvalidRequest) << bad;
  }
  EXPECT_EQ(stored().setup.host, "127.0.0.1");

  // Two empty paths are accepted as a pair and clear both settings; only one empty path is
  // refused.
  ASSERT_TRUE(Configuration::set_tls_params("", "", path_));
  EXPECT_EQ(stored().get_tls_params(), (std::pair<std::string, std::string>{"", ""}));
  ASSERT_TRUE(Configuration::set_tls_params("/c.pem", "/k.pem", path_));
  EXPECT_EQ(stored().tls_key_path, "/k.pem");
  EXPECT_EQ(stored().setup.port, 9000);

  std::filesystem::remove(path_);
  // One empty path is refused before the (missing) file is read.
  EXPECT_EQ(Configuration::set_tls_params("/c.pem", "", path_).error().kind(), ErrorKind::InvalidRequest);
  // A complete pair passes the argument check, so the missing file is what fails here.
  EXPECT_EQ(Configuration::set_tls_params("/c.pem", "/k.pem", path_).error().kind(), ErrorKind::ErrorReadingFiles);
  EXPECT_EQ(Configuration::set_host_port("h", "1", path_).error().kind(), ErrorKind::ErrorReadingFiles);
  // A failed setter must not create a default file on the way.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// An object is read by member name, an array by position. The array form needs ten elements and
// may carry the expiry mark as an eleventh; nine are refused, with the count in the message.
TEST(ConfigurationJson, ReaderErrorsNameTheKeyOrTheRecord) {
  const std::string golden = *Configuration::new_default({true, true, false}).to_json_text();
  struct Case {
    std::string text;
    std::string error_part;  // a substring of the expected error; empty: reads
  };
  const Case cases[] = {
      {R"([["h",1],1,0,[],1,1,1,"c","k",false])", ""},
      {R"([["h",1],1,0,[],1,1,1,"c","k",false,true])", ""},
      {R"([["h",1],1,0,[],1,1,1,"c","k"])", "invalid length 9, expected struct Configuration with 11 elements"},
      {R"({"setup":["h"]})", "invalid length 1, expected struct Setup with 2 elements"},
      {R"({"setup":{"host":"h","port":70000}})", "invalid value: integer `70000`, expected u16"},
      {R"({"setup":5})", "invalid type: integer `5`, expected struct Setup"},
      {R"({"expiration":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(true)", "invalid type: boolean `true`, expected struct Configuration"},
      {R"({"manual":true})", "missing field `setup`"},
      {R"({"manual":true,"manual":true})", "duplicate field `manual`"},
  };
  for (const auto& c : cases) {
    const auto config = Configuration::from_json_text(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(config) << c.text << ": " << config.error();
    } else {
      // ASSERT and not EXPECT, because the next line calls error(), which needs a failed result.
      ASSERT_FALSE(config) << c.text;
      EXPECT_NE(config.error().find(c.error_part), std::string::npos) << config.error();
    }
  }
  // Unknown members are skipped and the members may come in any order.
  std::string reordered = R"({"unknown":[{"a":null}],"manual":false,)" + golden.substr(1, golden.rfind(",\"manual\"") - 1) + "}";
  // The text above takes the members between the opening brace and manual, and puts manual and an
  // unknown nested member in front of them.
  const auto config = Configuration::from_json_text(reordered);
  ASSERT_TRUE(config) << config.error();
  // Writing gives the usual member order again, whatever order was read.
  EXPECT_EQ(*config->to_json_text(), golden);
}

}  // namespace
}  // namespace kestrova::configuration
