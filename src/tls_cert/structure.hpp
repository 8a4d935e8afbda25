// Records of self-signed TLS material: what to make (SelfSignedOptions) and what was made
// (CertificateOutcome). Plain owned data; safe to copy and move between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::tls_cert {

inline constexpr std::uint32_t kDefaultValidityDays = 365;

struct SelfSignedOptions {
  std::filesystem::path certificate_path;
  std::filesystem::path key_path;
  std::vector<std::string> dns_names;     // extra names beside "localhost"
  std::vector<std::string> ip_addresses;  // extra addresses beside 127.0.0.1 and ::1
  std::uint32_t validity_days = kDefaultValidityDays;
  bool force = false;  // replace existing files
};

struct CertificateOutcome {
  std::filesystem::path certificate_path;
  std::filesystem::path key_path;
  std::vector<std::string> dns_names;     // as written into the certificate, "localhost" first
  std::vector<std::string> ip_addresses;  // "127.0.0.1" and "::1" first, in canonical text form
  std::string fingerprint_sha256;         // "AB:CD:..." over the certificate's DER bytes
  std::uint32_t validity_days = 0;

  // Six lines for the log and the command reply: paths, SANs, validity and fingerprint.
  std::string describe() const;
};

}  // namespace kestrova::tls_cert
