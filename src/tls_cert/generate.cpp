// Generation of the key pair and the self-signed certificate with OpenSSL, and the pair's self-check.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "kestrova_external_utils/functions/utf8.hpp"
#include "src/tls_cert/functions.hpp"
#include "src/tls_cert/install.hpp"

namespace kestrova::tls_cert {
namespace {

// Turns a C free function into a stateless deleter for unique_ptr, so each OpenSSL object below is
// released on every return path. unique_ptr does not call it for a null pointer.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* pointer) const { Free(pointer); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using X509Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;

// 9999-12-31T23:59:59Z, the last instant an X.509 validity can express.
constexpr std::int64_t kLatestValidityEnd = 253402300799;

// The reason OpenSSL queued for its last failure; clears the queue.
std::string openssl_reason() {
  std::string reason;
  // ERR_get_error removes the oldest entry first, so the reasons read in the order they were
  // raised, joined by "; ".
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    if (!reason.empty()) reason += "; ";
    reason += text.data();
  }
  return reason.empty() ? "unknown error" : reason;
}

// An address in network byte order. IPv4 uses the first 4 bytes and IPv6 all 16, so `family`
// decides how much of `bytes` counts.
struct IpAddress {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};
  int length() const { return family == AF_INET ? 4 : 16; }
  bool operator==(const IpAddress& other) const {
    // The families are compared first, so length() then holds for both sides and an IPv4 address
    // never equals an IPv6 one that starts with the same bytes.
    return family == other.family && std::equal(bytes.begin(), bytes.begin() + length(), other.bytes.begin());
  }
  std::string text() const {
    std::array<char, INET6_ADDRSTRLEN> out{};
    ::inet_ntop(family, bytes.data(), out.data(), out.size());
    return out.data();
  }
};

// Dotted-decimal IPv4 or textual IPv6 without brackets or zone.
std::optional<IpAddress> parse_ip(const std::string& text) {
  IpAddress address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) return address;
  // The family must change along with the second attempt, because length() and text() read it.
  // "::1" fails as IPv4 and ends here with 15 zero bytes and a final 1.
  address.family = AF_INET6;
  if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

// A wildcard means every interface to listen on, not one host a certificate can name, so both
// lists below pass it over without an error.
bool is_wildcard(std::string_view text) { return text == "::" || text == "[::]" || text == "0.0.0.0"; }

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Builds the DNS names for the certificate, with "localhost" in front. IP literals are dropped
// here, not moved to the address list. Given " api ", "::1" and "api", the result is "localhost",
// "api".
std::vector<std::string> final_dns_names(const std::vector<std::string>& given) {
  std::vector<std::string> names = {"localhost"};
  for (const std::string& raw : given) {
    const std::string name(functions::trim_unicode_whitespace(raw));
    if (name.empty() || is_wildcard(name) || parse_ip(name)) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
  }
  return names;
}

// Builds the address list with both loopback addresses in front. Unlike the DNS list, it fails on
// the first entry it cannot parse, so a mistyped address stops generation.
std::expected<std::vector<IpAddress>, std::string> final_ip_addresses(const std::vector<std::string>& given) {
  // Dereferenced without a test because both literals are valid addresses.
  std::vector<IpAddress> addresses = {*parse_ip("127.0.0.1"), *parse_ip("::1")};
  for (const std::string& raw : given) {
    const std::string text(functions::trim_unicode_whitespace(raw));
    if (text.empty() || is_wildcard(text)) continue;
    const auto address = parse_ip(text);
    if (!address) return std::unexpected(fmt::format("invalid IP address: {}", text));
    // Compares parsed bytes, not spelling: "0:0:0:0:0:0:0:1" equals the "::1" already in the list
    // and is skipped.
    if (std::find(addresses.begin(), addresses.end(), *address) != addresses.end()) continue;
    addresses.push_back(*address);
  }
  return addresses;
}

std::expected<Names, std::string> subject_alternative_names(const std::vector<std::string>& dns,
                                                           const std::vector<IpAddress>& ips) {
  Names names(sk_GENERAL_NAME_new_null());
  if (!names) return std::unexpected(fmt::format("could not generate certificate: {}", openssl_reason()));
  // Appends one entry and settles who owns what: until GENERAL_NAME_set0_value the name and value
  // are separate and both are freed on failure; after it the name owns the value; after a
  // successful push the stack owns the name. The free functions accept null, so a half-failed
  // allocation takes the same path.
  auto push = [&](int type, const unsigned char* data, int length) -> bool {
    GENERAL_NAME* name = GENERAL_NAME_new();
    // A DNS entry is stored as IA5 text, an IP entry as its raw 4 or 16 bytes.
    ASN1_STRING* value = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    if (!name || !value || !ASN1_STRING_set(value, data, length)) {
      GENERAL_NAME_free(name);
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(name, type, value);
    if (!sk_GENERAL_NAME_push(names.get(), name)) {
      GENERAL_NAME_free(name);
      return false;
    }
    return true;
  };
  for (const std::string& name : dns) {
    // An IA5String holds ASCII only, so an internationalised name must be given in its "xn--"
    // form.
    if (!is_ascii(name)) return std::unexpected(fmt::format("invalid DNS name: {}", name));
    if (!push(GEN_DNS, reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()))) {
      return std::unexpected(fmt::format("could not generate certificate: {}", openssl_reason()));
    }
  }
  for (const IpAddress& address : ips) {
    if (!push(GEN_IPADD, address.bytes.data(), address.length())) {
      return std::unexpected(fmt::format("could not generate certificate: {}", openssl_reason()));
    }
  }
  return names;
}

