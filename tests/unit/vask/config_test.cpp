/*
 * Checks how a database directory is opened, configured and released, mostly against real files
 * under a fresh TempDir. An open through open_running settles the conf file first, reading and
 * comparing it or writing a new one, and only then creates and locks db, so an open refused over
 * conf is expected to leave no db behind. Rules that need no directory are checked directly on
 * StorageParameters and Inner. Log lines count as behaviour here and are read through LogCapture,
 * while FaultyFileSystem supplies the disk failures.
 */
#include "vask/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "tests/unit/vask/support/support.hpp"
#include "vask/crc32.hpp"
#include "vask/sys_limits.hpp"

namespace vask {
namespace {

using testing::bytes_of;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kDefaultConfText = "segment_size: 524288\nuse_compression: false\nversion: 0.34\n";

// Builds a conf whose checksum matches its text, so a test can vary the text and still reach the
// parameter checks. The crc follows the text as four bytes, lowest first: 0xC1511976 for the
// default text is stored as 76 19 51 c1.
void write_conf(const std::filesystem::path& dir, const std::string& text) {
  std::filesystem::create_directories(dir);
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const std::uint32_t crc = crc32(bytes);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  write_file(dir / "conf", bytes);
}

// The missing parent "nested" is part of the case: an open has to create the whole path, not just
// the last directory.
TEST(ConfigOpen, FreshDirectoryGetsBlobsConfAndLockedDb) {
  TempDir dir;
  const auto db_dir = dir.path() / "nested" / "db1";
  std::optional<RunningConfig> running(Config().path(db_dir).open_running().value());
  EXPECT_TRUE(std::filesystem::is_directory(db_dir / "blobs"));
  EXPECT_TRUE(std::filesystem::exists(db_dir / "db"));

  std::vector<std::uint8_t> expected(kDefaultConfText.begin(), kDefaultConfText.end());
  // The checksum is spelled out instead of computed, so a change in crc32 or in the byte order
  // cannot alter both sides at once. The 58 bytes of text and these 4 make the 62 checked below.
  for (const int b : {0x76, 0x19, 0x51, 0xc1}) expected.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(read_file(db_dir / "conf"), expected);
  EXPECT_EQ(expected.size(), 62u);

  // Reopening after the first holder is gone reads the same conf back.
  running.reset();
  EXPECT_TRUE(Config().path(db_dir).open_running());
  EXPECT_EQ(read_file(db_dir / "conf"), expected);
}

// The first result has to stay alive during the second open, because the lock lasts as long as the
// running config that holds it.
TEST(ConfigOpen, SecondOpenOfTheSameDirectoryFailsWithTheLockMessage) {
  TempDir dir;
  auto first = Config().path(dir.path()).open_running();
  ASSERT_TRUE(first);
  auto second = Config().path(dir.path()).open_running();
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().is<Error::Io>());
  // An os error number with no kind of its own is reported as Other, yet the outer error is still
  // Io.
  EXPECT_EQ(second.error().as<Error::Io>().error.kind(), IoErrorKind::Other);
  // Only the start of the message is compared, since the error number and its text come from the
  // operating system. Calling rfind with position 0 tests for a prefix.
  const std::string expected_prefix = "IO error: could not acquire lock on \"" + (dir.path() / "db").string() + "\": Os {";
  EXPECT_EQ(second.error().display().rfind(expected_prefix, 0), 0u) << second.error().display();

  first = make_unexpected(Error::corruption());  // releases the file and its lock
  EXPECT_TRUE(Config().path(dir.path()).open_running());
}

// Each stored text differs from the settings in one parameter, so each message can come from one
// check only. In the second case the disk holds 1024 against the default 524288, and the message
// names the stored value, the one the user has to return to.
TEST(ConfigOpen, StoredParametersThatDifferAreRefused) {
  struct Case {
    std::string stored;
    Config config;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"segment_size: 524288\nuse_compression: false\nversion: 0.34\n", Config().use_compression(true),
                   "Unsupported: cannot change compression values across restarts. old value of use_compression "
                   "loaded from disk: false, currently set value: true."});
  cases.push_back({"segment_size: 1024\nuse_compression: false\nversion: 0.34\n", Config(),
                   "Unsupported: cannot change the io buffer size across restarts. please change it back to 1024"});
  cases.push_back({"segment_size: 524288\nuse_compression: false\nversion: 0.33\n", Config(),
                   "Unsupported: This database was created using pagecache version 0.33, but our pagecache version "
                   "is 0.34. Please perform an upgrade using the vask::Db::export and vask::Db::import methods."});
  for (auto& c : cases) {
    TempDir dir;
    write_conf(dir.path(), c.stored);
    auto result = std::move(c.config).path(dir.path()).open_running();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.message);
    // Refusal has to come before db is created, so a directory written with other settings gains
    // no file from the attempt.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "db"));
  }
}

