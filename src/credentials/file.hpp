// The credentials file and its key material. "credentials.qzel" holds the SHA3-256 digest of the record's
// JSON (64 lowercase hex characters), then that JSON encrypted with AES-256-GCM and the 16-byte tag. The
// key and nonce come from the production secret (bytes 0-31 key, 32-43 nonce), held in process memory
// and taken from KESTROVA_PROD_SECRET at start, or else from the key file "kestrova_secret.qzel" (nonce,
// then key, 44 bytes; mode 0600). Every file is replaced crash-safe; see file.cpp for how the key file and
// the credentials file stay matched across a crash. Blocking: call from the blocking pool or start-up.
// All members may be called from any thread; saves and reads of one file are serialised inside.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_external_utils/functions/io_error.hpp"
#include "src/credentials/structure.hpp"

namespace kestrova::credentials {

using functions::IoError;
using functions::IoErrorKind;
using functions::IoResult;

inline constexpr std::string_view kLogTarget = "kestrova_bin::credentials";

inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;
inline constexpr std::size_t kSecretLength = kKeyLength + kNonceLength;  // 44

// Error texts callers rely on: start-up ends the process on the first two.
inline constexpr std::string_view kDecryptionFailed = "Decryption failed";
inline constexpr std::string_view kInvalidSecretLength = "Invalid secret length";

struct KeyMaterial {
  std::array<std::uint8_t, kKeyLength> key{};
  std::array<std::uint8_t, kNonceLength> nonce{};

  bool operator==(const KeyMaterial&) const = default;
};

// Bytes 0-31 as the key and 32-43 as the nonce; nullopt when the text is shorter than 44 bytes.
std::optional<KeyMaterial> key_material_from_secret(std::string_view secret);

struct CredentialsPaths {
  std::string credentials;  // the encrypted record
  std::string key;          // the generated key material

  // DEFAULT_FILEPATH_CREDENTIALS and DEFAULT_FILEPATH_KEY_NONCE.
  static CredentialsPaths defaults();
};

// The file bytes for a record under the given key material, and back. Pure functions.
std::string encrypt_record_text(std::string_view json_text, const KeyMaterial& material);
// The checked JSON text: authentication failure is "Decryption failed", a digest mismatch
// "Data integrity check failed", fewer than 64 bytes "early eof".
IoResult<std::string> decrypt_record_text(std::string_view file_bytes, const KeyMaterial& material);

class CredentialsFile {
 public:
  // `production_secret` is used when it is valid UTF-8 of at least 44 bytes; otherwise the key file is.
  CredentialsFile(CredentialsPaths paths, std::optional<std::string> production_secret);
  CredentialsFile(const CredentialsFile&) = delete;
  CredentialsFile& operator=(const CredentialsFile&) = delete;

  // The default paths and the secret from KESTROVA_PROD_SECRET, read once here and never written back.
  static std::shared_ptr<CredentialsFile> from_environment();

  const CredentialsPaths& paths() const { return paths_; }
  bool uses_production_secret() const;

  IoResult<Credentials> read_from_file();
  // Saves under the key material in force. With the key file in use every save takes a fresh key and
  // nonce, so no two saves share a nonce.
  IoResult<void> save_to_file(const Credentials& record);
  // Saves under the key material of `new_secret` (at least 44 bytes, else "Invalid secret length" and
  // nothing changes) and makes it the production secret only once the save has succeeded.
  IoResult<void> save_with_new_secret(const Credentials& record, const std::string& new_secret);
  // Removes the key file; a file already absent is success.
  IoResult<void> remove_key_file();

 private:
  std::optional<KeyMaterial> secret_material() const;
  IoResult<void> save_with_key_file(const std::string& json_text);

  const CredentialsPaths paths_;
  mutable std::mutex secret_mutex_;
  std::optional<std::string> production_secret_;  // only a usable secret is kept
};

}  // namespace kestrova::credentials