// Builds an X.509 v3 certificate and signs it with its own key. `key` and `names` are borrowed:
// the certificate takes its own reference to the key and an encoded copy of the names.
std::expected<Certificate, std::string> sign_certificate(EVP_PKEY* key, GENERAL_NAMES* names, std::int64_t now,
                                                        std::uint32_t validity_days) {
  auto failed = [] { return std::unexpected(fmt::format("could not generate certificate: {}", openssl_reason())); };
  Certificate certificate(X509_new());
  if (!certificate || !X509_set_version(certificate.get(), X509_VERSION_3)) return failed();

  // A random positive 63-bit serial: distinct certificates for the same subject never share one.
  std::array<unsigned char, 8> serial_bytes{};
  if (RAND_bytes(serial_bytes.data(), serial_bytes.size()) != 1) return failed();
  // Clearing the top bit keeps the number positive. Setting the low bit of this first byte keeps
  // it from being zero, so the serial always takes 8 bytes: 0x80 becomes 0x01 and 0xFE becomes
  // 0x7F.
  serial_bytes[0] &= 0x7f;
  serial_bytes[0] |= 0x01;
  std::unique_ptr<BIGNUM, Deleter<BN_free>> serial(BN_bin2bn(serial_bytes.data(), serial_bytes.size(), nullptr));
  // Writes into the integer the certificate already owns, so the returned pointer needs no free.
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()))) return failed();

  X509Name subject(X509_NAME_new());
  // The same name serves as subject and issuer, as a self-signed certificate requires. Both
  // setters copy it, so `subject` still frees its own.
  if (!subject ||
      !X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("Kestrova"), -1, -1, 0) ||
      !X509_NAME_add_entry_by_NID(subject.get(), NID_organizationName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("Kestrova self-signed"), -1, -1, 0) ||
      !X509_set_subject_name(certificate.get(), subject.get()) ||
      !X509_set_issuer_name(certificate.get(), subject.get())) {
    return failed();
  }

  // The days are widened before multiplying: 50,000 days are 4,320,000,000 seconds, which no
  // longer fit in 32 bits.
  const std::int64_t not_after = now + std::int64_t{validity_days} * 86400;
  // The start lies one hour back, so a peer whose clock runs up to an hour slow does not see the
  // certificate as not yet valid.
  if (!ASN1_TIME_set(X509_getm_notBefore(certificate.get()), static_cast<time_t>(now - 3600)) ||
      !ASN1_TIME_set(X509_getm_notAfter(certificate.get()), static_cast<time_t>(not_after))) {
    return failed();
  }
  // Signing comes last because the signature covers the public key and the extension. X509_sign
  // returns the signature's size, hence the test for zero or less. The 0 marks the names extension
  // as non-critical.
  if (!X509_set_pubkey(certificate.get(), key) ||
      !X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) ||
      X509_sign(certificate.get(), key, EVP_sha256()) <= 0) {
    return failed();
  }
  return certificate;
}

// Copies the text out, because the memory belongs to the BIO and goes away with it.
std::expected<std::string, std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (length < 0) return std::unexpected(openssl_reason());
  return std::string(data, static_cast<std::size_t>(length));
}