// A conf too short to hold settings is replaced by the defaults with a warning, which brings the 8
// bytes back to 62. A conf with a bad checksum is still used as long as its text parses.
TEST(ConfigOpen, ShortConfIsRewrittenAndWrongCrcOnlyWarns) {
  LogCapture logs;
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  write_file(dir.path() / "conf", bytes_of({'s', 'e', 'g', 'm', 'e', 'n', 't', '_'}));
  ASSERT_TRUE(Config().path(dir.path()).open_running());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "empty/corrupt configuration file found"));
  EXPECT_EQ(read_file(dir.path() / "conf").size(), 62u);

  TempDir other;
  write_conf(other.path(), kDefaultConfText);
  auto conf = read_file(other.path() / "conf");
  // Flipping the last byte damages the stored checksum alone; the settings text before it stays
  // valid, so the crc warning is the only consequence.
  conf.back() ^= 0xff;
  write_file(other.path() / "conf", conf);
  ASSERT_TRUE(Config().path(other.path()).open_running());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "crc for settings file \"" + (other.path() / "conf").string() +
                                                  "\" failed! can't verify that config is safe"));
}

TEST(StorageParametersParse, AcceptedAndRefusedTexts) {
  struct Case {
    std::string text;
    bool ok;
    std::string logged;  // the error line for a refused text
  };
  const std::vector<Case> cases = {
      {"segment_size: 524288\r\nuse_compression: false\r\nversion: 0.34\r\n", true, ""},
      {"segment_size: +524288\nuse_compression: false\nversion: 0.34.9", true, ""},
      {"segment_size: 524288\nuse_compression: false\nversion: 0.34\nextra: 1: 2\n", true, ""},
      {"segment_size: 524288\n\nuse_compression: false\nversion: 0.34\n", false, "failed to parse persisted config line: "},
      {"segment_size 524288\nuse_compression: false\nversion: 0.34\n", false,
       "failed to parse persisted config line: segment_size 524288"},
      {"use_compression: false\nversion: 0.34\n", false, "failed to retrieve required configuration parameter: segment_size"},
      {"segment_size: -1\nuse_compression: false\nversion: 0.34\n", false, "failed to parse segment_size value: -1"},
      {"segment_size: 524288\nuse_compression: True\nversion: 0.34\n", false, "failed to parse use_compression value: True"},
      {"segment_size: 524288\nuse_compression: false\n", false, "failed to retrieve required configuration parameter: version"},
      {"segment_size: 524288\nuse_compression: false\nversion: x.34\n", false,
       "failed to parse major version value from line: x.34"},
      {"segment_size: 524288\nuse_compression: false\nversion: 0\n", false, "failed to parse minor version value: 0"},
      {"segment_size: 524288\nuse_compression: false\nversion: 0.y\n", false,
       "failed to parse minor version value from line: 0.y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared inside the loop so that each refused text is matched against the lines logged for
    // it, not for an earlier case.
    LogCapture logs;
    const auto result = StorageParameters::deserialize(c.text);
    EXPECT_EQ(result.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(result->segment_size, 524288u);
      EXPECT_EQ(result->version, (std::pair<std::size_t, std::size_t>(0, 34)));
    } else {
      EXPECT_TRUE(result.error().is<Error::Corruption>());
      EXPECT_TRUE(logs.contains(log::Level::Error, c.logged));
    }
  }
  // The bytes ff and fe never occur in UTF-8. Such a text is reported as Unsupported, pointing to
  // an old database format, and not as Corruption like the refused texts above.
  const auto not_utf8 = StorageParameters::deserialize("segment_size: \xff\xfe\n");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(),
            "Unsupported: failed to open database that may have been created using a vask version earlier than 0.29");
}

