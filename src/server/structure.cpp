/*
 * Turns a certificate file and a key file in PEM form into the TLS configuration a listener shares
 * among its connections, or leaves the listener in plaintext with a status that tells why.
 * Server::create settles the unconfigured cases first; load_material then opens and parses both
 * files, compares the pair through key_matches_certificate and passes the DER bytes to
 * build_config. The inner steps hand their reason text upwards, and create logs it and stores it
 * in the status. The OpenSSL calls share one error queue per thread, so read_pem_blocks and
 * build_config empty it first and their texts hold only their own failures.
 */
#include "src/server/structure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::server {
namespace {

// Binds an OpenSSL free function to a unique_ptr at compile time, so every early return below
// releases what was parsed so far.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

using Der = std::vector<std::uint8_t>;

// The texts OpenSSL queued for this thread, oldest first, joined by "; "; the queue is emptied.
std::string take_openssl_errors() {
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, which ends the
  // loop. The fallback text keeps a reason from ending in nothing when a call failed without
  // queuing an error.
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown error" : text;
}

// True when the failed PEM read only ran out of blocks.
bool pem_ended_cleanly() {
  // PEM_read_bio reports the end of the input as a missing start line, the same way it reports a
  // file with no block at all. The code is only peeked at, so on a real failure the queue stays
  // whole for take_openssl_errors.
  const unsigned long code = ERR_peek_last_error();
  const bool end = code != 0 && ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
  if (end) ERR_clear_error();
  return end;
}

struct PemBlock {
  std::string label;
  Der der;
};

// Every PEM block of the file in order; nullopt with the library's text on a malformed block.
std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::FILE* file) {
  ERR_clear_error();
  // BIO_NOCLOSE leaves the FILE to its owner, the FilePtr in load_material; otherwise it would be
  // closed twice.
  BioPtr bio(BIO_new_fp(file, BIO_NOCLOSE));
  if (!bio) return std::unexpected(take_openssl_errors());
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // A file without any PEM block also ends here and gives an empty vector, so callers must
      // test for the blocks they need.
      if (pem_ended_cleanly()) return blocks;
      return std::unexpected(take_openssl_errors());
    }
    // The label and the bytes are copied into the block, because the three buffers belong to
    // OpenSSL and are freed right after.
    blocks.push_back(PemBlock{name, Der(data, data + length)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string open_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// Looks at the entry itself and does not follow a link, so a link whose target is gone still
// counts as existing. Such a path is then reported as unusable material instead of passing for one
// that was never set up.
bool names_existing_entry(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

struct LoadedMaterial {
  std::vector<Der> chain;
  std::shared_ptr<asio::ssl::context> config;
};

// Expects the server's own certificate first in `chain`, with the intermediates after it. The
// context takes its own references on the certificates and the key, so the local owners may free
// theirs on return and the DER bytes need not outlive the call.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> build_config(const std::vector<Der>& chain,
                                                                             const Der& key_der) {
  constexpr std::string_view kPrefix = "the TLS library rejected the certificate and key: ";
  ERR_clear_error();
  try {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
      return std::unexpected(std::string(kPrefix) + take_openssl_errors());
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
      // d2i_X509 advances the pointer it is given, so it gets a copy and not the vector's own
      // pointer.
      const unsigned char* p = chain[i].data();
      X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
      if (!certificate) return std::unexpected(std::string(kPrefix) + take_openssl_errors());
      const int added = i == 0 ? SSL_CTX_use_certificate(ctx, certificate.get())
                               : SSL_CTX_add1_chain_cert(ctx, certificate.get());
      if (added != 1) return std::unexpected(std::string(kPrefix) + take_openssl_errors());
    }
    const unsigned char* p = key_der.data();
    // Detects the key encoding by itself, so the PKCS#8, RSA and EC forms that load_material
    // accepts all pass through this one call.
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size())));
    // The check compares the key with the certificate set above, so the certificates have to be in
    // the context first. For a key that is not PKCS#8 this is where a mismatch comes to light.
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return std::unexpected(std::string(kPrefix) + take_openssl_errors());
    }
    return context;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(kPrefix) + e.what());
  }
}

