#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/tls_cert/functions.hpp"
#include "src/tls_cert/install.hpp"
#include "tests/unit/support/log_capture.hpp"
#include "tests/unit/support/test_files.hpp"

namespace kestrova::tls_cert {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::LogCapture;
using kestrova::testing::read_file;

class TempDir {
 public:
  TempDir()
      : path_(fs::temp_directory_path() /
              ("kestrova_tls_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t mode_of(const fs::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

SelfSignedOptions options_in(const fs::path& dir) {
  SelfSignedOptions options;
  options.certificate_path = dir / "tls.crt";
  options.key_path = dir / "tls.key";
  return options;
}

struct Loaded {
  std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

Loaded load_pair(const SelfSignedOptions& options) {
  Loaded loaded;
  const std::string certificate = read_file(options.certificate_path);
  const std::string key = read_file(options.key_path);
  BIO* certificate_bio = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
  BIO* key_bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  loaded.certificate.reset(PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr));
  loaded.key.reset(PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr));
  BIO_free(certificate_bio);
  BIO_free(key_bio);
  return loaded;
}

TEST(TlsCertEnvironment, FlagAndListParsing) {
  const std::vector<std::pair<const char*, bool>> flags = {
      {"1", true}, {"Yes", true}, {" TRUE\t", true}, {"\u00a0true\u2003", true},
      {"on", false}, {"0", false}, {"", false}, {"y es", false}};
  for (const auto& [value, expected] : flags) {
    ScopedEnv env("KESTROVA_TEST_FLAG", value);
    EXPECT_EQ(env_flag("KESTROVA_TEST_FLAG"), expected) << '"' << value << '"';
  }
  EXPECT_FALSE(env_flag("KESTROVA_TEST_FLAG_UNSET"));
  ScopedEnv invalid("KESTROVA_TEST_FLAG", "true\xff");
  EXPECT_FALSE(env_flag("KESTROVA_TEST_FLAG"));

  EXPECT_EQ(parse_list(" a, ,b ,,a,"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(parse_list(""), std::vector<std::string>{});
}

TEST(GenerateSelfSigned, MakesAMatchingPairWithTheSpecifiedSubjectNamesAndModes) {
  TempDir dir;
  SelfSignedOptions options = options_in(dir.path() / "nested" / "dirs");
  options.dns_names = {"db.example", "", "10.0.0.1", "localhost", "db.example", " :: "};
  options.ip_addresses = {"0.0.0.0", "192.168.1.20", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "[::]"};
  options.validity_days = 30;
  auto outcome = generate_self_signed(options);
  ASSERT_TRUE(outcome) << outcome.error();

  EXPECT_EQ(outcome->dns_names, (std::vector<std::string>{"localhost", "db.example"}));
  EXPECT_EQ(outcome->ip_addresses,
            (std::vector<std::string>{"127.0.0.1", "::1", "192.168.1.20", "::ffff:127.0.0.1"}));
  EXPECT_EQ(mode_of(options.key_path), 0600u);
  EXPECT_EQ(mode_of(options.certificate_path), 0644u);
  EXPECT_NE(read_file(options.key_path).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  Loaded loaded = load_pair(options);
  ASSERT_TRUE(loaded.certificate && loaded.key);
  EXPECT_EQ(X509_check_private_key(loaded.certificate.get(), loaded.key.get()), 1);
  EXPECT_EQ(X509_verify(loaded.certificate.get(), loaded.key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(loaded.key.get()), EVP_PKEY_EC);

  std::array<char, 256> subject{};
  X509_NAME_oneline(X509_get_subject_name(loaded.certificate.get()), subject.data(), subject.size());
  EXPECT_STREQ(subject.data(), "/CN=Kestrova/O=Kestrova self-signed");
  EXPECT_EQ(X509_check_host(loaded.certificate.get(), "db.example", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(loaded.certificate.get(), "192.168.1.20", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(loaded.certificate.get(), "10.0.0.1", 0), 0);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(loaded.certificate.get()),
                           X509_get0_notAfter(loaded.certificate.get())),
            1);
  EXPECT_EQ(days * 86400 + seconds, 30 * 86400 + 3600);

  unsigned char* der = nullptr;
  const int length = i2d_X509(loaded.certificate.get(), &der);
  EXPECT_EQ(outcome->fingerprint_sha256, fingerprint(std::string_view(reinterpret_cast<char*>(der), length)));
  OPENSSL_free(der);
  EXPECT_EQ(outcome->fingerprint_sha256.size(), 95u);

  for (const auto& entry : fs::directory_iterator(options.key_path.parent_path())) {
    EXPECT_TRUE(entry.path().filename() == "tls.crt" || entry.path().filename() == "tls.key") << entry.path();
  }
  EXPECT_EQ(outcome->describe().substr(0, 13), "certificate: ");
}

TEST(GenerateSelfSigned, RefusalsWriteNothing) {
  struct Case {
    std::function<void(SelfSignedOptions&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](SelfSignedOptions& o) { o.ip_addresses = {"10.0.0.300"}; }, "invalid IP address: 10.0.0.300"},
      {[](SelfSignedOptions& o) { o.validity_days = 0; }, "validity days must be at least 1"},
      {[](SelfSignedOptions& o) { o.validity_days = 4294967295u; }, "31 December 9999"},
      {[](SelfSignedOptions& o) { o.dns_names = {"caf\u00e9.example"}; }, "invalid DNS name: caf\u00e9.example"},
      {[](SelfSignedOptions& o) { o.key_path = o.key_path.parent_path() / ".."; }, "invalid destination path: "},
      {[](SelfSignedOptions& o) { o.key_path = ""; }, "invalid destination path: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    SelfSignedOptions options = options_in(dir.path());
    options.force = true;  // "dir/.." exists: get past the existence check to the path check
    c.change(options);
    auto outcome = generate_self_signed(options);
    ASSERT_FALSE(outcome) << c.error;
    EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.error;
  }
}

TEST(GenerateSelfSigned, ExistingMaterialNeedsForceAndIsThenReplaced) {
  TempDir dir;
  SelfSignedOptions options = options_in(dir.path());
  write_file(options.key_path, "OLD KEY");
  auto refused = generate_self_signed(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TLS material already exists at " + options.certificate_path.string() + " / " +
                                 options.key_path.string() + " \u2014 pass force to replace it");
  EXPECT_EQ(read_file(options.key_path), "OLD KEY");

  options.force = true;
  ASSERT_TRUE(generate_self_signed(options));
  Loaded loaded = load_pair(options);
  ASSERT_TRUE(loaded.certificate && loaded.key);
  EXPECT_EQ(X509_check_private_key(loaded.certificate.get(), loaded.key.get()), 1);
}

TEST(InstallPair, ACertificateThatCannotBeInstalledPutsThePreviousKeyBack) {
  TempDir dir;
  const fs::path key = dir.path() / "tls.key";
  const fs::path certificate = dir.path() / "tls.crt";
  write_file(key, "OLD KEY");
  fs::create_directories(certificate / "occupied");  // renaming a file over a non-empty directory fails
  auto installed = install_pair(key, "NEW KEY", certificate, "NEW CERT");
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("could not install " + certificate.string()), std::string::npos);
  EXPECT_EQ(read_file(key), "OLD KEY");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);

  fs::remove(key);
  ASSERT_FALSE(install_pair(key, "NEW KEY", certificate, "NEW CERT"));
  EXPECT_FALSE(fs::exists(key));  // no key is left without its certificate
}

TEST(InstallAtomically, NeverWritesThroughALeftoverTemporaryFile) {
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  write_file(elsewhere, "untouched");
  fs::create_symlink(elsewhere, dir.path() / ".tls.key.tmp");
  ASSERT_TRUE(install_atomically(dir.path() / "tls.key", "SECRET", 0600));
  EXPECT_EQ(read_file(elsewhere), "untouched");
  EXPECT_EQ(read_file(dir.path() / "tls.key"), "SECRET");
  EXPECT_EQ(mode_of(dir.path() / "tls.key"), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / ".tls.key.tmp")));
}

TEST(GenerateFromEnvironment, LogsEachOutcome) {
  TempDir dir;
  const fs::path certificate = dir.path() / "tls.crt";
  const fs::path key = dir.path() / "tls.key";
  {
    ScopedEnv off("KESTROVA_INIT_SELF_TLS", "on");
    LogCapture log;
    EXPECT_FALSE(generate_from_environment(certificate, key));
    EXPECT_TRUE(log.lines().empty());
  }
  ScopedEnv on("KESTROVA_INIT_SELF_TLS", " Yes ");
  {
    ScopedEnv days("KESTROVA_TLS_VALIDITY_DAYS", "-5");
    LogCapture log;
    auto outcome = generate_from_environment(certificate, key);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->validity_days, 365u);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0], "WARN KESTROVA_TLS_VALIDITY_DAYS is not a number: \"-5\" \u2014 using 365 days");
    EXPECT_EQ(log.lines()[1].substr(0, 43), "INFO Self-signed TLS certificate installed\n");
  }
  {
    LogCapture log;
    EXPECT_FALSE(generate_from_environment(certificate, key));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "INFO Existing TLS material retained; set KESTROVA_TLS_FORCE=true to replace it"});
  }
  {
    ScopedEnv days("KESTROVA_TLS_VALIDITY_DAYS", " +30 ");
    ScopedEnv force("KESTROVA_TLS_FORCE", "true");
    auto outcome = generate_from_environment(certificate, key);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->validity_days, 30u);
  }
  {
    fs::remove(certificate);
    ScopedEnv ips("KESTROVA_TLS_IP_ADDRESSES", "1.2.3.4,not-an-ip");
    LogCapture log;
    EXPECT_FALSE(generate_from_environment(certificate, key));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "ERROR KESTROVA_INIT_SELF_TLS was set but certificate generation failed: TLS material "
                               "already exists at " + certificate.string() + " / " + key.string() +
                                   " \u2014 pass force to replace it",
                               "ERROR Continuing WITHOUT TLS \u2014 connections will be plaintext"}));
  }
}

}  // namespace
}  // namespace kestrova::tls_cert
