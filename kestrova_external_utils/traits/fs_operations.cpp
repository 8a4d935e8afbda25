/*
 * Turns JSON text into digest-prefixed file contents and back, refusing contents whose digest does
 * not fit the text. Saving hashes the text, pads it and hands the bytes to the atomic writer.
 * Reading loads the whole file, splits off the digest, recovers the text and compares hashes
 * before returning it. The padded and unpadded forms share the final check but treat invalid UTF-8
 * and trailing white space differently.
 */
#include "kestrova_external_utils/traits/fs_operations.hpp"

#include <cerrno>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "kestrova_external_utils/functions/utf8.hpp"

namespace kestrova::traits {

std::string hash_data(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA3-256 over an in-memory buffer cannot fail short of memory exhaustion.
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha3_256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so byte 0xA7 becomes "a7"; the 32 digest bytes give the 64 characters of
    // kDigestLength.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

bool verify_data_integrity(std::string_view text, std::string_view expected_digest) {
  return hash_data(text) == expected_digest;
}

bool is_integrity_failure(const IoError& error) {
  // The kind alone cannot tell: Other is also used when a record fails to serialise.
  return error.message.find(kIntegrityCheckFailed) != std::string::npos;
}

std::string pad_data(std::string_view text, std::size_t block_size) {
  std::string padded(text);
  // With 10 bytes and a block of 4, rem is 2 and 2 spaces bring the text to 12.
  if (const std::size_t rem = text.size() % block_size; rem != 0) padded.append(block_size - rem, ' ');
  return padded;
}

std::string trim_padding(std::string_view bytes) {
  const std::string text = functions::to_utf8_lossy(bytes);
  return std::string(functions::trim_end_unicode_whitespace(text));
}

std::string encode_padded(std::string_view json_text, std::size_t block_size) {
  // The text must not itself end in white space: decode_padded would trim that together with the
  // padding, and the digest would no longer match.
  return hash_data(json_text) + pad_data(json_text, block_size);
}

std::string encode_unpadded(std::string_view json_text) { return hash_data(json_text) + std::string(json_text); }

IoResult<DigestedBytes> split_digest(std::string_view file_bytes) {
  if (file_bytes.size() < kDigestLength) {
    return std::unexpected(IoError::of(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  // The digest is copied, but rest is a view into file_bytes, so the caller's buffer must outlive
  // it.
  return DigestedBytes{functions::to_utf8_lossy(file_bytes.substr(0, kDigestLength)),
                       file_bytes.substr(kDigestLength)};
}

namespace {

IoResult<std::string> checked(std::string body, std::string_view digest) {
  if (!verify_data_integrity(body, digest)) {
    return std::unexpected(IoError::of(IoErrorKind::Other, std::string(kIntegrityCheckFailed)));
  }
  return body;
}

}  // namespace

IoResult<std::string> decode_padded(std::string_view file_bytes) {
  auto parts = split_digest(file_bytes);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return checked(trim_padding(parts->rest), parts->digest);
}

IoResult<std::string> decode_unpadded(std::string_view file_bytes) {
  if (file_bytes.size() < kDigestLength) {
    return std::unexpected(IoError::of(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  const auto digest = file_bytes.substr(0, kDigestLength);
  const auto body = file_bytes.substr(kDigestLength);
  // Checked before the digest, so bad encoding is reported as InvalidData and not as an integrity
  // failure.
  if (!functions::is_valid_utf8(digest) || !functions::is_valid_utf8(body)) {
    return std::unexpected(IoError::of(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return checked(std::string(body), digest);
}

IoResult<std::string> read_file_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + path));
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so try again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err, "read " + path));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

IoResult<std::string> read_padded_text(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_padded(*bytes);
}

IoResult<void> save_padded_text(const std::string& path, std::string_view json_text, std::size_t block_size) {
  return functions::write_file_atomically(path, encode_padded(json_text, block_size));
}

}  // namespace kestrova::traits