// Steps from opening the files to building the configuration; the error is the reason text.
std::expected<LoadedMaterial, std::string> load_material(const std::string& certificate_path, const std::string& key_path) {
  FilePtr certificate_file(std::fopen(certificate_path.c_str(), "rb"));
  // errno is saved at once because opening the second file may overwrite it. The saved value is
  // used only when this open failed.
  const int certificate_errno = errno;
  FilePtr key_file(std::fopen(key_path.c_str(), "rb"));
  const int key_errno = errno;
  if (!certificate_file) return std::unexpected("cannot open the certificate: " + open_error_text(certificate_errno));
  if (!key_file) return std::unexpected("cannot open the private key: " + open_error_text(key_errno));

  auto certificate_blocks = read_pem_blocks(certificate_file.get());
  certificate_file.reset();
  if (!certificate_blocks) return std::unexpected(std::string("the certificate file is not valid PEM"));
  LoadedMaterial material;
  // Blocks with other labels are passed over, so a file holding CERTIFICATE, PRIVATE KEY,
  // CERTIFICATE gives a chain of two in file order.
  for (auto& block : *certificate_blocks) {
    if (block.label == "CERTIFICATE") material.chain.push_back(std::move(block.der));
  }
  if (material.chain.empty()) return std::unexpected(std::string("the certificate file contains no certificates"));

  auto key_blocks = read_pem_blocks(key_file.get());
  if (!key_blocks) return std::unexpected("the private key file is not valid PEM: " + key_blocks.error());
  // Points into key_blocks, which must therefore stay alive until build_config has run. The first
  // block with an accepted label wins and later keys are ignored.
  const Der* key_der = nullptr;
  for (const auto& block : *key_blocks) {
    if (block.label == "PRIVATE KEY" || block.label == "RSA PRIVATE KEY" || block.label == "EC PRIVATE KEY") {
      key_der = &block.der;
      break;
    }
  }
  if (key_der == nullptr) return std::unexpected(std::string("no private key was found in the key file"));

  // Runs before build_config so that a mismatched pair gets a plain reason instead of the
  // library's error text.
  if (auto matches = Server::key_matches_certificate(material.chain.front(), *key_der); !matches) {
    return std::unexpected(std::move(matches.error()));
  }
  auto config = build_config(material.chain, *key_der);
  if (!config) return std::unexpected(std::move(config.error()));
  material.config = std::move(*config);
  return material;
}

}  // namespace

Server Server::create(std::uint64_t permits, std::string address, const std::string& certificate_path,
                      const std::string& key_path) {
  // Starts as a complete plaintext server; the early returns below hand it out with at most the
  // status changed.
  Server server{std::move(address), std::nullopt, TlsStatus::not_configured(), permits, nullptr};
  if (certificate_path.empty() || key_path.empty()) {
    LOG_INFO(kTarget, "{}: no TLS certificate configured — listening in plaintext", server.address);
    return server;
  }
  // Only when both entries are absent does TLS count as not set up. With a certificate but no key,
  // loading goes ahead, fails to open the key and is logged as an error.
  if (!names_existing_entry(certificate_path) && !names_existing_entry(key_path)) {
    LOG_INFO(kTarget,
             "{}: no TLS certificate at {} — listening in plaintext. Generate one with KESTROVA_INIT_SELF_TLS=true "
             "or the init-self-tls command.",
             server.address, certificate_path);
    return server;
  }
  auto material = load_material(certificate_path, key_path);
  if (!material) {
    LOG_ERROR(kTarget,
              "{}: TLS is configured but could not be loaded — {}\n  certificate: {}\n  private key: {}\n  CONTINUING IN "
              "PLAINTEXT — connections to this listener are NOT encrypted.",
              server.address, material.error(), certificate_path, key_path);
    // Moves the reason out, so it has to come after the log call that prints it.
    server.tls_status = TlsStatus::unusable(std::move(material.error()));
    return server;
  }
  // The status, the certificate and the configuration are set together, after everything that can
  // fail, which keeps the header's rule that the last two are present exactly when TLS is active.
  server.tls_status = TlsStatus::active();
  server.certificate_der = std::move(material->chain.front());
  server.tls_config = std::move(material->config);
  return server;
}

std::expected<void, std::string> Server::key_matches_certificate(std::span<const std::uint8_t> certificate_der,
                                                                 std::span<const std::uint8_t> key_der) {
  const unsigned char* p = certificate_der.data();
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())));
  p = key_der.data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size())));
  // Both parses must succeed before the public keys can be compared; a null key here means that
  // the input was not PKCS#8 or that its algorithm could not be loaded.
  PkeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  // A failed parse is an accepted outcome here, so its queued errors are dropped before they can
  // show up in a later reason text.
  ERR_clear_error();
  if (!certificate || !key) return {};
  // The get0 call lends the certificate's own key, which must not be freed and lives only as long
  // as `certificate`.
  EVP_PKEY* certificate_key = X509_get0_pubkey(certificate.get());
  const bool equal = certificate_key != nullptr && EVP_PKEY_eq(certificate_key, key.get()) == 1;
  ERR_clear_error();
  if (!equal) return std::unexpected(std::string("the private key does not match the certificate"));
  return {};
}

std::pair<std::string_view, std::string_view> Server::server_info(std::size_t index) const {
  const std::string_view name = index == 0 ? "main" : index == 1 ? "sub" : "peer";
  // Judged by the loaded configuration, so a listener whose material was unusable reports "plain".
  return {name, tls_config ? "TLS" : "plain"};
}

}  // namespace kestrova::server
