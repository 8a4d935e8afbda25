// The standard CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320), the checksum of the "conf" file,
// the log's segment and message headers and the blob files. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace vask {

std::uint32_t crc32(std::span<const std::uint8_t> bytes);
// Continues a CRC-32 computation over more bytes.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace vask
