// End-to-end: the credentials file across restarts, and start-up refusing a tampered one.
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "src/credentials/file.hpp"
#include "tests/e2e/support/server_process.hpp"
#include "tests/unit/support/test_files.hpp"

namespace kestrova::e2e {
namespace {

// Runs a real server process through start, ready and stop cycles in one settings directory, then
// checks the credentials and key files it leaves behind. The server is stopped before a test opens
// or alters those files, and a later start shows whether it accepts what it finds. paths_of points
// an in-process CredentialsFile at the same two files the server uses, so the stored record can be
// checked without asking the server.
credentials::CredentialsPaths paths_of(const ServerProcess& server) {
  return {(server.settings_dir() / "credentials.qzel").string(),
          (server.settings_dir() / "kestrova_secret.qzel").string()};
}

TEST(CredentialsFile, SuperownerFromTheEnvironmentSurvivesARestart) {
  ServerProcess server;
  server.set_env("KESTROVA_SUPEROWNER", "root");
  server.set_env("KESTROVA_PASSWORD", "secret pw");
  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  const auto first = server.stop(SIGTERM);
  ASSERT_TRUE(first.has_value() && first->exited_with(0)) << server.stderr_text() << server.log_text();
  EXPECT_EQ(read_file(server.settings_dir() / "kestrova_secret.qzel").size(), credentials::kSecretLength);

  // With both variables gone, the second start can get the superowner only from the file, so the
  // record read at the end shows that a restart kept it.
  server.set_env("KESTROVA_SUPEROWNER", std::nullopt);
  server.set_env("KESTROVA_PASSWORD", std::nullopt);
  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0));

  credentials::CredentialsFile file(paths_of(server), std::nullopt);
  auto record = file.read_from_file();
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->superowner, (credentials::Superowner{"root", "secret pw"}));
}

TEST(CredentialsFile, TamperedFileEndsStartUp) {
  ServerProcess server;
  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0));
  const auto path = server.settings_dir() / "credentials.qzel";
  const std::string good = read_file(path);
  // Keeps offsets 5, 70 and the last byte inside the file and distinct, so each case damages a
  // different place.
  ASSERT_GT(good.size(), 80u);

  struct Case {
    std::size_t offset;
    std::string line;
  };
  // The damaged position decides the message: byte 5 fails the integrity check, while byte 70 and
  // the last byte get past it and fail in decryption.
  const Case cases[] = {{good.size() - 1, "Decryption failed: \"credentials.qzel\"\n"},
                        {70, "Decryption failed: \"credentials.qzel\"\n"},
                        {5, "Data integrity check failed: \"credentials.qzel\"\n"}};
  for (const auto& c : cases) {
    std::string bad = good;
    // The new byte must differ from the old one or nothing is tampered with: 'a' becomes 'b',
    // another byte below offset 64 becomes 'a', and one further on has its lowest bit flipped.
    bad[c.offset] = static_cast<char>(bad[c.offset] == 'a' ? 'b' : (c.offset < 64 ? 'a' : bad[c.offset] ^ 0x01));
    testing::write_file(path, bad);
    server.start();
    auto end = server.wait_for_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited_with(1)) << c.offset;
    EXPECT_EQ(server.stderr_text(), c.line) << c.offset;
    EXPECT_EQ(read_file(path), bad) << "a refused file is never replaced";
  }
}

TEST(CredentialsFile, ProductionSecretFromTheEnvironment) {
  const std::string secret = "0123456789abcdef0123456789abcdefNONCE-bytes!";
  ServerProcess server;
  server.set_env("KESTROVA_PROD_SECRET", secret);
  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0));
  // A secret taken from the environment replaces the key file, so none is written.
  EXPECT_FALSE(std::filesystem::exists(server.settings_dir() / "kestrova_secret.qzel"));
  credentials::CredentialsFile file(paths_of(server), secret);
  EXPECT_TRUE(file.read_from_file());

  // Without the secret the file cannot be opened, and start-up never replaces it.
  const std::string before = read_file(server.settings_dir() / "credentials.qzel");
  server.set_env("KESTROVA_PROD_SECRET", std::nullopt);
  server.start();
  auto end = server.wait_for_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited_with(1));
  EXPECT_EQ(read_file(server.settings_dir() / "credentials.qzel"), before);
}

}  // namespace
}  // namespace kestrova::e2e
