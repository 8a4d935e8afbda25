/*
 * Turns environment variables into a request for self-signed TLS material, runs it and logs how it
 * ended. generate_from_environment drives the path: options_from_environment gathers the variables
 * through the small readers above it, and generate_self_signed does the work. A generation error
 * stops here as log lines, and the caller sees just an outcome or nothing. fingerprint stands
 * apart: generate_self_signed uses it for the digest text in that outcome.
 */
#include "src/tls_cert/functions.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/functions/environment.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::tls_cert {
namespace {

constexpr std::string_view kTarget = "kestrova_bin::tls_cert::functions";

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    // Only A to Z change, so multi-byte UTF-8 sequences pass through intact whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::vector<std::string> env_list(const char* name) {
  return parse_list(functions::env_text(name).value_or(""));
}

std::uint32_t env_validity_days() {
  const auto text = functions::env_text("KESTROVA_TLS_VALIDITY_DAYS");
  if (!text) return kDefaultValidityDays;
  // The bound is the largest 32-bit value, which the narrowing cast below relies on. Zero is not
  // replaced by the default here; generate_self_signed rejects it.
  const auto days = functions::parse_unsigned_decimal(functions::trim_unicode_whitespace(*text), 0xffffffffu);
  if (!days) {
    LOG_WARN(kTarget, "KESTROVA_TLS_VALIDITY_DAYS is not a number: {} \u2014 using {} days",
             errors::debug_quoted(*text), kDefaultValidityDays);
    return kDefaultValidityDays;
  }
  return static_cast<std::uint32_t>(*days);
}

}  // namespace

bool env_flag(const char* name) {
  const auto text = functions::env_text(name);
  if (!text) return false;
  const std::string value = lower_ascii(functions::trim_unicode_whitespace(*text));
  return value == "1" || value == "yes" || value == "true";
}

std::vector<std::string> parse_list(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // For "a, ,b" start takes the values 0, 2 and 4; the middle piece trims to nothing and is
  // dropped. The last piece has no comma, so it ends at text.size() and start becomes 6, past the
  // size of 5, which ends the loop.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = functions::trim_unicode_whitespace(text.substr(start, comma - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    start = comma + 1;
  }
  return pieces;
}

std::string fingerprint(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  std::string text;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i != 0) text.push_back(':');
    text += fmt::format("{:02X}", digest[i]);
  }
  return text;
}

std::optional<SelfSignedOptions> options_from_environment(const std::filesystem::path& certificate_path,
                                                          const std::filesystem::path& key_path) {
  if (!env_flag("KESTROVA_INIT_SELF_TLS")) return std::nullopt;
  SelfSignedOptions options;
  options.certificate_path = certificate_path;
  options.key_path = key_path;
  options.dns_names = env_list("KESTROVA_TLS_DNS_NAMES");
  options.ip_addresses = env_list("KESTROVA_TLS_IP_ADDRESSES");
  options.force = env_flag("KESTROVA_TLS_FORCE");
  options.validity_days = env_validity_days();
  return options;
}

std::optional<CertificateOutcome> generate_from_environment(const std::filesystem::path& certificate_path,
                                                            const std::filesystem::path& key_path) {
  const auto options = options_from_environment(certificate_path, key_path);
  if (!options) return std::nullopt;
  std::error_code ignored;
  // Taken before the attempt, since generation may itself create the files. An error from exists
  // counts as absent.
  const bool both_existed = std::filesystem::exists(certificate_path, ignored) &&
                            std::filesystem::exists(key_path, ignored);
  auto outcome = generate_self_signed(*options);
  if (outcome) {
    LOG_INFO(kTarget, "Self-signed TLS certificate installed\n{}", outcome->describe());
    return *outcome;
  }
  // Without force, generate_self_signed refuses existing files before its other checks, so both
  // present means kept, not failed. With just one present it refuses as well, but that is logged
  // as an error.
  if (both_existed && !options->force) {
    LOG_INFO(kTarget, "Existing TLS material retained; set KESTROVA_TLS_FORCE=true to replace it");
  } else {
    LOG_ERROR(kTarget, "KESTROVA_INIT_SELF_TLS was set but certificate generation failed: {}", outcome.error());
    LOG_ERROR(kTarget, "Continuing WITHOUT TLS \u2014 connections will be plaintext");
  }
  return std::nullopt;
}

}  // namespace kestrova::tls_cert
