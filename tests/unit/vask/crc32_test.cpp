/*
 * Pins crc32 and crc32_update to the standard CRC-32 by a known check value, by comparison with
 * zlib and by splitting one input at several points.
 */
#include "vask/crc32.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string_view>
#include <vector>

namespace vask {
namespace {

// The fixed seed gives the same bytes on every run, so a reported length and offset reproduce a
// failure.
std::vector<std::uint8_t> crc_input_bytes(std::size_t n) {
  std::mt19937_64 random(7);
  std::vector<std::uint8_t> bytes(n);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST(Crc32, StandardCheckValue) {
  constexpr std::string_view kCheck = "123456789";
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(kCheck.data()), kCheck.size())), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
}

// Every length around the folding steps (64-byte blocks, 16-byte steps, the tail), from unaligned starts
// and from a running checksum, agrees with zlib's.
TEST(Crc32, AgreesWithZlibAtEveryLengthAndAlignment) {
  const auto data = crc_input_bytes(5000);
  for (std::size_t length = 0; length <= 300; ++length) {
    for (const std::size_t offset : {0, 1, 7, 15}) {
      for (const std::uint32_t start : {0u, 0xDEADBEEFu}) {
        const std::span<const std::uint8_t> bytes = std::span(data).subspan(offset, length);
        ASSERT_EQ(crc32_update(start, bytes), ::crc32(start, bytes.data(), static_cast<uInt>(length)))
            << "length " << length << " offset " << offset << " start " << start;
      }
    }
  }
  // Longer inputs repeat the block loop many times: 1023 bytes are 15 blocks of 64, 3 steps of 16
  // and a tail of 15.
  for (const std::size_t length : {1023, 4096, 4999}) {
    EXPECT_EQ(crc32(std::span(data).first(length)), ::crc32(0, data.data(), static_cast<uInt>(length)));
  }
}

TEST(Crc32, ContinuingEqualsOnePass) {
  const auto data = crc_input_bytes(1000);
  const std::span<const std::uint8_t> all(data);
  // Cuts at 0 and 1000 leave one part empty, so an empty update must return the running checksum
  // unchanged.
  for (const std::size_t cut : {0, 10, 64, 333, 1000}) {
    EXPECT_EQ(crc32_update(crc32(all.first(cut)), all.subspan(cut)), crc32(all)) << "cut " << cut;
  }
}

}  // namespace
}  // namespace vask
