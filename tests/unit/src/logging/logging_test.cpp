/*
 * Checks the log path piece by piece and then as a whole: a record is filtered by level and
 * target, formatted as one UTC-stamped line, put on a bounded queue and written to a file named
 * after the UTC day. The queue drops lines instead of making producers wait, so the tests count
 * accepted lines rather than expecting every line to arrive. File contents are read only after the
 * writer has been stopped or the log drained, since writing is decoupled from submitting.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/logging/daily_file_writer.hpp"
#include "src/logging/file_log.hpp"
#include "src/logging/line_format.hpp"
#include "src/logging/log_filter.hpp"
#include "src/logging/lossy_queue.hpp"
#include "vask/log.hpp"

namespace kestrova::logging {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// sys_days is midnight UTC, so the result does not depend on the time zone of the machine.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int micros) {
  const auto day = std::chrono::sys_days{std::chrono::year{y} / m / d};
  return day + std::chrono::hours{hh} + std::chrono::minutes{mm} + std::chrono::seconds{ss} +
         std::chrono::microseconds{micros};
}

// Binary mode keeps the line ends as written. A file that cannot be opened reads as an empty
// string, which the FileLog test uses to notice that the day has changed.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Process id and counter keep directories of parallel processes and of several tests in one
// process apart. The constructor clears leftovers under the same name but does not create the
// directory, so the code under test has to cope with a missing one.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("kestrova_log_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::remove_all(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(LogFilter, PassesInfoAndAboveButOnlyWarnFromTheFullTextEngine) {
  struct Case {
    Level level;
    std::string target;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {Level::Info, "kestrova_bin", true},
      {Level::Warn, "kestrova_bin::crud::delete", true},
      {Level::Error, "vask::pagecache", true},
      {Level::Info, "xapian::index", false},
      {Level::Warn, "xapian::index", true},
      {Level::Error, "xapian::index", true},
      {Level::Info, "xapian:", false},  // exactly the seven bytes counts
      {Level::Info, "xapian", true},    // shorter than seven bytes never does
      {Level::Info, "xapia::", true},
  };
  // At Info, a target is held back when it starts with the seven bytes "xapian:". "xapia::" has
  // the length but not the bytes, so it passes.
  const LogFilter filter;
  for (const Case& c : cases) {
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled) << c.target << " " << level_name(c.level);
  }
  static_assert(LogFilter::max_level() == Level::Info);
}

// The level is right-aligned in five columns, hence two spaces before INFO and one before ERROR.
// Microseconds are padded to six digits, so 7 prints as 000007.
TEST(LineFormat, ExactLayout) {
  const auto time = utc(2025, 3, 7, 9, 15, 2, 123456);
  EXPECT_EQ(format_log_line(time, Level::Info, "kestrova_bin", "Starting up"),
            "2025-03-07T09:15:02.123456Z  INFO kestrova_bin: Starting up\n");
  EXPECT_EQ(format_log_line(time, Level::Warn, "kestrova_bin", "Received SIGTERM, shutting down..."),
            "2025-03-07T09:15:02.123456Z  WARN kestrova_bin: Received SIGTERM, shutting down...\n");
  EXPECT_EQ(format_log_line(utc(1999, 12, 31, 23, 59, 59, 7), Level::Error, "a::b", "x"),
            "1999-12-31T23:59:59.000007Z ERROR a::b: x\n");
}

TEST(LineFormat, DailyFileNameFollowsTheUtcDate) {
  EXPECT_EQ(daily_file_name("kestrova.log", utc(2025, 3, 7, 0, 0, 0, 0)), "kestrova.log.2025-03-07");
  EXPECT_EQ(daily_file_name("kestrova.log", utc(2025, 3, 7, 23, 59, 59, 999999)), "kestrova.log.2025-03-07");
  EXPECT_EQ(next_utc_midnight(utc(2025, 3, 7, 23, 59, 59, 999999)), utc(2025, 3, 8, 0, 0, 0, 0));
  // Midnight itself already belongs to the new day, so the next midnight is a full 24 hours later.
  EXPECT_EQ(next_utc_midnight(utc(2025, 3, 8, 0, 0, 0, 0)), utc(2025, 3, 9, 0, 0, 0, 0));
}

TEST(LossyLineQueue, DropsWhenFullAndAfterClose) {
  LossyLineQueue queue(2);
  EXPECT_TRUE(queue.try_push({{}, "a"}));
  EXPECT_TRUE(queue.try_push({{}, "b"}));
  EXPECT_FALSE(queue.try_push({{}, "c"}));
  std::deque<QueuedLine> out;
  ASSERT_TRUE(queue.wait_pop_all(out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "a");
  EXPECT_EQ(out[1].text, "b");
  // Popping emptied the queue of two, so there is room again.
  EXPECT_TRUE(queue.try_push({{}, "d"}));
  queue.close();
  EXPECT_FALSE(queue.try_push({{}, "e"}));
  out.clear();
  ASSERT_TRUE(queue.wait_pop_all(out));  // what was queued before close is still handed out
  EXPECT_EQ(out.size(), 1u);
  // False means closed and empty, which is what ends a consumer loop.
  EXPECT_FALSE(queue.wait_pop_all(out));
}

TEST(LossyLineQueue, ManyProducersNeverBlockAndNothingIsDuplicated) {
  constexpr int kProducers = 8;
  constexpr int kLines = 5000;
  LossyLineQueue queue(1000);
  // A plain counter is enough: only the consumer thread writes it, and it is read after that
  // thread is joined.
  std::size_t consumed = 0;
  std::thread consumer([&] {
    std::deque<QueuedLine> out;
    while (queue.wait_pop_all(out)) {
      consumed += out.size();
      out.clear();
    }
  });
  std::atomic<std::size_t> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) {
        if (queue.try_push({{}, "line"})) accepted.fetch_add(1);
      }
    });
  }
  // The order matters. Closing before the producers finish would refuse their remaining lines, and
  // joining the consumer before closing would wait forever, as only a closed queue ends its loop.
  for (auto& t : producers) t.join();
  queue.close();
  consumer.join();
  EXPECT_EQ(consumed, accepted.load());
  // At most 8 * 5000 = 40000 lines are accepted, and fewer whenever the queue of 1000 is full.
  EXPECT_LE(accepted.load(), std::size_t{kProducers * kLines});
}

TEST(DailyFileWriter, CreatesMissingDirectoryAndAppendsAcrossStarts) {
  TempDir dir;
  const auto day = utc(2025, 3, 7, 9, 0, 0, 0);
  const auto logs = dir.path() / "nested" / "logs";
  // The second round opens the file that the first one left, so both lines survive only if the
  // writer appends.
  for (const char* text : {"first\n", "second\n"}) {
    auto writer = DailyFileWriter::start(logs, "kestrova.log", 16, day);
    ASSERT_TRUE(writer) << writer.error();
    EXPECT_TRUE((*writer)->submit(day, text));
    EXPECT_TRUE((*writer)->stop(1s));
    EXPECT_FALSE((*writer)->submit(day, "after stop\n"));
  }
  EXPECT_EQ(read_file(logs / "kestrova.log.2025-03-07"), "first\nsecond\n");
}

TEST(DailyFileWriter, MovesToTheNextDaysFileAfterUtcMidnight) {
  TempDir dir;
  // The two records lie one microsecond apart on either side of midnight. Their own times pick the
  // file, not the clock of the machine.
  auto writer = DailyFileWriter::start(dir.path(), "kestrova.log", 16, utc(2025, 3, 7, 23, 59, 59, 0));
  ASSERT_TRUE(writer) << writer.error();
  (*writer)->submit(utc(2025, 3, 7, 23, 59, 59, 999999), "late\n");
  (*writer)->submit(utc(2025, 3, 8, 0, 0, 0, 0), "early\n");
  ASSERT_TRUE((*writer)->stop(1s));
  EXPECT_EQ(read_file(dir.path() / "kestrova.log.2025-03-07"), "late\n");
  EXPECT_EQ(read_file(dir.path() / "kestrova.log.2025-03-08"), "early\n");
}

TEST(DailyFileWriter, ReportsADirectoryThatCannotBeCreated) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  // The temporary stream closes at the end of the statement, leaving a regular file where a parent
  // directory would be needed.
  std::ofstream(dir.path() / "plain_file") << "x";
  auto writer = DailyFileWriter::start(dir.path() / "plain_file" / "logs", "kestrova.log", 16,
                                       system_clock::now());
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().find("plain_file"), std::string::npos) << writer.error();
}

TEST(FileLog, FiltersFormatsAndForwardsEngineRecordsIntoTheDaysFile) {
  TempDir dir;
  auto log = FileLog::install(dir.path() / "logs", "kestrova.log");
  ASSERT_TRUE(log) << log.error();
  LOG_INFO("kestrova_bin", "Starting up");
  LOG_INFO("xapian::index", "dropped");
  LOG_WARN("xapian::index", "kept");
  VASK_INFO("vask::pagecache", "engine info {}", 1);
  VASK_DEBUG("vask::pagecache", "engine debug");
  (*log)->drain();
  LOG_ERROR("kestrova_bin", "after drain");
  // Both sinks are taken off while the log still exists, so records from later tests do not go to
  // it.
  set_sink(nullptr);
  vask::log::set_sink(nullptr);

  const auto now = system_clock::now();
  std::string text = read_file(dir.path() / "logs" / daily_file_name("kestrova.log", now));
  // If UTC midnight passed since the lines were written, today's name finds nothing and the lines
  // are in yesterday's file.
  if (text.empty()) text = read_file(dir.path() / "logs" / daily_file_name("kestrova.log", now - 24h));
  std::vector<std::string> suffixes;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // The timestamp takes 27 characters, with 'T' at index 10 and 'Z' at index 26. The rest, from
    // index 27 on, does not depend on the clock and can be compared exactly.
    ASSERT_GT(line.size(), 28u) << line;
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line[26], 'Z');
    suffixes.push_back(line.substr(27));
    start = end + 1;
  }
  EXPECT_EQ(suffixes, (std::vector<std::string>{"  INFO kestrova_bin: Starting up", "  WARN xapian::index: kept",
                                                "  INFO vask::pagecache: engine info 1"}));
}

}  // namespace
}  // namespace kestrova::logging