// A segment_size of 0 breaks both the power-of-two rule and the minimum, and the expected message
// fixes which is tested first. 128 and 32 MiB are powers of two, so they fail on the bounds alone.
// The limits themselves are allowed: 16 MiB with factor 1 passes.
TEST(ConfigValidate, ChecksInOrder) {
  struct Case {
    std::size_t segment_size;
    std::int32_t compression_factor;
    std::uint64_t idgen;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, 5, 1, "segment_size should be a power of 2"},
      {1000, 5, 1, "segment_size should be a power of 2"},
      {128, 5, 1, "segment_size should be hundreds of kb at minimum, and we won't start if below 256"},
      {32 * 1024 * 1024, 5, 1, "segment_size should be <= 16mb"},
      {256, 0, 1, "compression_factor must be >= 1"},
      {256, 23, 1, "compression_factor must be <= 22"},
      {256, 22, 0, "idgen_persist_interval must be above 0"},
      {16 * 1024 * 1024, 1, 1, ""},
  };
  for (const auto& c : cases) {
    Inner inner;
    inner.segment_size = c.segment_size;
    inner.compression_factor = c.compression_factor;
    inner.idgen_persist_interval = c.idgen;
    const auto result = inner.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), "Unsupported: " + c.message);
    }
  }
}

