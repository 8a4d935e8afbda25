/*
 * Turns a finished certificate's outcome into labelled text; names and addresses are joined with
 * ", ", and an empty list leaves only its label.
 */
#include "src/tls_cert/structure.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrova::tls_cert {

std::string CertificateOutcome::describe() const {
  return fmt::format(
      "certificate: {}\nprivate key: {}\nDNS SANs:    {}\nIP SANs:     {}\nvalid for:   {} days\nSHA-256:     {}",
      certificate_path.string(), key_path.string(), fmt::join(dns_names, ", "), fmt::join(ip_addresses, ", "),
      validity_days, fingerprint_sha256);
}

}  // namespace kestrova::tls_cert
