/*
 * Starts a real server process in each test, lets it create its files, ends it with a signal or
 * waits for it to end by itself, and then judges it from outside. The evidence is the exit code,
 * the stderr text, the log and the files left in the settings and base directories. Tests that
 * break or contradict stored state run a good start first, so that the state exists. The log is
 * read after the stop, when its last lines have been written, and a later start on the same object
 * finds the files of the earlier one.
 */
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/server_process.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;

// The position of `text` in `log`, failing the test when it is missing.
std::size_t position_of(const std::string& log, const std::string& text) {
  // EXPECT is used because gtest's ASSERT macros need a function returning void. A missing text
  // therefore still returns npos, the largest size_t, and a later order check on it may pass or
  // fail, but the test has already failed here.
  const std::size_t at = log.find(text);
  EXPECT_NE(at, std::string::npos) << "missing in log: " << text << "\n" << log;
  return at;
}

TEST(Startup, FirstStartCreatesTheSettingsAndTheLogAndSigtermShutsDownGracefully) {
  ServerProcess server;
  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();

  EXPECT_EQ(fs::file_size(server.settings_dir() / "flags.qzel"), 4160u);
  EXPECT_TRUE(fs::exists(server.settings_dir() / "config.qzel"));
  EXPECT_TRUE(fs::exists(server.settings_dir() / "machine_id.qzel"));
  EXPECT_TRUE(fs::exists(server.settings_dir() / "ordered-key-generator-v2"));
  // Taken while the server runs, so the comparison after the stop shows whether the running or the
  // stopping rewrote the file.
  const std::string flags_before = read_file(server.settings_dir() / "flags.qzel");

  // An idle server ends at once: every background loop that pauses wakes on the shutdown (a loop that
  // slept its pause out kept the process for seconds).
  const auto end = server.stop(SIGTERM, std::chrono::seconds(3));
  ASSERT_TRUE(end) << "still running 3 s after SIGTERM";
  EXPECT_TRUE(end->exited_with(0)) << server.stderr_text();

  const std::string log = server.log_text();
  const std::size_t started = position_of(log, " INFO kestrova_bin: Starting up\n");
  const std::size_t generator = position_of(log, " INFO kestrova_bin: Ordered-key generator v2 initialized node_id=");
  const std::size_t received = position_of(log, " WARN kestrova_bin: Received SIGTERM, shutting down...\n");
  const std::size_t done = position_of(log, " INFO kestrova_bin: Shutting down gracefully\n");
  // These compare where each message first occurs, so the test pins the order of the four log
  // lines as well as their presence.
  EXPECT_LT(started, generator);
  EXPECT_LT(generator, received);
  EXPECT_LT(received, done);
  EXPECT_EQ(read_file(server.settings_dir() / "flags.qzel"), flags_before);  // the running flag is not saved
  // The escape character begins terminal colour codes, so the log file has to be plain text.
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(Startup, SigintAlsoShutsDownAndASecondStartAppendsToTheSameLog) {
  ServerProcess server;
  server.start();
  ASSERT_TRUE(server.wait_until_ready());
  ASSERT_TRUE(server.stop(SIGINT)->exited_with(0));
  server.start();
  ASSERT_TRUE(server.wait_until_ready());
  ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0));

  const std::string log = server.log_text();
  // The SIGINT line comes from the first run. If the second start truncated the log, it would be
  // gone and the count below would be 1.
  EXPECT_NE(log.find("Received SIGINT, shutting down..."), std::string::npos);
  EXPECT_NE(log.find("Received SIGTERM, shutting down..."), std::string::npos);
  std::size_t starts = 0;
  for (std::size_t at = log.find("Starting up"); at != std::string::npos; at = log.find("Starting up", at + 1)) ++starts;
  EXPECT_EQ(starts, 2u);
}

TEST(Startup, CorruptedFlagsFileEndsTheProcess) {
  ServerProcess server;
  // This clean run leaves a valid flags file, so the byte changed below is the one difference the
  // next start meets.
  server.start();
  ASSERT_TRUE(server.wait_until_ready());
  ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0));

  const fs::path flags = server.settings_dir() / "flags.qzel";
  std::string bytes = read_file(flags);
  // The choice between two letters guarantees a change whatever stood there: 't' becomes 'f', and
  // anything else becomes 't'.
  bytes[70] = bytes[70] == 't' ? 'f' : 't';  // inside the JSON text, so the digest no longer matches
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server starts again.
  std::ofstream(flags, std::ios::binary | std::ios::trunc) << bytes;

  server.start();
  const auto end = server.wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(1));
  EXPECT_NE(server.stderr_text().find("Data integrity check failed: \"flags.qzel\"\n"), std::string::npos)
      << server.stderr_text();
  EXPECT_EQ(read_file(flags), bytes);  // left as it was
}

