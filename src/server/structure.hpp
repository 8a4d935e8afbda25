// Server: one listener's start, built afresh every time the listener starts: the address to bind, the
// connection permit count and the outcome of loading the TLS material (certificate chain and private key)
// with the TLS server configuration that every connection of that start shares. `Server::create` reads
// the two files synchronously and never fails: unusable material leaves the listener in plaintext and
// says why. A Server is owned by its listener task; its TLS configuration is immutable and shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asio::ssl {
class context;
}

namespace kestrova::server {

inline constexpr std::string_view kTarget = "kestrova_bin::server::structure";

struct TlsStatus {
  enum class Kind { Active, NotConfigured, Unusable };
  Kind kind = Kind::NotConfigured;
  std::string reason;  // Unusable only

  static TlsStatus active() { return {Kind::Active, {}}; }
  static TlsStatus not_configured() { return {Kind::NotConfigured, {}}; }
  static TlsStatus unusable(std::string reason) { return {Kind::Unusable, std::move(reason)}; }
};

struct Server {
  std::string address;  // host, ':', port
  // DER bytes of the first certificate of the chain; present exactly when tls_status is Active.
  std::optional<std::vector<std::uint8_t>> certificate_der;
  TlsStatus tls_status;
  std::uint64_t permits = 0;
  // Present exactly when tls_status is Active; each connection of the start keeps a share of it.
  std::shared_ptr<asio::ssl::context> tls_config;

  // Loads the TLS material at the two paths (an empty path means none is configured), logging what it
  // finds; TLS 1.2 and 1.3, no client authentication.
  static Server create(std::uint64_t permits, std::string address, const std::string& certificate_path,
                       const std::string& key_path);

  // Success, or "the private key does not match the certificate". A certificate that is not X.509 DER
  // or a key that is not PKCS#8 is not judged here (success): the TLS library judges the pair later.
  static std::expected<void, std::string> key_matches_certificate(std::span<const std::uint8_t> certificate_der,
                                                                  std::span<const std::uint8_t> key_der);

  // ("main" | "sub" | "peer", "TLS" | "plain") for listener `index` (2 and above: "peer").
  std::pair<std::string_view, std::string_view> server_info(std::size_t index) const;
};

}  // namespace kestrova::server
