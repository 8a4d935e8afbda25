// Fixture of the credentials tests: a temporary settings directory with the credentials and key file
// paths, a runtime to drive the account changes, and the ERROR lines they log.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/credentials/shared.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::credentials::testing {

// 44 bytes of production secret: 32 key bytes, then 12 nonce bytes.
inline const std::string kSecret = "0123456789abcdef0123456789abcdefNONCE-bytes!";

class CredentialsFixture : public kestrova::testing::RuntimeFixture {
 protected:
  CredentialsFixture() : RuntimeFixture("kestrova_credentials_") {}

  void SetUp() override {
    RuntimeFixture::SetUp();
    paths_ = CredentialsPaths{(dir_ / "settings" / "credentials.qzel").string(),
                              (dir_ / "settings" / "kestrova_secret.qzel").string()};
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

  CredentialsPaths paths_;
};

}  // namespace kestrova::credentials::testing