TEST(Startup, NodeIdFromTheEnvironment) {
  // 65535 is the largest u16, and a leading plus sign is accepted but does not reach the log: "+7"
  // is reported as 7.
  for (const std::string value : {"+7", "65535"}) {
    ServerProcess server;
    server.set_env("KESTROVA_NODE_ID", value);
    server.start();
    ASSERT_TRUE(server.wait_until_ready()) << value << server.stderr_text();
    ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0));
    const std::string expected = value == "+7" ? "7" : value;
    // The newline after the number makes the match exact; without it 7 would also match 70.
    EXPECT_NE(server.log_text().find("Ordered-key generator v2 initialized node_id=" + expected + "\n"),
              std::string::npos)
        << server.log_text();
  }
  // One above the range, a negative number, a space on either side, and a variable that is set but
  // empty. The last one must be refused too, not treated as if no node ID had been given.
  for (const std::string value : {"65536", "-1", " 7", "7 ", ""}) {
    ServerProcess server;
    server.set_env("KESTROVA_NODE_ID", value);
    server.start();
    const auto end = server.wait_for_end();
    ASSERT_TRUE(end) << '"' << value << '"';
    EXPECT_TRUE(end->exited_with(1)) << '"' << value << '"';
    EXPECT_EQ(server.stderr_text(), "KESTROVA_NODE_ID must be a u16\n") << '"' << value << '"';
  }
}

// Three starts share one settings directory: the first stores 12, the second gets no number, and
// the third asks for 13.
TEST(Startup, StoredNodeIdWinsAndAConflictingOneEndsTheProcess) {
  ServerProcess server;
  server.set_env("KESTROVA_NODE_ID", "12");
  server.start();
  ASSERT_TRUE(server.wait_until_ready());
  ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0));

  // With no number given here, a second node_id=12 line can come only from what the first start
  // stored.
  server.set_env("KESTROVA_NODE_ID", std::nullopt);
  server.start();
  ASSERT_TRUE(server.wait_until_ready());
  ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0));
  const std::string log = server.log_text();
  std::size_t count = 0;
  for (std::size_t at = log.find("node_id=12\n"); at != std::string::npos; at = log.find("node_id=12\n", at + 1)) ++count;
  EXPECT_EQ(count, 2u) << log;

  server.set_env("KESTROVA_NODE_ID", "13");
  server.start();
  const auto end = server.wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(1));
  EXPECT_EQ(server.stderr_text(),
            "cannot open durable ordered-key generator: KESTROVA_NODE_ID differs from persisted node ID\n");
}

TEST(Startup, ASecondServerOnOneBaseDirectoryIsRefused) {
  ServerProcess first;
  first.start();
  ASSERT_TRUE(first.wait_until_ready()) << first.stderr_text();
  ServerProcess second;
  // The first server is still running, so both processes want the same directory at the same time.
  second.set_env("KESTROVA_BASE_DIR", first.base_dir().string());
  second.start();
  const auto end = second.wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(1));
  EXPECT_NE(second.stderr_text().find("could not acquire lock on"), std::string::npos) << second.stderr_text();
  // The refused start must not have disturbed the first server, which still stops with code 0.
  ASSERT_TRUE(first.stop(SIGTERM)->exited_with(0));
}

TEST(Startup, SelfSignedTlsFromTheEnvironmentGivesAMatchingPair) {
  ServerProcess server;
  // The spaces around the value are deliberate: the switch has to be recognised in spite of them.
  server.set_env("KESTROVA_INIT_SELF_TLS", " yes ");
  server.set_env("KESTROVA_TLS_DNS_NAMES", "db.test");
  server.start();
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0));
  EXPECT_NE(server.log_text().find("Self-signed TLS certificate installed\ncertificate: "), std::string::npos);

  const std::string certificate_pem = read_file(server.base_dir() / ".kestrova" / "tls.crt");
  const std::string key_pem = read_file(server.base_dir() / ".kestrova" / "tls.key");
  // BIO_new_mem_buf reads straight from the string's memory without copying it, so both PEM
  // strings must outlive their BIOs.
  BIO* certificate_bio = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* certificate = PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  ASSERT_NE(certificate, nullptr);
  ASSERT_NE(key, nullptr);
  // The first check compares the certificate's public key with the private key. The second
  // verifies the certificate's signature with that same key, which holds only if it was
  // self-signed.
  EXPECT_EQ(X509_check_private_key(certificate, key), 1);
  EXPECT_EQ(X509_verify(certificate, key), 1);
  X509_free(certificate);
  EVP_PKEY_free(key);
  BIO_free(certificate_bio);
  BIO_free(key_bio);
  // Masking with perms::all leaves out the set-id and sticky bits. The rest must be exactly read
  // and write for the owner, so a group or world bit fails the test.
  EXPECT_EQ(fs::status(server.base_dir() / ".kestrova" / "tls.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace kestrova::e2e
