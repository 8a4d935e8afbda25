#include "src/semantic/vector_index/e4m3_cosine.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrova::semantic::vector_index {

namespace {

// One component: magnitude bits m = exponent << 3 | mantissa. Normal values (exponent > 0) move into a
// float by shifting m to the float's exponent and mantissa fields and adding the difference of the biases
// (127 - 7); subnormal ones are mantissa * 2^-9. 0x7F (NaN) is never stored: the library saturates.
float e4m3_component(std::uint8_t byte) {
  const std::uint32_t magnitude = byte & 0x7FU;
  float value = 0.0F;
  if (magnitude < 8) {
    value = static_cast<float>(magnitude) / 512.0F;
  } else {
    const std::uint32_t bits = (magnitude << 20) + (120U << 23);
    value = std::bit_cast<float>(bits);
  }
  return (byte & 0x80U) != 0 ? -value : value;
}

float cosine_distance_from_sums(float ab, float aa, float bb) {
  if (aa == 0.0F || bb == 0.0F) return aa == 0.0F && bb == 0.0F ? 0.0F : 1.0F;
  return 1.0F - ab / (std::sqrt(aa) * std::sqrt(bb));
}

#if defined(__x86_64__)

// Sixteen components at once, each 256 times too small: an e4m3 byte's exponent and mantissa bits put
// at the top of a half-precision number's exponent and mantissa fields (bits 7 to 13) give a half with
// bias 15 in place of 7, subnormals included, which the hardware turns into a float. Cosine does not see
// the common factor: a power of two scales every sum exactly.
struct Sixteen {
  __m256 low;
  __m256 high;
};

__attribute__((target("avx2,fma,f16c"))) inline Sixteen e4m3_times_16_scaled(const std::uint8_t* bytes) {
  // Widened with its sign repeated above it and moved up seven places, a byte has its sign at bit 15 and
  // its exponent and mantissa at bits 7 to 13; bit 14 holds the sign once more and is cleared.
  const __m256i widened = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
  const __m256i halves =
      _mm256_and_si256(_mm256_slli_epi16(widened, 7), _mm256_set1_epi16(static_cast<short>(0xBFFF)));
  return {_mm256_cvtph_ps(_mm256_castsi256_si128(halves)), _mm256_cvtph_ps(_mm256_extracti128_si256(halves, 1))};
}

__attribute__((target("avx2,fma"))) float sum_of_lanes(__m256 sums) {
  const __m128 halves = _mm_add_ps(_mm256_castps256_ps128(sums), _mm256_extractf128_ps(sums, 1));
  const __m128 pairs = _mm_add_ps(halves, _mm_movehl_ps(halves, halves));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// Two sets of sums (for the low and the high eight of each block) halve the chains of dependent
// multiply-adds, which would otherwise bound the speed.
__attribute__((target("avx2,fma,f16c"))) float cosine_avx2(std::size_t a_address, std::size_t b_address,
                                                           std::size_t dims) {
  const auto* a = reinterpret_cast<const std::uint8_t*>(a_address);
  const auto* b = reinterpret_cast<const std::uint8_t*>(b_address);
  __m256 ab_low = _mm256_setzero_ps();
  __m256 aa_low = _mm256_setzero_ps();
  __m256 bb_low = _mm256_setzero_ps();
  __m256 ab_high = _mm256_setzero_ps();
  __m256 aa_high = _mm256_setzero_ps();
  __m256 bb_high = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= dims; i += 16) {
    const Sixteen x = e4m3_times_16_scaled(a + i);
    const Sixteen y = e4m3_times_16_scaled(b + i);
    ab_low = _mm256_fmadd_ps(x.low, y.low, ab_low);
    aa_low = _mm256_fmadd_ps(x.low, x.low, aa_low);
    bb_low = _mm256_fmadd_ps(y.low, y.low, bb_low);
    ab_high = _mm256_fmadd_ps(x.high, y.high, ab_high);
    aa_high = _mm256_fmadd_ps(x.high, x.high, aa_high);
    bb_high = _mm256_fmadd_ps(y.high, y.high, bb_high);
  }
  float dot = sum_of_lanes(_mm256_add_ps(ab_low, ab_high));
  float a_norm = sum_of_lanes(_mm256_add_ps(aa_low, aa_high));
  float b_norm = sum_of_lanes(_mm256_add_ps(bb_low, bb_high));
  constexpr float kSameScale = 1.0F / 256.0F;
  for (; i < dims; ++i) {
    const float x = e4m3_component(a[i]) * kSameScale;
    const float y = e4m3_component(b[i]) * kSameScale;
    dot += x * y;
    a_norm += x * x;
    b_norm += y * y;
  }
  return cosine_distance_from_sums(dot, a_norm, b_norm);
}

#endif

}  // namespace

E4m3CosineFn fast_e4m3_cosine() {
#if defined(__x86_64__)
  static const bool supported =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  if (supported) return &cosine_avx2;
#endif
  return nullptr;
}

}  // namespace kestrova::semantic::vector_index
