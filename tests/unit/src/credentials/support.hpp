// Fixture of the credentials tests: a temporary settings directory with the credentials and key file
// paths, a runtime to drive the account changes, and the ERROR lines they log.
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
#include "src/credentials/shared.hpp"

namespace kestrova::credentials::testing {

// 44 bytes of production secret: 32 key bytes, then 12 nonce bytes.
inline const std::string kSecret = "0123456789abcdef0123456789abcdefNONCE-bytes!";

class CredentialsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = runtime::Runtime::create(2, 2);
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrova_credentials_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    paths_ = CredentialsPaths{(dir_ / "settings" / "credentials.qzel").string(),
                              (dir_ / "settings" / "kestrova_secret.qzel").string()};
    logging::set_sink([this](logging::Level level, std::string_view, std::string message) {
      std::lock_guard lock(log_mutex_);
      if (level == logging::Level::Error) errors_.push_back(std::move(message));
    });
  }

  void TearDown() override {
    logging::set_sink(nullptr);
    runtime_->shutdown();
    std::filesystem::remove_all(dir_);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto result = runtime_->block_on(std::move(task));
    if (!result) {
      ADD_FAILURE() << "task failed: " << result.error().message;
      std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  std::shared_ptr<CredentialsFile> make_file(std::optional<std::string> secret = std::nullopt) {
    return std::make_shared<CredentialsFile>(paths_, std::move(secret));
  }

  // A shared record loaded as start-up loads it (an empty one saved on a first start).
  std::shared_ptr<SharedCredentials> make_shared_credentials(std::optional<std::string> secret = std::nullopt) {
    auto file = make_file(std::move(secret));
    auto loaded = load_or_create(*file);
    EXPECT_TRUE(loaded.has_value());
    return std::make_shared<SharedCredentials>(loaded.value_or(Credentials{}), std::move(file));
  }

  // Makes every crash-safe save of `path` fail: its temporary sibling cannot be created.
  static void block_saves(const std::string& path) {
    std::filesystem::create_directories(path + ".tmp/blocker");
  }
  static void unblock_saves(const std::string& path) { std::filesystem::remove_all(path + ".tmp"); }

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

  std::vector<std::string> errors() {
    std::lock_guard lock(log_mutex_);
    return errors_;
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::filesystem::path dir_;
  CredentialsPaths paths_;
  std::mutex log_mutex_;
  std::vector<std::string> errors_;
};

}  // namespace kestrova::credentials::testing
