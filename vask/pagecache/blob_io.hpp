// Blob files: a message whose item is too large for the log stores it in "blobs/<decimal lsn>" of the
// database directory, and the log holds the 8-byte lsn. File content: the CRC-32 (little-endian, not
// inverted) of everything after it, the message kind byte, then the payload (the item's encoding, already
// compressed when compression is on). Blob files are created new, never changed, and removed only when
// no longer referenced; readers take no lock. Every function may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vask/config.hpp"
#include "vask/error.hpp"
#include "vask/pagecache/header.hpp"
#include "vask/serialization.hpp"

namespace vask::pagecache::blob_io {

// Creates the blob file for `pointer` (failing when it exists) with the kind and the payload, and makes
// it durable before returning, so a log message that names it never outlives it.
Result<void> write_blob(const Inner& config, MessageKind kind, Lsn pointer, std::span<const std::uint8_t> payload);

// The same for an item, written as its engine encoding.
template <typename T>
Result<void> write_blob_item(const Inner& config, MessageKind kind, Lsn pointer, const T& item) {
  return write_blob(config, kind, pointer, serialization::serialize(item));
}

// The kind and payload of a blob (decompressed when compression is on). A missing file is the Io error
// of kind NotFound; a file that fails its CRC, is too short to hold its header, or does not decompress
// is Corruption at Blob(0, pointer).
Result<std::pair<MessageKind, std::vector<std::uint8_t>>> read_blob(Lsn pointer, const Inner& config);

// Deletes the blob file; a failure is only logged.
void remove_blob(Lsn pointer, const Inner& config);

// Deletes the blobs of messages that recovery did not keep: every file in "blobs" named by a number at or
// above `stable_lsn`. Names that are not numbers are kept with a warning.
Result<void> gc_blobs(const Inner& config, Lsn stable_lsn);

}  // namespace vask::pagecache::blob_io