// Reads both PEM texts back as a TLS server would and has the TLS library accept them as one pair.
std::expected<void, std::string> check_pair(const std::string& certificate_pem, const std::string& key_pem) {
  // This BIO reads the string in place without a copy, so the string must outlive it.
  Bio certificates(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  std::vector<Certificate> chain;
  while (true) {
    Certificate next(PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr));
    if (!next) break;
    chain.push_back(std::move(next));
  }
  // A null result above means either the end of the text or a parse failure, and only the error
  // queue tells them apart. Running out of PEM blocks leaves "no start line", which is the normal
  // end. This needs a queue that was empty on entry, which generate_self_signed sees to.
  const unsigned long end = ERR_peek_last_error();
  if (end != 0 && !(ERR_GET_LIB(end) == ERR_LIB_PEM && ERR_GET_REASON(end) == PEM_R_NO_START_LINE)) {
    return std::unexpected(fmt::format("generated certificate did not parse: {}", openssl_reason()));
  }
  // Drops the expected end marker, which would otherwise turn up in the reason for a later
  // failure.
  ERR_clear_error();
  if (chain.empty()) return std::unexpected(std::string("generated certificate contained no certificates"));

  Bio keys(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PrivateKey key(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
  if (!key) {
    const unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::unexpected(std::string("generated key contained no private key"));
    }
    return std::unexpected(fmt::format("generated key did not parse: {}", openssl_reason()));
  }

  Context context(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references to the certificate and key. The final call compares the
  // public key in the certificate with the private key, which catches two texts that each parse
  // but do not belong together.
  if (!context || SSL_CTX_use_certificate(context.get(), chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
    return std::unexpected(fmt::format("generated pair was rejected by OpenSSL: {}", openssl_reason()));
  }
  return {};
}

// A function-local static is created on first use, and the language makes that creation
// thread-safe.
std::mutex& generation_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// Does all checking, signing and PEM encoding in memory and calls install_pair last, so a failure
// in those earlier steps leaves the disk untouched.
std::expected<CertificateOutcome, std::string> generate_self_signed(const SelfSignedOptions& options) {
  // Two generations for the same paths would share the temporary files: one at a time per process.
  std::lock_guard serialise(generation_mutex());
  // The error queue belongs to the thread, and leftovers from other OpenSSL calls would make
  // check_pair mistake its normal end for a failure.
  ERR_clear_error();

  if (!options.force) {
    // One existing file is enough to refuse, since replacing it alone would break its match with
    // the other.
    std::error_code ignored;
    if (std::filesystem::exists(options.certificate_path, ignored) ||
        std::filesystem::exists(options.key_path, ignored)) {
      return std::unexpected(fmt::format("TLS material already exists at {} / {} \u2014 pass force to replace it",
                                         options.certificate_path.string(), options.key_path.string()));
    }
  }
  if (options.validity_days == 0) return std::unexpected(std::string("validity days must be at least 1"));

  const std::vector<std::string> dns = final_dns_names(options.dns_names);
  auto ips = final_ip_addresses(options.ip_addresses);
  if (!ips) return std::unexpected(ips.error());
  auto names = subject_alternative_names(dns, *ips);
  if (!names) return std::unexpected(names.error());

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Uses the same `now` and the same sum as sign_certificate, so the end tested is the end
  // written. Counted from now = 0, the largest value accepted would be 2,932,896 days, which make
  // 253,402,214,400 seconds.
  if (now + std::int64_t{options.validity_days} * 86400 > kLatestValidityEnd) {
    return std::unexpected(
        fmt::format("validity of {} days would end after 31 December 9999", options.validity_days));
  }

  PrivateKey key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(fmt::format("could not generate key pair: {}", openssl_reason()));
  auto certificate = sign_certificate(key.get(), names->get(), now, options.validity_days);
  if (!certificate) return std::unexpected(certificate.error());

  Bio certificate_bio(BIO_new(BIO_s_mem()));
  // The key's PEM goes into a secure-memory BIO, which uses OpenSSL's secure heap when the process
  // has set one up.
  Bio key_bio(BIO_new(BIO_s_secmem()));
  if (!certificate_bio || !key_bio || !PEM_write_bio_X509(certificate_bio.get(), certificate->get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return std::unexpected(fmt::format("could not generate certificate: {}", openssl_reason()));
  }
  auto certificate_pem = bio_text(certificate_bio.get());
  auto key_pem = bio_text(key_bio.get());
  if (!certificate_pem || !key_pem) return std::unexpected(fmt::format("could not generate certificate: {}", openssl_reason()));
  // Wipes the ordinary string copy of the key on every return from here on, failures included. It
  // is declared after key_pem, so it runs while that string still exists.
  struct Cleanse {
    std::string& text;
    ~Cleanse() { OPENSSL_cleanse(text.data(), text.size()); }
  } cleanse{*key_pem};

  // Checks the very texts that are about to be written, while nothing on disk has changed yet.
  if (auto checked = check_pair(*certificate_pem, *key_pem); !checked) return std::unexpected(checked.error());
  if (auto installed = install_pair(options.key_path, *key_pem, options.certificate_path, *certificate_pem);
      !installed) {
    return std::unexpected(installed.error());
  }

  // The first call only measures. The second advances the pointer it is given, which is why it
  // gets `out` and not the string's own pointer. The fingerprint covers these DER bytes, not the
  // PEM text, as certificate fingerprints commonly do.
  int der_length = i2d_X509(certificate->get(), nullptr);
  std::string der(static_cast<std::size_t>(std::max(der_length, 0)), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(certificate->get(), &out);

  CertificateOutcome outcome;
  outcome.certificate_path = options.certificate_path;
  outcome.key_path = options.key_path;
  // Reports the names the certificate really carries, with the defaults added and duplicates
  // removed, not the lists that were requested.
  outcome.dns_names = dns;
  for (const IpAddress& address : *ips) outcome.ip_addresses.push_back(address.text());
  outcome.fingerprint_sha256 = fingerprint(der);
  outcome.validity_days = options.validity_days;
  return outcome;
}

}  // namespace kestrova::tls_cert
