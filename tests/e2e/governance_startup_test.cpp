// The governance files at start-up over the real server: an unusable policy file never stops the server
// but leaves governance unhealthy (owner changes are refused until it is recovered, and the file is not
// rewritten), while an unusable audit file only starts a new audit log.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kestrova_external_utils/governance/structure.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "tests/e2e/support/requests.hpp"
#include "tests/unit/support/test_files.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPersistTarget = "kestrova_bin::governance::persist: ";

class GovernanceAtStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    set_superowner(server_, kRoot);
    start_ready(server_);
    stop();
    ASSERT_TRUE(fs::is_regular_file(policy()));
    ASSERT_TRUE(fs::is_regular_file(audit()));
  }

  fs::path policy() const { return server_.settings_dir() / "governance.qzel"; }
  fs::path audit() const { return server_.settings_dir() / "governance_audit.qzel"; }

  void stop() {
    ASSERT_TRUE(stops_cleanly(server_));
  }

  // The log writer runs on its own thread, so a line may reach the file a little after the server listens.
  void expect_log_line(const std::string& level, const std::string& message) {
    EXPECT_TRUE(server_.wait_for_log(" " + level + " " + std::string(kPersistTarget) + message + "\n"))
        << server_.log_text();
  }

  // The reply of "create-owner" as the superowner on a running server.
  std::string create_owner(const std::string& name) {
    LineClient client(server_.port());
    return round_trip(client, raw_line({"create-owner", "username", name, "password", "pw"}, kRoot));
  }

  // Starts on an unhealthy policy file: the server runs, logs `error_line` at ERROR, and an owner change
  // that needs governance is refused (the account itself is made), with the policy file left untouched.
  void expect_unhealthy_start(const std::string& error_line) {
    const bool is_file = fs::is_regular_file(policy());
    const std::string before = is_file ? read_file(policy()) : std::string();
    start_ready(server_);
    expect_log_line("ERROR", error_line);
    EXPECT_EQ(create_owner("alice"), failure("governance state is unhealthy; recover it with policy-apply"));
    EXPECT_EQ(create_owner("alice"), failure("Owner credentials already exist"));
    stop();
    EXPECT_EQ(fs::is_regular_file(policy()), is_file);
    if (is_file) {
      EXPECT_EQ(read_file(policy()), before) << "an unhealthy state is never saved";
    }
  }

  ServerProcess server_;
};

TEST_F(GovernanceAtStartup, TamperedPolicyFile) {
  std::string bytes = read_file(policy());
  bytes[70] = static_cast<char>(bytes[70] ^ 0x01);
  testing::write_file(policy(), bytes);
  expect_unhealthy_start("governance integrity/read failure; delegated governance disabled: Data integrity check failed");
}

TEST_F(GovernanceAtStartup, UnreadablePolicyFile) {
  // A directory in the file's place cannot be read, whoever runs the server (mode bits do not stop root).
  fs::remove(policy());
  fs::create_directory(policy());
  expect_unhealthy_start("governance integrity/read failure; delegated governance disabled: read " + policy().string() +
                         ": Is a directory (os error 21)");
}

TEST_F(GovernanceAtStartup, UnsupportedVersion) {
  auto document = traits::read_from_file<governance::GovernanceDocument>(policy().string());
  ASSERT_TRUE(document) << document.error().message;
  document->version = 2;
  ASSERT_TRUE(traits::save_to_file(*document, policy().string(), 4096));
  expect_unhealthy_start("unsupported governance version 2");
}

TEST_F(GovernanceAtStartup, UnreadableAuditFileStartsANewLogAndGovernanceStaysHealthy) {
  std::string bytes = read_file(audit());
  bytes[70] = static_cast<char>(bytes[70] ^ 0x01);
  testing::write_file(audit(), bytes);
  start_ready(server_);
  expect_log_line("WARN",
                  "governance audit read failure; starting a new audit document: Data integrity check failed");
  // The old events are moved aside rather than overwritten by the new log.
  EXPECT_TRUE(server_.wait_for_log(" WARN " + std::string(kPersistTarget) + "unreadable governance audit file kept as "));
  EXPECT_EQ(create_owner("alice"), success("Owner created"));
  stop();
  auto events = traits::read_from_file<governance::GovernanceAuditDocument>(audit().string());
  EXPECT_TRUE(events) << events.error().message;
}

}  // namespace
}  // namespace kestrova::e2e
