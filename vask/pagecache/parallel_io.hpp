// Positional I/O loops over the file layer: read exactly, read until full or end of file, write
// everything. They never use a shared file position, so any number of threads may use one file at once.
#pragma once

#include <cstdint>
#include <span>

#include "vask/fs.hpp"

namespace vask::pagecache {

// Fills the whole buffer from `offset`; a read of 0 bytes fails with UnexpectedEof
// "failed to fill whole buffer".
IoResult<void> pread_exact(fs::File& file, std::span<std::uint8_t> buffer, std::uint64_t offset);

// Fills the buffer until it is full or the file ends; returns the bytes placed (the rest of the buffer
// is left as it was).
IoResult<std::size_t> pread_exact_or_eof(fs::File& file, std::span<std::uint8_t> buffer, std::uint64_t offset);

// Writes all bytes at `offset`; a write of 0 bytes fails with WriteZero "failed to write whole buffer".
IoResult<void> pwrite_all(fs::File& file, std::span<const std::uint8_t> bytes, std::uint64_t offset);

}  // namespace vask::pagecache
