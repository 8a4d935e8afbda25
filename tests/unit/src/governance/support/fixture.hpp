// Shared fixture of the governance tests: a runtime to drive coroutines, a temporary settings directory
// with the two governance files, and a log sink that records the lines a test provokes.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/governance/persist/structure.hpp"

namespace kestrova::governance::testing {

struct LogLine {
  logging::Level level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

class GovernanceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = runtime::Runtime::create(2, 2);
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrova_governance_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    files_ = persist::GovernanceFiles{(dir_ / "settings" / "governance.qzel").string(),
                                      (dir_ / "settings" / "governance_audit.qzel").string(), 4096};
    logging::set_sink([this](logging::Level level, std::string_view, std::string message) {
      std::lock_guard lock(log_mutex_);
      logs_.push_back(LogLine{level, std::move(message)});
    });
  }

  void TearDown() override {
    logging::set_sink(nullptr);
    runtime_->shutdown();
    std::filesystem::remove_all(dir_);
  }

  // Runs a coroutine to its end on the runtime.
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

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  static void write_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::filesystem::path dir_;
  persist::GovernanceFiles files_;
  std::mutex log_mutex_;
  std::vector<LogLine> logs_;
};

}  // namespace kestrova::governance::testing
