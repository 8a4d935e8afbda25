// Base fixture of unit tests that drive coroutines: a two-worker runtime, a per-test temporary directory
// (removed before and after the test, never created here), a log sink recording every line, and whole-file
// read and write helpers. The log list is guarded, so lines logged from runtime threads are safe to read.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "tests/unit/support/test_files.hpp"

namespace kestrova::testing {

struct LogLine {
  logging::Level level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

class RuntimeFixture : public ::testing::Test {
 protected:
  // The temporary directory is <temp>/<dir_prefix><pid>_<test name>.
  explicit RuntimeFixture(std::string dir_prefix) : dir_prefix_(std::move(dir_prefix)) {}

  void SetUp() override {
    auto runtime = runtime::Runtime::create(2, 2);
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    dir_ = test_directory(dir_prefix_);
    std::filesystem::remove_all(dir_);
    logging::set_sink([this](logging::Level level, std::string_view, std::string message) {
      std::lock_guard lock(log_mutex_);
      logs_.push_back(LogLine{level, std::move(message)});
    });
  }

  void TearDown() override {
    logging::set_sink(nullptr);
    if (runtime_) runtime_->shutdown();
    std::filesystem::remove_all(dir_);
  }

  // Runs a coroutine to its end on the runtime; a task that fails to finish ends the test binary.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto result = runtime_->block_on(std::move(task));
    if (!result) {
      ADD_FAILURE() << "task failed: " << result.error().message;
      std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  std::vector<LogLine> logs() {
    std::lock_guard lock(log_mutex_);
    return logs_;
  }

  // The messages of the ERROR lines, in order.
  std::vector<std::string> errors() {
    std::lock_guard lock(log_mutex_);
    std::vector<std::string> messages;
    for (const auto& line : logs_) {
      if (line.level == logging::Level::Error) messages.push_back(line.message);
    }
    return messages;
  }

  void clear_logs() {
    std::lock_guard lock(log_mutex_);
    logs_.clear();
  }

  static std::string read_file(const std::string& path) { return testing::read_file(path); }

  // Writes `bytes` as the whole file, creating its parent directories.
  static void write_file(const std::string& path, const std::string& bytes) { testing::write_file(path, bytes); }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::filesystem::path dir_;

 private:
  std::string dir_prefix_;
  std::mutex log_mutex_;
  std::vector<LogLine> logs_;
};

}  // namespace kestrova::testing
