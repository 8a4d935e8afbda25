// The integrity-checked settings-file format: 64 lowercase hexadecimal characters of the SHA3-256 digest
// of the JSON text, then the JSON text; the padded variant fills the JSON with spaces up to a multiple of
// the block size (the digest never covers the spaces). Encoding and decoding are pure functions; the
// file-level read and save block and may be called from any thread that may block.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/functions/io_error.hpp"

namespace kestrova::traits {

using functions::IoError;
using functions::IoErrorKind;
using functions::IoResult;

inline constexpr std::size_t kDigestLength = 64;
// Text of the digest failure; start-up recognises the failure by finding it in the error's message.
inline constexpr std::string_view kIntegrityCheckFailed = "Data integrity check failed";

// ---- Digest (CustomHashTrait) ----

// SHA3-256 of the bytes of `text`, as 64 lowercase hexadecimal characters.
std::string hash_data(std::string_view text);
// True when `hash_data(text)` equals `expected_digest` byte for byte (case-sensitive).
bool verify_data_integrity(std::string_view text, std::string_view expected_digest);

bool is_integrity_failure(const IoError& error);

// ---- Byte layout ----

// `text` followed by spaces up to the next multiple of `block_size` (none when already a multiple).
// `block_size` must not be 0.
std::string pad_data(std::string_view text, std::size_t block_size);
// `bytes` as text (invalid UTF-8 replaced by U+FFFD) without trailing Unicode white space.
std::string trim_padding(std::string_view bytes);

// Whole file contents: digest of `json_text`, the text, and for the padded variant the padding.
std::string encode_padded(std::string_view json_text, std::size_t block_size);
std::string encode_unpadded(std::string_view json_text);

struct DigestedBytes {
  std::string digest;     // the first 64 bytes as text, invalid UTF-8 replaced by U+FFFD
  std::string_view rest;  // everything after them
};
// Splits off the digest; fewer than 64 bytes is an unexpected-end-of-file error.
IoResult<DigestedBytes> split_digest(std::string_view file_bytes);

// The checked JSON text of a padded file's bytes: trailing white space is trimmed before the digest check.
IoResult<std::string> decode_padded(std::string_view file_bytes);
// The checked JSON text of an unpadded file's bytes: the digest and the remainder must be valid UTF-8 and
// nothing is trimmed.
IoResult<std::string> decode_unpadded(std::string_view file_bytes);

// ---- Files ----

// The whole file; a missing file is an Os error whose `is_not_found()` is true.
IoResult<std::string> read_file_bytes(const std::string& path);

// Reads a padded settings file and returns its checked JSON text.
IoResult<std::string> read_padded_text(const std::string& path);

// Saves `json_text` as a padded settings file, crash-safe (temporary sibling, sync, rename, directory sync).
IoResult<void> save_padded_text(const std::string& path, std::string_view json_text, std::size_t block_size);

// ---- Records (PersistableDataOperationsTrait) ----

// A record that the padded settings files can hold: a compact JSON writer that can fail with a message,
// and a reader from the JSON text that fails with the JSON reader's message.
template <typename R>
concept PersistableRecord = requires(const R& record, std::string_view text) {
  { record.to_json_text() } -> std::same_as<std::expected<std::string, std::string>>;
  { R::from_json_text(text) } -> std::same_as<std::expected<R, std::string>>;
};

template <PersistableRecord R>
IoResult<void> save_to_file(const R& record, const std::string& path, std::size_t block_size) {
  auto json = record.to_json_text();
  if (!json) return std::unexpected(IoError::of(IoErrorKind::Other, std::move(json.error())));
  return save_padded_text(path, *json, block_size);
}

template <PersistableRecord R>
IoResult<R> read_from_file(const std::string& path) {
  auto text = read_padded_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto record = R::from_json_text(*text);
  if (!record) return std::unexpected(IoError::of(IoErrorKind::InvalidData, std::move(record.error())));
  return std::move(*record);
}

}  // namespace kestrova::traits
