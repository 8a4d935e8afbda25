/*
 * Moves message bodies between memory and their own files in one fixed layout: a four-byte
 * checksum, a kind byte at index 4, and the payload from index 5. Writing builds the whole image
 * in memory and syncs the file before its directory. Reading checks length and checksum before it
 * interprets the kind or payload. Cleanup works from file names alone and opens no blob. Failed
 * file-system calls come back as I/O errors and bad content as corruption, except that single-blob
 * removal only logs.
 */
#include "vask/pagecache/blob_io.hpp"

#include <fmt/format.h>

#include "vask/crc32.hpp"
#include "vask/log.hpp"
#include "vask/pagecache/compression.hpp"
#include "vask/pagecache/parallel_io.hpp"
#include "vask/text.hpp"

namespace vask::pagecache::blob_io {
namespace {

constexpr std::string_view kTarget = "vask::pagecache::blob_io";

std::string path_debug(const std::filesystem::path& path) { return debug_quote(text::lossy_utf8(path.string())); }

std::unexpected<Error> io_error(IoError error) { return make_unexpected(Error::io(std::move(error))); }

// The standard wording of why a file name is not a signed 64-bit decimal number.
std::string parse_error_text(std::string_view name) {
  // Reached only after text::parse_i64 has refused the name, so a name made of digits alone must
  // be out of range and the sign tells which way. For example, "12x" has an invalid digit, while
  // "-99999999999999999999" is too small.
  std::string_view digits = name;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return "cannot parse integer from empty string";
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return "invalid digit found in string";
  return negative ? "number too small to fit in target type" : "number too large to fit in target type";
}

}  // namespace

Result<void> write_blob(const Inner& config, MessageKind kind, Lsn pointer, std::span<const std::uint8_t> payload) {
  const std::filesystem::path path = config.blob_path(pointer);
  // create_new refuses an existing file, and that failure returns before abandon exists, so the
  // cleanup below can only delete a file this call created.
  auto file = config.file_system->open(path, fs::OpenOptions{.write = true, .create_new = true});
  if (!file) return io_error(file.error());

  // A 3-byte payload gives an 8-byte file: checksum in bytes 0 to 3, kind in byte 4, payload in
  // bytes 5 to 7. The checksum covers bytes 4 to 7, so the kind must be stored before it is
  // computed.
  std::vector<std::uint8_t> bytes(5 + payload.size());
  bytes[4] = static_cast<std::uint8_t>(kind);
  std::copy(payload.begin(), payload.end(), bytes.begin() + 5);
  serialization::Output crc_field(bytes.data(), 4);
  serialization::write_u32_le(crc32(std::span(bytes).subspan(4)), crc_field);

  // A blob that could not be written whole is removed, so a full device does not keep its partial bytes.
  const auto abandon = [&](IoError error) {
    // A failed removal is only logged, so the caller still gets the original write or sync error.
    remove_blob(pointer, config);
    return io_error(std::move(error));
  };
  if (auto written = pwrite_all(**file, bytes, 0); !written) return abandon(written.error());
  // The log message naming this blob may become durable at any moment after this returns.
  if (auto synced = (*file)->sync_all(); !synced) return abandon(synced.error());
  // Syncing the file does not by itself make its new directory entry durable. Without this step a
  // crash could lose the name although the content had reached the disk.
  if (auto synced = config.file_system->sync_dir(path.parent_path()); !synced) return io_error(synced.error());
  VASK_TRACE(kTarget, "successfully wrote blob at {}", path_debug(path));
  return {};
}

Result<std::pair<MessageKind, std::vector<std::uint8_t>>> read_blob(Lsn pointer, const Inner& config) {
  // The reader knows only the blob's lsn, not the offset of the message that points to it, so the
  // reported position uses offset 0.
  const auto damaged = [&] { return make_unexpected(Error::corruption(DiskPtr::blob_at(0, pointer))); };
  auto file = config.file_system->open(config.blob_path(pointer), fs::OpenOptions{.read = true});
  if (!file) {
    VASK_DEBUG(kTarget, "failed to open file for blob read at {}: {}", pointer, file.error().display());
    return io_error(file.error());
  }
  auto metadata = (*file)->metadata();
  if (!metadata) {
    VASK_DEBUG(kTarget, "failed to read data after the CRC bytes in blob at {}: {}", pointer,
               metadata.error().display());
    return io_error(metadata.error());
  }
  // A file cut short before its kind byte (a torn write) is damaged data, not an I/O failure.
  if (metadata->size < 5) return damaged();

  std::vector<std::uint8_t> bytes(metadata->size);
  auto read = pread_exact_or_eof(**file, bytes, 0);
  if (!read) {
    VASK_DEBUG(kTarget, "failed to read data after the CRC bytes in blob at {}: {}", pointer, read.error().display());
    return io_error(read.error());
  }
  // The read can end before the size reported by metadata. The buffer is cut to what arrived and
  // its length checked again, because the checksum and kind are read at fixed positions below.
  bytes.resize(*read);
  if (bytes.size() < 5) return damaged();

  const std::uint32_t stored = serialization::load_u32_le(bytes.data());
  // This comes before the kind byte is converted and the payload decompressed, so both work on
  // bytes that match the stored checksum.
  if (crc32(std::span(bytes).subspan(4)) != stored) {
    VASK_WARN(kTarget, "blob {} failed crc check!", pointer);
    return damaged();
  }
  const MessageKind kind = message_kind_from_byte(bytes[4]);
  std::vector<std::uint8_t> payload(bytes.begin() + 5, bytes.end());
  if (config.use_compression) {
    auto plain = maybe_decompress(payload);
    // The decompression error carries no position, so it is replaced by one that names this blob.
    if (!plain) return damaged();
    payload = std::move(*plain);
  }
  return std::pair(kind, std::move(payload));
}

void remove_blob(Lsn pointer, const Inner& config) {
  const std::filesystem::path path = config.blob_path(pointer);
  if (auto removed = config.file_system->remove_file(path); removed) {
    VASK_TRACE(kTarget, "successfully removed blob at {}", path_debug(path));
  } else {
    VASK_DEBUG(kTarget, "removing blob at {} failed: {}", path_debug(path), removed.error().display());
  }
}

Result<void> gc_blobs(const Inner& config, Lsn stable_lsn) {
  const std::filesystem::path directory = config.get_path() / "blobs";
  auto entries = config.file_system->list_dir(directory);
  if (!entries) return io_error(entries.error());
  VASK_DEBUG(kTarget, "gc_blobs removing any blob with an lsn above {}", stable_lsn);

  // Names are collected first, so the directory is fully listed and the number of files is logged
  // before the first deletion.
  std::vector<std::filesystem::path> doomed;
  for (const auto& entry : *entries) {
    // A name that is not valid text cannot be a number; it is kept like any other unparsable name.
    const std::string name = text::lossy_utf8(entry.filename().string());
    const auto lsn = text::parse_i64(name);
    if (!lsn) {
      VASK_WARN(kTarget, "blobs directory contains unparsable path ({}): {}", path_debug(entry), parse_error_text(name));
      continue;
    }
    // The bound is inclusive: with stable_lsn 100, files "100" and "250" are deleted and "99" is
    // kept.
    if (*lsn >= stable_lsn) doomed.push_back(entry);
  }
  if (!doomed.empty()) {
    VASK_WARN(kTarget, "removing {} blobs that have a higher lsn than our stable log: {}", doomed.size(), stable_lsn);
  }
  for (const auto& path : doomed) {
    // The first failure ends the pass. Files already deleted stay deleted, and the rest remain for
    // a later call to find again.
    if (auto removed = config.file_system->remove_file(path); !removed) return io_error(removed.error());
  }
  return {};
}

}  // namespace vask::pagecache::blob_io
