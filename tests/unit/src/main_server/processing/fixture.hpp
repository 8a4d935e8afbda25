// Shared fixture of the request-processing tests: a runtime to drive coroutines, a main-listener bundle
// with in-memory credentials (their files live in a temporary directory), a bulk pool, flags, and a log
// sink that records the lines a test provokes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "src/credentials/shared.hpp"
#include "src/flags/structure.hpp"
#include "src/server/arguments.hpp"

namespace kestrova::main_server::processing::testing {

struct LogLine {
  logging::Level level;
  std::string message;
};

class ProcessingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = runtime::Runtime::create(2, 2);
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrova_processing_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    flags_ = std::make_shared<flags::Flags>(flags::StoredFlags{}, (dir_ / "flags.qzel").string());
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

  // A bundle over `record` (also saved to the credentials file), with a bulk pool of `bulk_permits`.
  server::ServerArgsMainArgs bundle(credentials::Credentials record, std::size_t bulk_permits = 4) {
    auto file = std::make_shared<credentials::CredentialsFile>(
        credentials::CredentialsPaths{(dir_ / "credentials.qzel").string(), (dir_ / "kestrova_secret.qzel").string()},
        std::nullopt);
    // Account changes re-read the file, so it starts out holding the same record.
    EXPECT_TRUE(file->save_to_file(record));
    server::ServerArgsMainArgs args;
    args.credentials = std::make_shared<credentials::SharedCredentials>(std::move(record), std::move(file));
    args.bulk_operations_semaphore = std::make_shared<runtime::AsyncSemaphore>(bulk_permits);
    return args;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto result = runtime_->block_on(std::move(task));
    if (!result) {
      ADD_FAILURE() << "task failed: " << result.error().message;
      std::abort();
    }
    return std::move(*result);
  }

  std::vector<LogLine> logs() {
    std::lock_guard lock(log_mutex_);
    return logs_;
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::filesystem::path dir_;
  std::shared_ptr<flags::Flags> flags_;
  std::mutex log_mutex_;
  std::vector<LogLine> logs_;
};

inline std::string failure_line(const std::string& message) {
  return R"({"status":false,"payload":null,"error":")" + message + R"("})";
}

}  // namespace kestrova::main_server::processing::testing
