// A test of this binary run again as a child process, for tests that kill a writer with SIGKILL (forking
// a process whose engine threads already run is unsafe, so the child is started afresh). The child gets
// extra environment variables and reports lines on descriptor `kReportFd`; the parent reads them without
// blocking and kills the child whenever it likes. One parent thread uses a ChildTest.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vask::testing {

inline constexpr int kReportFd = 3;

// In the child: writes one report line.
inline bool report_line(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  return ::write(kReportFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

class ChildTest {
 public:
  // Starts this binary running only the test `filter` with `environment` ("NAME=value") added.
  ChildTest(const std::string& filter, const std::vector<std::string>& environment) {
    int report[2];
    if (::pipe(report) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end goes first: it may itself be the report descriptor's number.
    posix_spawn_file_actions_addclose(&actions, report[0]);
    posix_spawn_file_actions_adddup2(&actions, report[1], kReportFd);
    const std::string filter_flag = "--gtest_filter=" + filter;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (const auto& variable : environment) env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter_flag.c_str()), nullptr};
    if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, env.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    read_end_ = report[0];
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
  }
  ~ChildTest() {
    kill();
    if (read_end_ >= 0) ::close(read_end_);
  }
  ChildTest(const ChildTest&) = delete;
  ChildTest& operator=(const ChildTest&) = delete;

  bool started() const { return pid_ > 0; }

  // The complete lines reported since the last call.
  std::vector<std::string> drain() {
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(read_end_, buffer, sizeof(buffer))) > 0) pending_.append(buffer, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      lines.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return lines;
  }

  // Reads reports until `handle` returns true for one or `limit` passes; whether one did.
  template <typename F>
  bool drain_until(std::chrono::milliseconds limit, F handle) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (true) {
      bool done = false;
      for (const auto& line : drain()) done = handle(line) || done;
      if (done) return true;
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // SIGKILL, then reaps the child (nothing when it was reaped already).
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int read_end_ = -1;
  std::string pending_;
};

}  // namespace vask::testing
