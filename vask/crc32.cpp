#include "vask/crc32.hpp"

#include <immintrin.h>

#include <algorithm>
#include <limits>

#include <zlib.h>

namespace vask {
namespace {

// Every log message is checksummed when it is written and again when it is read, and the whole-node
// versions a split or a consolidation writes run to kilobytes, so the checksum shows up in the cost of a
// write. Processors with carry-less multiplication fold 64 bytes per step; the constants are the powers
// of x modulo the CRC-32 polynomial (bit-reflected) that each fold distance needs, and the last two
// pairs reduce the 128-bit remainder to 32 bits (Barrett reduction). Short inputs and the tail below 16
// bytes go through zlib, which also serves processors without the instruction.
constexpr std::size_t kFoldMinimum = 64;

bool has_carryless_multiply() {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

// One fold: the 128 bits of `value` moved forward by the distance `constants` stands for, added to `data`.
__attribute__((target("pclmul,sse4.1"))) __m128i fold(__m128i value, __m128i constants, __m128i data) {
  const __m128i low = _mm_clmulepi64_si128(value, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(value, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), data);
}

// The raw (not inverted) remainder after `bytes`, a multiple of 16 bytes and at least 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold_crc32(std::uint32_t raw, const std::uint8_t* bytes,
                                                                    std::size_t length) {
  const auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const __m128i by_64 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i by_16 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i by_4 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i low_32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x1 = _mm_xor_si128(load(bytes), _mm_cvtsi32_si128(static_cast<int>(raw)));
  __m128i x2 = load(bytes + 16);
  __m128i x3 = load(bytes + 32);
  __m128i x4 = load(bytes + 48);
  bytes += 64;
  length -= 64;
  for (; length >= 64; bytes += 64, length -= 64) {
    x1 = fold(x1, by_64, load(bytes));
    x2 = fold(x2, by_64, load(bytes + 16));
    x3 = fold(x3, by_64, load(bytes + 32));
    x4 = fold(x4, by_64, load(bytes + 48));
  }
  x1 = fold(x1, by_16, x2);
  x1 = fold(x1, by_16, x3);
  x1 = fold(x1, by_16, x4);
  for (; length >= 16; bytes += 16, length -= 16) x1 = fold(x1, by_16, load(bytes));

  // 128 bits to 64, to 32, then the reduction.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, by_16, 0x10));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low_32), by_4, 0x00));
  __m128i quotient = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low_32), barrett, 0x10), low_32);
  x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(quotient, barrett, 0x00));
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

std::uint32_t zlib_crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  uLong value = crc;
  // zlib takes a 32-bit length; feed larger inputs in chunks.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    value = ::crc32(value, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFoldMinimum || !has_carryless_multiply()) return zlib_crc32(crc, bytes);
  const std::size_t folded = bytes.size() & ~std::size_t{15};
  // zlib's form inverts the remainder before and after; the fold works on the raw remainder.
  const std::uint32_t raw = fold_crc32(~crc, bytes.data(), folded);
  return zlib_crc32(~raw, bytes.subspan(folded));
}

}  // namespace vask
