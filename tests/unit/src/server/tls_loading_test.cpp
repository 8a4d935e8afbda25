#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "src/server/structure.hpp"

namespace kestrova::server {
namespace {

namespace fs = std::filesystem;

class TlsLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrova_tls_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // openssl with the given arguments, quietly; the test fails when it does.
  void openssl(const std::string& arguments) const {
    ASSERT_EQ(std::system(("cd '" + dir_.string() + "' && openssl " + arguments + " >/dev/null 2>&1").c_str()), 0)
        << arguments;
  }
  // A self-signed EC certificate `name`.crt with its PKCS#8 key `name`.key.
  void ec_pair(const std::string& name) const {
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
            " -keyout " + name + ".key -out " + name + ".crt");
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  Server load(const std::string& certificate, const std::string& key) const {
    return Server::create(4, "127.0.0.1:1", certificate.empty() ? "" : path(certificate).string(),
                          key.empty() ? "" : path(key).string());
  }

  fs::path dir_;
};

void expect_unusable(const Server& server, const std::string& reason_prefix) {
  EXPECT_EQ(server.tls_status.kind, TlsStatus::Kind::Unusable);
  EXPECT_EQ(server.tls_status.reason.substr(0, reason_prefix.size()), reason_prefix) << server.tls_status.reason;
  EXPECT_FALSE(server.certificate_der);
  EXPECT_FALSE(server.tls_config);
  EXPECT_EQ(server.server_info(0).second, "plain");
}

TEST_F(TlsLoading, NothingConfiguredOrPresent) {
  for (const auto& [certificate, key] : {std::pair{"", ""}, {"a.crt", ""}, {"", "a.key"}, {"missing.crt", "missing.key"}}) {
    const Server server = load(certificate, key);
    EXPECT_EQ(server.tls_status.kind, TlsStatus::Kind::NotConfigured) << certificate << " " << key;
    EXPECT_FALSE(server.tls_config);
  }
}

TEST_F(TlsLoading, UsablePairsGoActive) {
  ec_pair("leaf");
  const Server server = load("leaf.crt", "leaf.key");
  ASSERT_EQ(server.tls_status.kind, TlsStatus::Kind::Active) << server.tls_status.reason;
  EXPECT_TRUE(server.tls_config);
  EXPECT_EQ(server.permits, 4u);
  EXPECT_EQ(server.server_info(0), (std::pair<std::string_view, std::string_view>{"main", "TLS"}));
  EXPECT_EQ(server.server_info(7).first, "peer");

  // A chain of two: the first certificate is the one published; a certificate block before a SEC1 key
  // in the key file is skipped.
  ec_pair("other");
  write(path("chain.crt"), read(path("leaf.crt")) + read(path("other.crt")));
  openssl("ec -in leaf.key -out leaf_sec1.key");
  write(path("mixed.key"), read(path("other.crt")) + read(path("leaf_sec1.key")));
  const Server chained = load("chain.crt", "mixed.key");
  ASSERT_EQ(chained.tls_status.kind, TlsStatus::Kind::Active) << chained.tls_status.reason;
  EXPECT_EQ(chained.certificate_der, server.certificate_der);

  // A PKCS#1 RSA key is not checked against the certificate beforehand; the library accepts the pair.
  openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rsa -keyout rsa.key -out rsa.crt");
  openssl("rsa -in rsa.key -traditional -out rsa_pkcs1.key");
  ASSERT_NE(read(path("rsa_pkcs1.key")).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(load("rsa.crt", "rsa_pkcs1.key").tls_status.kind, TlsStatus::Kind::Active);
  // ... and when it belongs to another certificate, the library's refusal is the reason.
  expect_unusable(load("leaf.crt", "rsa_pkcs1.key"), "the TLS library rejected the certificate and key: ");
}

TEST_F(TlsLoading, UnusableMaterialSaysWhy) {
  ec_pair("leaf");
  ec_pair("other");
  expect_unusable(load("leaf.crt", "absent.key"), "cannot open the private key: No such file or directory (os error 2)");
  expect_unusable(load("absent.crt", "leaf.key"), "cannot open the certificate: No such file or directory (os error 2)");
  expect_unusable(load("leaf.crt", "other.key"), "the private key does not match the certificate");

  write(path("text.crt"), "not a certificate at all\n");
  expect_unusable(load("text.crt", "leaf.key"), "the certificate file contains no certificates");
  write(path("broken.crt"), "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  expect_unusable(load("broken.crt", "leaf.key"), "the certificate file is not valid PEM");
  expect_unusable(load("leaf.crt", "leaf.crt"), "no private key was found in the key file");
  write(path("broken.key"), "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n");
  expect_unusable(load("leaf.crt", "broken.key"), "the private key file is not valid PEM: ");
}

TEST(KeyMatchesCertificate, UnparsableInputsAreLeftToTheLibrary) {
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  EXPECT_TRUE(Server::key_matches_certificate(junk, junk));
  EXPECT_TRUE(Server::key_matches_certificate({}, {}));
}

}  // namespace
}  // namespace kestrova::server
