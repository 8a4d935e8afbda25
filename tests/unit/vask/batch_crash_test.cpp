// A process killed with SIGKILL while it applies large batches: after reopening, every key holds the
// number of one batch (or none is stored yet), never a mix, and never an earlier batch than one whose
// flush had returned. The writer is this test binary run again (forking a process whose engine threads
// already run is unsafe).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "vask/batch.hpp"
#include "vask/db.hpp"
#include "tests/unit/vask/support/support.hpp"
#include "tests/unit/vask/support/trees.hpp"

extern char** environ;

namespace vask {
namespace {

using testing::bytes;
using testing::key_of;
using testing::TempDir;
using testing::test_config;

constexpr const char* kChildDirVariable = "VASK_BATCH_CRASH_DIR";
constexpr int kReportFd = 3;
constexpr std::uint64_t kKeys = 2000;

std::string value_of(std::uint64_t batch) { return std::to_string(batch) + std::string(60, '.'); }

// Runs only inside the child: applies batches and reports each one whose flush returned.
TEST(BatchCrashChild, AppliesBatchesUntilKilled) {
  const char* dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs as the writer of BatchCrash only";
  auto db = test_config(dir).open().value();
  auto tree = db.open_tree("t").value();
  std::uint64_t first = 1;
  if (auto last = tree.get(bytes(key_of(0))).value()) first = std::stoull(testing::text(*last)) + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::uint64_t batch_number = first; std::chrono::steady_clock::now() < deadline; ++batch_number) {
    Batch batch;
    for (std::uint64_t n = 0; n < kKeys; ++n) batch.insert(bytes(key_of(n)), bytes(value_of(batch_number)));
    ASSERT_TRUE(tree.apply_batch(std::move(batch)));
    ASSERT_TRUE(tree.flush());
    const std::string report = std::to_string(batch_number) + "\n";
    ASSERT_EQ(::write(kReportFd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  }
}

TEST(BatchCrash, AKilledWriterLeavesWholeBatchesNotBelowTheLastFlushed) {
  TempDir dir;
  std::mt19937 random(7);
  std::uint64_t last_flushed = 0;
  for (int round = 0; round < 4; ++round) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end goes first: it may itself be the report descriptor's number.
    posix_spawn_file_actions_addclose(&actions, report[0]);
    posix_spawn_file_actions_adddup2(&actions, report[1], kReportFd);
    const std::string filter = "--gtest_filter=BatchCrashChild.AppliesBatchesUntilKilled";
    const std::string variable = std::string(kChildDirVariable) + "=" + dir.path().string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);

    // Collect reports until the writer has flushed a batch in this round (or a generous bound passed),
    // then for a random moment more, and kill it mid-batch.
    ::fcntl(report[0], F_SETFL, O_NONBLOCK);
    std::string pending;
    bool reported = false;
    const auto drain = [&] {
      char buffer[256];
      ssize_t n = 0;
      while ((n = ::read(report[0], buffer, sizeof(buffer))) > 0) pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        last_flushed = std::max<std::uint64_t>(last_flushed, std::stoull(pending.substr(0, end)));
        pending.erase(0, end + 1);
        reported = true;
      }
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reported && std::chrono::steady_clock::now() < give_up) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 400);
    while (std::chrono::steady_clock::now() < kill_at) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    drain();
    ::close(report[0]);

    auto db = test_config(dir.path()).open().value();
    auto tree = db.open_tree("t").value();
    const auto first = tree.get(bytes(key_of(0))).value();
    for (std::uint64_t n = 0; n < kKeys; ++n) {
      const auto value = tree.get(bytes(key_of(n))).value();
      ASSERT_EQ(value.has_value(), first.has_value()) << "key " << n << " in round " << round;
      if (value) {
        ASSERT_EQ(testing::text(*value), testing::text(*first)) << "key " << n << " in round " << round;
      }
    }
    const std::uint64_t found = first ? std::stoull(testing::text(*first)) : 0;
    EXPECT_GE(found, last_flushed) << "round " << round;
  }
  EXPECT_GT(last_flushed, 0u);
}

}  // namespace
}  // namespace vask