// Settings are copied on write: a running database and the Config it came from may start from the
// same record, but a later change on one side must not show on the other.
TEST(ConfigSharing, BuildersNeverReachARunningDatabase) {
  LogCapture logs;
  TempDir dir;
  Config config = Config().path(dir.path()).cache_capacity(std::numeric_limits<std::uint64_t>::max());
  auto running = config.open_running();
  ASSERT_TRUE(running);
  // The capacity is lowered to the memory limit, when one is found, in the running settings only.
  const std::uint64_t limit = sys_limits::get_memory_limit();
  // A limit of 0 means none was found, and the requested maximum then stays in force. The error
  // line checked below appears in exactly the other case.
  EXPECT_EQ((*running)->cache_capacity, limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit);
  EXPECT_EQ(config->cache_capacity, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(logs.contains(log::Level::Error, "cache capacity is limited to the cgroup memory limit: "), limit != 0);

  Config shared = Config().path(dir.path() / "other");
  // This copy shares the record with the original, which is what makes the builder call below log
  // an error and change a separate record instead.
  Config started = shared;
  shared = std::move(shared).use_compression(true);
  EXPECT_TRUE(logs.contains(log::Level::Error,
                            "config has already been used to start the system and probably should not be mutated"));
  EXPECT_FALSE(started->use_compression);
  EXPECT_TRUE(shared->use_compression);
}

// Copies of a Config share one error slot. The second set must not replace the first, so the root
// cause survives follow-up errors, and a reset through either copy clears the slot for both.
TEST(ConfigSharing, GlobalErrorSlotKeepsTheFirstErrorForEveryCopy) {
  Config config;
  Config copy = config;
  EXPECT_FALSE(config.global_error().has_value());
  config.set_global_error(Error::io(IoError::from_os(EIO)));
  copy.set_global_error(Error::unsupported("later"));
  const auto seen = copy.global_error();
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(seen->is<Error::Io>());
  EXPECT_EQ(seen->as<Error::Io>().error.kind(), IoErrorKind::Other);
  EXPECT_EQ(seen->display(), R"(IO error: Os { code: 5, kind: Other, message: "Input/output error" })");
  copy.reset_global_error();
  EXPECT_FALSE(config.global_error().has_value());
}

TEST(InnerPaths, NormalizeBlobPathAndTemporaryDirectory) {
  Inner inner;
  // Offsets are rounded toward zero to a multiple of the default segment size, 524288. Rounding
  // down would instead turn -1 into -524288 and -524289 into -1048576.
  EXPECT_EQ(inner.normalize(-1), 0);
  EXPECT_EQ(inner.normalize(524289), 524288);
  EXPECT_EQ(inner.normalize(-524289), -524288);
  inner.path = "/data/x";
  EXPECT_EQ(inner.blob_path(-5), std::filesystem::path("/data/x/blobs/-5"));

  Inner temporary;
  EXPECT_EQ(temporary.tmp_path.string().rfind("/dev/shm/pagecache.tmp.", 0), 0u);
  EXPECT_NE(temporary.tmp_path, Inner().tmp_path);
  EXPECT_EQ(temporary.get_path(), std::filesystem::path("default.vask"));
  temporary.temporary = true;
  EXPECT_EQ(temporary.get_path(), temporary.tmp_path);
  // The flag is cleared before the record goes out of scope because destroying a temporary record
  // removes its directory.
  temporary.temporary = false;  // nothing was created there
}

// Removal happens when the last handle to the record is destroyed, so the inner scope must end
// before the directory is checked.
TEST(InnerPaths, TemporaryDatabaseDirectoryIsRemovedWithItsRecord) {
  TempDir dir;
  const auto db_dir = dir.path() / "tmpdb";
  {
    auto inner = Arc<Inner>::make();
    inner.make_mut().temporary = true;
    inner.make_mut().path = db_dir;
    std::filesystem::create_directories(db_dir / "blobs");
  }
  EXPECT_FALSE(std::filesystem::exists(db_dir));
}

// The dot belongs to the prefix, which leaves out "snapshot", while an unfinished ".generating"
// file is listed and left to the caller to handle. Names alone decide: the one-byte contents are
// no real snapshots.
TEST(SnapshotListing, ReturnsNamesWithTheSnapPrefix) {
  TempDir dir;
  auto running = Config().path(dir.path()).open_running();
  ASSERT_TRUE(running);
  for (const char* name : {"snap.00000000000000AB", "snapshot", "snap.0000000000000001.generating"}) {
    write_file(dir.path() / name, bytes_of({1}));
  }
  auto files = running->get_snapshot_files().value();
  // Directory iteration has no defined order, so the names are sorted before they are compared by
  // position.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "snap.0000000000000001.generating");
  EXPECT_EQ(files[1].filename(), "snap.00000000000000AB");
}

// A missing or unreadable number falls back to the limit found without a cgroup, and a smaller
// cgroup value wins over that fallback. The value 9223372036854771712, which is 2^63 - 4096,
// yields 0, meaning no limit.
TEST(MemoryLimit, CgroupFileCases) {
  TempDir dir;
  const auto limit_file = dir.path() / "limit";
  const std::uint64_t without_cgroup = sys_limits::memory_limit_from(dir.path() / "missing");
  EXPECT_GT(without_cgroup, 0u);

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read. Opening it again truncates the previous text.
  std::ofstream(limit_file) << " 1048576\n";
  EXPECT_EQ(sys_limits::memory_limit_from(limit_file), std::min<std::uint64_t>(1048576, without_cgroup));
  std::ofstream(limit_file) << "9223372036854771712\n";  // what an unlimited cgroup reports
  EXPECT_EQ(sys_limits::memory_limit_from(limit_file), 0u);
  std::ofstream(limit_file) << "lots\n";
  EXPECT_EQ(sys_limits::memory_limit_from(limit_file), without_cgroup);
}

TEST(ConfigFaults, FailedConfWriteIsAnIoErrorAndLeavesNoDb) {
  TempDir dir;
  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  faulty->fail_writes = true;
  auto result = Config().path(dir.path()).file_system(faulty).open_running();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<Error::Io>());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "db"));

  // A "conf" that cannot be made durable refuses the open too.
  TempDir other;
  // The database was handed this same object through a shared pointer, so changing its flags is
  // enough. Writes must work again here, or the open would fail before it reached the sync.
  faulty->fail_writes = false;
  faulty->fail_syncs = true;
  auto unsynced = Config().path(other.path()).file_system(faulty).open_running();
  ASSERT_FALSE(unsynced);
  EXPECT_TRUE(unsynced.error().is<Error::Io>());
  EXPECT_FALSE(std::filesystem::exists(other.path() / "db"));
}

}  // namespace
}  // namespace vask
