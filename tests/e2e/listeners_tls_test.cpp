/*
 * Runs the server with certificate and key paths in its environment and checks both outcomes: TLS
 * with the certificate published in the state file, and a fall back to plain text when the key
 * cannot be opened. A fresh certificate is made for each test, and its DER bytes are read back
 * through OpenSSL to build the exact state text expected. Both variables have to be set before the
 * server starts. The listening line, the state file and a live request must then agree on the
 * transport.
 */
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/line_client.hpp"
#include "support/server_process.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;

// A self-signed P-256 certificate and its PKCS#8 key, made with the openssl command.
void make_certificate(const fs::path& certificate, const fs::path& key) {
  // -nodes leaves the key unencrypted, so no passphrase is asked for; the single quotes let the
  // paths hold spaces.
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=localhost -keyout '" + key.string() + "' -out '" + certificate.string() +
                              "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// Gives an empty vector when the file cannot be opened or parsed, which the caller has to rule out
// before comparing.
std::vector<std::uint8_t> certificate_der(const fs::path& pem) {
  std::FILE* file = std::fopen(pem.c_str(), "rb");
  if (file == nullptr) return {};
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (certificate == nullptr) return {};
  // A null pointer makes i2d_X509 allocate the buffer itself, to be released with OPENSSL_free; a
  // negative length signals an error and is clamped to zero, which gives an empty vector.
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  std::vector<std::uint8_t> bytes(der, der + std::max(length, 0));
  OPENSSL_free(der);
  X509_free(certificate);
  return bytes;
}

// Builds the text without spaces, since the file is compared as a whole: the bytes 48 and 130 give
// "certificate_der":[48,130].
std::string tls_state_text(const std::vector<std::uint8_t>& der) {
  std::string text = R"({"transport":"tls","certificate_der":[)";
  for (std::size_t i = 0; i < der.size(); ++i) text += (i ? "," : "") + std::to_string(der[i]);
  return text + "]}";
}

TEST(TlsListener, ServesTlsAndPublishesTheCertificate) {
  ServerProcess server;
  const fs::path certificate = server.base_dir() / "cert.pem";
  const fs::path key = server.base_dir() / "key.pem";
  make_certificate(certificate, key);
  server.set_env("KESTROVA_TLS_CERT", certificate.string());
  server.set_env("KESTROVA_TLS_KEY", key.string());
  server.start();
  ASSERT_TRUE(server.wait_for_log("Server main (TLS) listening on 0.0.0.0:" + std::to_string(server.port())))
      << server.stderr_text();
  EXPECT_NE(server.log_text().find("INFO kestrova_bin::server::structure: listener 0: TLS active"), std::string::npos);

  const auto der = certificate_der(certificate);
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(read_file(server.settings_dir() / "tls_state.qzel"), tls_state_text(der));

  LineClient client(server.port(), /*tls=*/true);
  client.send("{}\n");
  EXPECT_EQ(client.read_line(), R"({"status":false,"payload":null,"error":"Invalid request"})");
  // A known administrative command gets as far as the credentials check, which shows that requests
  // are handled over TLS as they are over plain text.
  client.send(R"({"raw":["list-owners"],"credentials":["u","p"]})" "\n");
  EXPECT_EQ(client.read_line(), R"({"status":false,"payload":null,"error":"Invalid superowner credentials"})");

  // A client that speaks plain text to the TLS listener fails its handshake; the listener goes on.
  LineClient plain(server.port());
  // These bytes are no TLS handshake; reading to the end then waits until the server has given up
  // the connection.
  plain.send("{}\n");
  (void)plain.read_to_end();
  EXPECT_TRUE(server.wait_for_log("ERROR kestrova_bin::server::structure: TLS handshake failed: "));
  LineClient again(server.port(), /*tls=*/true);
  again.send("\n");
  EXPECT_EQ(again.read_line(), R"({"status":false,"payload":null,"error":"Invalid request"})");
  ASSERT_TRUE(server.stop(SIGTERM)->exited_with(0));
}

TEST(TlsListener, UnusableMaterialFallsBackToPlaintext) {
  ServerProcess server;
  const fs::path certificate = server.base_dir() / "cert.pem";
  const fs::path key = server.base_dir() / "key.pem";
  make_certificate(certificate, key);
  // The certificate stays in place, so the key alone is at fault and the message has to name it.
  fs::remove(key);
  server.set_env("KESTROVA_TLS_CERT", certificate.string());
  server.set_env("KESTROVA_TLS_KEY", key.string());
  server.start();
  ASSERT_TRUE(server.wait_for_log("Server main (plain) listening on")) << server.stderr_text();
  const std::string log = server.log_text();
  EXPECT_NE(log.find("TLS is configured but could not be loaded — cannot open the private key: No such file or "
                     "directory (os error 2)\n  certificate: " + certificate.string()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("listener 0: PLAINTEXT (TLS unusable: cannot open the private key: "), std::string::npos);
  // The published state follows the transport in use, not the configured one.
  EXPECT_EQ(read_file(server.settings_dir() / "tls_state.qzel"), R"({"transport":"plaintext"})");
  LineClient client(server.port());
  client.send("\n");
  EXPECT_EQ(client.read_line(), R"({"status":false,"payload":null,"error":"Invalid request"})");
}

}  // namespace
}  // namespace kestrova::e2e
