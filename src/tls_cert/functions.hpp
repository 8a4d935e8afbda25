// Self-signed TLS material: an ECDSA P-256 key and a certificate for it, checked as a pair and installed
// as two PEM files so that a failure never leaves a key that does not match the certificate. Generation
// and installation are synchronous and serialised process-wide; call them from a thread that may block.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "src/tls_cert/structure.hpp"

namespace kestrova::tls_cert {

// True when the variable holds "1", "yes" or "true" (ASCII case ignored, surrounding white space
// ignored); false when it is unset, not valid UTF-8 or anything else.
bool env_flag(const char* name);

// Splits at "," and trims each piece; empty pieces are dropped, order and repeats kept.
std::vector<std::string> parse_list(std::string_view text);

// Makes, checks and installs the material. The error is a text for the log or the command reply; on
// failure the files at both paths are as they were.
std::expected<CertificateOutcome, std::string> generate_self_signed(const SelfSignedOptions& options);

// Replaces `destination` with `bytes` through a freshly created ".<name>.tmp" sibling that is created with
// `mode` (less the umask) before any byte is written, synced, given `mode` and renamed into place.
std::expected<void, std::string> install_atomically(const std::filesystem::path& destination,
                                                    std::string_view bytes, mode_t mode);

std::expected<void, std::string> apply_mode(const std::filesystem::path& path, mode_t mode);

// SHA-256 of `bytes` as 32 upper-case hex pairs joined by ":".
std::string fingerprint(std::string_view bytes);

// The environment's request for self-signed material (KESTROVA_INIT_SELF_TLS and its companions), or
// nullopt when it asks for none. Logs the warning for an unreadable KESTROVA_TLS_VALIDITY_DAYS.
std::optional<SelfSignedOptions> options_from_environment(const std::filesystem::path& certificate_path,
                                                          const std::filesystem::path& key_path);

// Runs the environment's request at start-up and logs its outcome; returns the outcome when material was
// installed, so the caller can record its paths. Never fails.
std::optional<CertificateOutcome> generate_from_environment(const std::filesystem::path& certificate_path,
                                                            const std::filesystem::path& key_path);

}  // namespace kestrova::tls_cert
