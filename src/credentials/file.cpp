#include "src/credentials/file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/functions/environment.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"

// Keeping the two files matched. With the key file in use, every save draws a fresh key and nonce (GCM
// must never encrypt twice under one key and nonce). The two files cannot be replaced in one step, so a
// save goes through a key file holding two pairs: readers use bytes 0-43 and ignore the rest.
//   1. key file := [pair that opens the current credentials file][fresh pair]
//   2. credentials file := record under the fresh pair
//   3. key file := [fresh pair]
// A crash before 2 leaves the old credentials file, which the first pair opens; a crash between 2 and 3
// leaves the new one, which the second pair opens. The reader tries the second pair when the first fails
// and, when it opens the file, finishes step 3. Each step replaces its file crash-safe.
//
// With a production secret the key and nonce are the secret's bytes, the same for every save: the file
// format takes its nonce from the secret, so that case cannot draw fresh nonces.

namespace kestrova::credentials {
namespace {

namespace g = static_values_global;

constexpr mode_t kKeyFileMode = 0600;

IoError early_eof() { return IoError::of(IoErrorKind::UnexpectedEof, "early eof"); }
IoError decryption_failed() { return IoError::of(IoErrorKind::Other, std::string(kDecryptionFailed)); }

// Key file layout of one pair: the nonce, then the key.
std::string pair_bytes(const KeyMaterial& material) {
  std::string bytes(reinterpret_cast<const char*>(material.nonce.data()), kNonceLength);
  bytes.append(reinterpret_cast<const char*>(material.key.data()), kKeyLength);
  return bytes;
}

KeyMaterial pair_from_bytes(std::string_view bytes) {
  KeyMaterial material;
  std::memcpy(material.nonce.data(), bytes.data(), kNonceLength);
  std::memcpy(material.key.data(), bytes.data() + kNonceLength, kKeyLength);
  return material;
}

// The first pair of the key file, and the second when a save was cut short between its steps 2 and 3.
struct KeyFilePairs {
  KeyMaterial first;
  std::optional<KeyMaterial> second;
};

IoResult<KeyFilePairs> read_key_file(const std::string& path) {
  auto bytes = traits::read_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() < kSecretLength) return std::unexpected(early_eof());
  KeyFilePairs pairs{pair_from_bytes(*bytes), std::nullopt};
  if (bytes->size() >= 2 * kSecretLength) pairs.second = pair_from_bytes(std::string_view(*bytes).substr(kSecretLength));
  return pairs;
}

IoResult<KeyMaterial> random_pair() {
  KeyMaterial material;
  if (RAND_bytes(material.key.data(), kKeyLength) != 1 || RAND_bytes(material.nonce.data(), kNonceLength) != 1) {
    return std::unexpected(IoError::of(IoErrorKind::Other, "random source failed"));
  }
  return material;
}

IoResult<bool> file_exists(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(IoError::from_errno(errno, "stat " + path));
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-GCM with empty associated data; ciphertext followed by the tag. Fails only when OpenSSL does.
std::optional<std::string> seal(std::string_view plaintext, const KeyMaterial& material) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  std::string out(plaintext.size() + kTagLength, '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  int final_length = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, material.key.data(), material.nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), data, &length, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), data + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, data + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// The plaintext, or nullopt when the bytes do not authenticate under the key material.
std::optional<std::string> open(std::string_view sealed, const KeyMaterial& material) {
  if (sealed.size() < kTagLength) return std::nullopt;
  const std::size_t text_length = sealed.size() - kTagLength;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  std::string out(text_length, '\0');
  unsigned char tag[kTagLength];
  std::memcpy(tag, sealed.data() + text_length, kTagLength);
  int length = 0;
  int final_length = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, material.key.data(), material.nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                        reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(text_length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + length, &final_length) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

bool opens(std::string_view file_bytes, const KeyMaterial& material) {
  return file_bytes.size() >= traits::kDigestLength && open(file_bytes.substr(traits::kDigestLength), material);
}

IoResult<void> write_key_file(const std::string& path, std::string_view bytes) {
  return functions::write_file_atomically(path, bytes, kKeyFileMode);
}

}  // namespace

std::optional<KeyMaterial> key_material_from_secret(std::string_view secret) {
  if (secret.size() < kSecretLength) return std::nullopt;
  KeyMaterial material;
  std::memcpy(material.key.data(), secret.data(), kKeyLength);
  std::memcpy(material.nonce.data(), secret.data() + kKeyLength, kNonceLength);
  return material;
}

CredentialsPaths CredentialsPaths::defaults() {
  return CredentialsPaths{g::DEFAULT_FILEPATH_CREDENTIALS(), g::DEFAULT_FILEPATH_KEY_NONCE()};
}

std::string encrypt_record_text(std::string_view json_text, const KeyMaterial& material) {
  auto sealed = seal(json_text, material);
  // A 32-byte key and a 12-byte nonce are always accepted; only an allocation failure inside OpenSSL could
  // get here, and writing a file nobody can open must not happen, so end the process.
  if (!sealed) std::terminate();
  return traits::hash_data(json_text) + *sealed;
}

IoResult<std::string> decrypt_record_text(std::string_view file_bytes, const KeyMaterial& material) {
  if (file_bytes.size() < traits::kDigestLength) return std::unexpected(early_eof());
  const std::string digest = functions::to_utf8_lossy(file_bytes.substr(0, traits::kDigestLength));
  auto plaintext = open(file_bytes.substr(traits::kDigestLength), material);
  if (!plaintext) return std::unexpected(decryption_failed());
  std::string text = functions::to_utf8_lossy(*plaintext);
  OPENSSL_cleanse(plaintext->data(), plaintext->size());
  if (!traits::verify_data_integrity(text, digest)) {
    return std::unexpected(IoError::of(IoErrorKind::Other, std::string(traits::kIntegrityCheckFailed)));
  }
  return text;
}

CredentialsFile::CredentialsFile(CredentialsPaths paths, std::optional<std::string> production_secret)
    : paths_(std::move(paths)) {
  if (production_secret && production_secret->size() >= kSecretLength &&
      functions::is_valid_utf8(*production_secret)) {
    production_secret_ = std::move(production_secret);
  }
}

std::shared_ptr<CredentialsFile> CredentialsFile::from_environment() {
  return std::make_shared<CredentialsFile>(CredentialsPaths::defaults(), functions::env_text("KESTROVA_PROD_SECRET"));
}

bool CredentialsFile::uses_production_secret() const {
  std::lock_guard guard(secret_mutex_);
  return production_secret_.has_value();
}

std::optional<KeyMaterial> CredentialsFile::secret_material() const {
  std::lock_guard guard(secret_mutex_);
  if (!production_secret_) return std::nullopt;
  return key_material_from_secret(*production_secret_);
}

IoResult<Credentials> CredentialsFile::read_from_file() {
  auto guard = functions::lock_file(paths_.credentials);
  auto bytes = traits::read_file_bytes(paths_.credentials);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() < traits::kDigestLength) return std::unexpected(early_eof());

  IoResult<std::string> text = std::unexpected(decryption_failed());
  if (auto material = secret_material()) {
    text = decrypt_record_text(*bytes, *material);
  } else {
    auto pairs = read_key_file(paths_.key);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    text = decrypt_record_text(*bytes, pairs->first);
    if (!text && text.error().message == kDecryptionFailed && pairs->second) {
      text = decrypt_record_text(*bytes, *pairs->second);
      // The file was saved under the second pair by a save cut short; finish that save's last step.
      if (text) {
        if (auto written = write_key_file(paths_.key, pair_bytes(*pairs->second)); !written) {
          LOG_WARN(kLogTarget, "key file not rewritten after an interrupted save: {}", written.error().message);
        }
      }
    }
  }
  if (!text) return std::unexpected(std::move(text.error()));
  auto record = Credentials::from_json_text(*text);
  if (!record) return std::unexpected(IoError::of(IoErrorKind::InvalidData, std::move(record.error())));
  return std::move(*record);
}

IoResult<void> CredentialsFile::save_to_file(const Credentials& record) {
  auto json_text = record.to_json_text();
  if (!json_text) return std::unexpected(IoError::of(IoErrorKind::Other, std::move(json_text.error())));
  auto guard = functions::lock_file(paths_.credentials);
  if (auto material = secret_material()) {
    return functions::write_file_atomically(paths_.credentials, encrypt_record_text(*json_text, *material));
  }
  return save_with_key_file(*json_text);
}

IoResult<void> CredentialsFile::save_with_key_file(const std::string& json_text) {
  auto exists = file_exists(paths_.credentials);
  if (!exists) return std::unexpected(std::move(exists.error()));
  std::string kept;
  if (*exists) {
    auto pairs = read_key_file(paths_.key);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    KeyMaterial current = pairs->first;
    if (pairs->second) {
      auto bytes = traits::read_file_bytes(paths_.credentials);
      if (bytes && !opens(*bytes, pairs->first) && opens(*bytes, *pairs->second)) current = *pairs->second;
    }
    kept = pair_bytes(current);
  }
  auto fresh = random_pair();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  const std::string fresh_bytes = pair_bytes(*fresh);
  if (auto written = write_key_file(paths_.key, kept + fresh_bytes); !written) return written;
  if (auto written = functions::write_file_atomically(paths_.credentials, encrypt_record_text(json_text, *fresh));
      !written) {
    return written;
  }
  if (!kept.empty()) {
    // The record is saved and readable through the second pair; a failure here only postpones the tidy-up
    // to the next read.
    if (auto written = write_key_file(paths_.key, fresh_bytes); !written) {
      LOG_WARN(kLogTarget, "key file keeps its previous pair until the next read: {}", written.error().message);
    }
  }
  return {};
}

IoResult<void> CredentialsFile::save_with_new_secret(const Credentials& record, const std::string& new_secret) {
  const auto material = key_material_from_secret(new_secret);
  if (!material) return std::unexpected(IoError::of(IoErrorKind::Other, std::string(kInvalidSecretLength)));
  auto json_text = record.to_json_text();
  if (!json_text) return std::unexpected(IoError::of(IoErrorKind::Other, std::move(json_text.error())));
  auto guard = functions::lock_file(paths_.credentials);
  if (auto written = functions::write_file_atomically(paths_.credentials, encrypt_record_text(*json_text, *material));
      !written) {
    return written;
  }
  std::lock_guard secret_guard(secret_mutex_);
  production_secret_ = new_secret;
  return {};
}

IoResult<void> CredentialsFile::remove_key_file() {
  std::error_code error;
  std::filesystem::remove(paths_.key, error);
  if (error) return std::unexpected(IoError::from_errno(error.value(), "remove " + paths_.key));
  return {};
}

}  // namespace kestrova::credentials
